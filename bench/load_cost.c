/* What loading the library costs: the time dlopen takes, constructor included, in a process that
 * already holds the C++ runtime (so only quenz's own start-up is counted). One load per
 * process: run it many times and compare medians, e.g. with QUENZ_CRASH=ON and without.
 * Usage: quenz_load_cost LIBRARY     (prints nanoseconds) */
#include <dlfcn.h>
#include <stdio.h>
#include <time.h>

int main(int argc, char** argv) {
  struct timespec before, after;
  void* library;
  if (argc < 2) {
    fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
    return 2;
  }
  clock_gettime(CLOCK_MONOTONIC, &before);
  library = dlopen(argv[1], RTLD_NOW);
  clock_gettime(CLOCK_MONOTONIC, &after);
  if (library == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  printf("%ld\n", (long)(after.tv_sec - before.tv_sec) * 1000000000L +
                      (long)(after.tv_nsec - before.tv_nsec));
  return 0;
}
