/* A host that rotates its log file from a signal handler.
 *
 *   rotation_host A B N          the signal (SIGHUP) arrives while quenz is writing that file:
 *                                the host stands in for write(2) and raises SIGHUP in the
 *                                middle of every tenth write to a descriptor of 3 or above (the
 *                                log file's). It logs N ERROR messages "@m<m>" (each written out
 *                                at once); the handler switches the log file to A or B in turn;
 *                                the file and the number of switches go to stderr at the end
 *   rotation_host IN A B N       the signal (SIGALRM, every 100 µs) arrives while the host is
 *                                in its own code IN: "malloc" (allocating and freeing) or
 *                                "fflush" (fflush(NULL) with a stream of its own to write out);
 *                                between, it logs N WARN messages "@m<m>", and after each one
 *                                checks that quenz_get_file() names the file last asked for
 *                                ("stale=<count>" on stderr at the end)
 */
#define _GNU_SOURCE
#include <quenz/quenz.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

static const char* paths[2];
static volatile sig_atomic_t switches = 0;
static int writes = 0;
static int raise_on_write = 0; /* the first form only */

static void switch_file(int signal_number) {
  (void)signal_number;
  quenz_set_file(paths[switches++ % 2]);
}

/* Found before the C library's by the dynamic linker, for the library's calls too. */
ssize_t write(int fd, const void* bytes, size_t count) {
  if (raise_on_write && fd >= 3 && ++writes % 10 == 0) raise(SIGHUP);
  return syscall(SYS_write, fd, bytes, count);
}

static volatile sig_atomic_t asked = -1; /* the path last asked for */

static void switch_file_in_host(int signal_number) {
  (void)signal_number;
  asked = switches % 2;
  quenz_set_file(paths[switches++ % 2]);
}

/* The host's own work that the signal interrupts. */
static void host_work(const char* in, FILE* own) {
  int i;
  if (strcmp(in, "malloc") == 0) {
    for (i = 0; i < 64; ++i) {
      void* block = malloc((size_t)(16 + (i * 97) % 4000));
      ((volatile char*)block)[0] = 1;
      free(block);
    }
  } else {
    for (i = 0; i < 4; ++i) {
      fputs("own line\n", own);
      fflush(NULL);
    }
  }
}

static int rotate_in_host(const char* in, int count) {
  struct sigaction action;
  struct itimerval timer;
  int m, stale = 0;
  sigset_t alarm_only;
  FILE* own = fopen("/dev/null", "w");
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  memset(&action, 0, sizeof action);
  action.sa_handler = switch_file_in_host;
  action.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &action, NULL);
  memset(&timer, 0, sizeof timer);
  timer.it_interval.tv_usec = 100;
  timer.it_value.tv_usec = 100;
  setitimer(ITIMER_REAL, &timer, NULL);
  for (m = 0; m < count; ++m) {
    host_work(in, own);
    quenz_log(QUENZ_WARN, "main", "rotation_host.c", 2, "@m%d", m);
    /* The check itself must not be interrupted between its two reads. */
    sigprocmask(SIG_BLOCK, &alarm_only, NULL);
    if (asked >= 0 && quenz_get_file() != paths[asked]) ++stale;
    sigprocmask(SIG_UNBLOCK, &alarm_only, NULL);
  }
  memset(&timer, 0, sizeof timer);
  setitimer(ITIMER_REAL, &timer, NULL);
  quenz_log(QUENZ_WARN, "main", "rotation_host.c", 2, "@last");
  fclose(own);
  fprintf(stderr, "stale=%d switches=%d\n", stale, (int)switches);
  return 0;
}

int main(int argc, char** argv) {
  int count, m;
  if (argc >= 5) {
    paths[0] = argv[2];
    paths[1] = argv[3];
    return rotate_in_host(argv[1], atoi(argv[4]));
  }
  if (argc < 4) return 2;
  raise_on_write = 1;
  paths[0] = argv[1];
  paths[1] = argv[2];
  count = atoi(argv[3]);
  signal(SIGHUP, switch_file);
  for (m = 0; m < count; ++m) quenz_log(QUENZ_ERROR, "main", "rotation_host.c", 1, "@m%d", m);
  quenz_log(QUENZ_ERROR, "main", "rotation_host.c", 1, "@last");
  fprintf(stderr, "file=%s switches=%d\n", quenz_get_file(), (int)switches);
  return 0;
}
