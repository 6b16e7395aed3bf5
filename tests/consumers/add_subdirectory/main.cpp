// A C++ host that builds quenz from its source tree with add_subdirectory.
#include <quenz/quenz.h>

#include <cassert>

int main() {
  int asserts_on = 0;
  assert((asserts_on = 1) != 0);  // the consumer's own build type keeps its asserts
  QUENZ_LOG_WARN("consumer", "hello from %s, asserts %s", "add_subdirectory",
                 asserts_on ? "on" : "off");
  return quenz_get_level() == QUENZ_WARN ? 0 : 1;
}
