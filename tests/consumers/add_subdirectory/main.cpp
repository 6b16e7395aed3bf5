// A C++ host that builds quenz from its source tree with add_subdirectory.
#include <quenz/quenz.h>

int main() {
  QUENZ_LOG_WARN("consumer", "hello from %s", "add_subdirectory");
  return quenz_get_level() == QUENZ_WARN ? 0 : 1;
}
