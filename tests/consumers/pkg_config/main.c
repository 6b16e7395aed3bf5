/* A C host compiled as C with plain cc and the flags pkg-config gives. */
#include <quenz/quenz.h>

int main(void) {
  QUENZ_LOG_WARN("consumer", "hello from %s", "pkg-config");
  return quenz_get_level() == QUENZ_WARN ? 0 : 1;
}
