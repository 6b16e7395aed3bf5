/* What one coloured line costs a whole process: N lines to standard output, through quenz or
 * through the floor (one read of the wall clock and one vfprintf of the same bytes), timed on
 * the monotonic clock. On a shared machine noise only ever adds, so run it many times, the two
 * in turn, and compare the least of each:
 *   for i in $(seq 31); do build/bench/quenz_line_cost 500000 floor >/dev/null; done 2>&1 \
 *     | sort -n | head -1
 * Usage: quenz_line_cost N quenz|floor     (prints nanoseconds per line to standard error) */
#include <quenz/quenz.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* What quenz writes for the call below, with the time field at "  0.00". */
static const char kColoredLine[] =
    "[\033[1;33mWARN \033[0m][  0.00][\033[1mnet\033[0m] \033[1msocket\033[0m "
    "(\033[1m42\033[0m)                       \033[1;33mvalue %d\033[0m\n";

static void floor_write(FILE* stream, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vfprintf(stream, fmt, args);
  va_end(args);
}

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char** argv) {
  const int floor = argc >= 3 && strcmp(argv[2], "floor") == 0;
  const int count = argc >= 3 ? atoi(argv[1]) : 0;
  volatile unsigned long long sink = 0;
  long long start;
  int i;
  if (count <= 0 || (!floor && strcmp(argv[2], "quenz") != 0)) {
    fprintf(stderr, "usage: %s N quenz|floor\n", argv[0]);
    return 2;
  }
  quenz_set_level(QUENZ_WARN);
  quenz_set_color(1);
  start = now_ns();
  for (i = 0; i < count; ++i) {
    if (floor) {
      struct timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      sink = (unsigned long long)ts.tv_sec * 1000u + (unsigned long long)ts.tv_nsec / 1000000u;
      floor_write(stdout, kColoredLine, 1000000 + i);
    } else {
      quenz_log(QUENZ_WARN, "net", "src/net/socket.cpp", 42, "value %d", 1000000 + i);
    }
  }
  fflush(stdout);
  quenz_flush();
  fprintf(stderr, "%.1f\n", (double)(now_ns() - start) / count);
  (void)sink;
  return 0;
}
