// A C++ host that found the installed package with find_package.
#include <quenz/quenz.h>

#include <string>

int main() {
  const std::string who = "find_package";
  QUENZ_LOG_WARN("consumer", "hello from %s, version %d", who.c_str(), QUENZ_VERSION);
  return quenz_get_level() == QUENZ_WARN ? 0 : 1;
}
