/* A program for quenz-run's tests, printing through C's stdio with no fflush of its own (what
 * reaches quenz-run when is what the preload's line buffering gives):
 *
 *   run_host timed          "first", one second, "second"
 *   run_host logs           "printed", a quenz message "logged" (tag app), "printed again"
 *   run_host lines N        N short lines as fast as it can
 *   run_host killed N       N lines, then SIGKILL from itself
 *   run_host quiet MS       "up", quiet MS ms (computing), "down"
 *   run_host logging MS     "up", then a quenz message every 100 ms for MS ms, printing
 *                           nothing, then "down"
 */
#include <quenz/quenz.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double seconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

__attribute__((noinline)) void quenz_run_host_computes(double for_seconds) {
  const double until = seconds() + for_seconds;
  while (seconds() < until) {
    for (volatile int spin = 0; spin < 10000; ++spin) {
    }
  }
}

int main(int argc, char** argv) {
  const char* mode = argc >= 2 ? argv[1] : "";
  const long count = argc >= 3 ? atol(argv[2]) : 0;
  if (strcmp(mode, "timed") == 0) {
    printf("first\n");
    sleep(1);
    printf("second\n");
  } else if (strcmp(mode, "logs") == 0) {
    printf("printed\n");
    QUENZ_LOG_INFO("app", "logged");
    printf("printed again\n");
  } else if (strcmp(mode, "lines") == 0) {
    for (long i = 0; i < count; ++i) printf("line %ld\n", i);
  } else if (strcmp(mode, "killed") == 0) {
    for (long i = 0; i < count; ++i) printf("line %ld of %ld\n", i, count);
    raise(SIGKILL);
  } else if (strcmp(mode, "logging") == 0) {
    printf("up\n");
    for (long waited = 0; waited < count; waited += 100) {
      quenz_run_host_computes(0.1);
      QUENZ_LOG_WARN("app", "still at it");
    }
    printf("down\n");
  } else if (strcmp(mode, "quiet") == 0) {
    printf("up\n");
    quenz_run_host_computes((double)count / 1000.0);
    printf("down\n");
  } else {
    fprintf(stderr, "run_host: unknown mode %s\n", mode);
    return 2;
  }
  return 0;
}
