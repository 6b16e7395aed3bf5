/* A tiny host for tests that need a fresh process: it reports the settings the start-up
 * made of its environment and logs what its arguments say.
 *
 *   probe                                  print the settings
 *   probe log LEVEL TAG PATH LINE FMT [N]  also log FMT with the integer N
 *   probe atexit                           also log from an exit handler
 */
#include <quenz/quenz.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void log_at_exit(void) { quenz_log(QUENZ_WARN, "exit", "probe.c", 0, "from atexit"); }

int main(int argc, char** argv) {
  const char* file = quenz_get_file();
  const char* time = getenv("QUENZ_TIME");
  printf("level=%d color=%d file=%s local=%d/%d global=%d/%d time=%s\n", (int)quenz_get_level(),
         quenz_is_color(), file ? file : "(null)", quenz_dist_local_rank(), quenz_dist_local_size(),
         quenz_dist_global_rank(), quenz_dist_global_size(), time ? time : "(null)");
  if (argc >= 7 && strcmp(argv[1], "log") == 0) {
    quenz_log((quenz_level_t)atoi(argv[2]), argv[3], argv[4], atoi(argv[5]), argv[6],
              argc >= 8 ? atoi(argv[7]) : quenz_dist_global_rank());
  } else if (argc >= 2 && strcmp(argv[1], "atexit") == 0) {
    atexit(log_at_exit);
  }
  return 0;
}
