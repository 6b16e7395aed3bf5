/* A tiny host for tests that need a fresh process: it reports the settings the start-up
 * made of its environment and logs what its arguments say.
 *
 *   probe                                  print the settings
 *   probe log LEVEL TAG PATH LINE FMT [N]  also log FMT with the integer N
 *   probe atexit                           also log from an exit handler
 *   probe many M                           log M messages, every fifth one of three lines
 *   probe fork                             log, fork, and log once more in each process
 */
#include <quenz/quenz.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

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
  } else if (argc >= 3 && strcmp(argv[1], "many") == 0) {
    const int rank = quenz_dist_global_rank();
    const int count = atoi(argv[2]);
    int m;
    for (m = 0; m < count; ++m) {
      if (m % 5 == 0) {
        quenz_log(QUENZ_WARN, "many", "probe.c", m, "@r%d m%d 1/3\n@r%d m%d 2/3\n@r%d m%d 3/3",
                  rank, m, rank, m, rank, m);
      } else {
        quenz_log(QUENZ_WARN, "many", "probe.c", m, "@r%d m%d 1/1", rank, m);
      }
    }
  } else if (argc >= 2 && strcmp(argv[1], "fork") == 0) {
    pid_t child;
    quenz_log(QUENZ_WARN, "fork", "probe.c", 0, "before the fork");
    child = fork();
    quenz_log(QUENZ_WARN, "fork", "probe.c", 0, "after the fork in the %s",
              child == 0 ? "child" : "parent");
    if (child > 0) waitpid(child, NULL, 0);
  }
  return 0;
}
