/* A stand-in for a native extension of a Python rank: it logs through the library and can
 * crash in its own code, the way a faulty kernel or binding would. */
#include <quenz/quenz.h>

void kernel_burst(int count) {
  int m;
  for (m = 0; m < count; ++m) quenz_log(QUENZ_WARN, "die", "kernel.c", 28, "@m%d", m);
}

void kernel_crash(void) {
  volatile int* volatile nowhere = (int*)16;
  *nowhere = 1;
}
