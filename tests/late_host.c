/* A host linked with quenz and with a library that logs after quenz's shut-down. */
#include <quenz/quenz.h>

int main(void) {
  quenz_log(QUENZ_WARN, "main", "late_host.c", 0, "from main");
  return 0;
}
