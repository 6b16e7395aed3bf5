/* A tiny host for tests that need a fresh process: it reports the settings the start-up
 * made of its environment and logs what its arguments say.
 *
 *   probe                                  print the settings
 *   probe log LEVEL TAG PATH LINE FMT [N]  also log FMT with the integer N
 *   probe atexit                           also log from an exit handler
 *   probe many M                           log M messages, every fifth one of three lines
 *   probe fork                             log, fork, and log once more in each process
 *   probe crash DEATH N                    log N messages INFO, WARN, ERROR in turn (the last
 *                                          an ERROR), then die: kill, segv, abort or exit
 *   probe burst DEATH N                    log N WARN messages at once, then die as above
 *   probe signals USEC N                   log N messages while a SIGALRM every USEC µs logs
 *                                          from its handler
 *   probe signal-fatal USEC                log until a SIGALRM handler calls quenz_throw
 *   probe printf-handler log|fatal         log through a custom conversion whose handler logs
 *                                          (or calls quenz_throw) itself
 *   probe fork-handlers                    fork with the host's fork handlers logging; they
 *                                          were registered before the library's
 *   probe fork-threads M                   four threads log M messages each while the main
 *                                          thread forks children that exit normally
 *   probe small-stacks                     log from a thread with a 16 KiB stack and from a
 *                                          handler on a 16 KiB alternate signal stack
 *   probe fatal-altstack                   QUENZ_FATAL from a handler on a 32 KiB alternate
 *                                          signal stack
 *   probe file-limit BYTES                 log ERRORs past a file size limit, then lift it
 *                                          and log once more
 *   probe shared-stdout ID M               log M two-line messages as process ID ("rank": the
 *                                          rank the launcher gave)
 *   probe ranks M                          log M WARN messages and one ERROR, each naming
 *                                          this rank
 *   probe every MS M                       log M messages MS milliseconds apart, each with the
 *                                          wall-clock time it was logged at
 */
#define _GNU_SOURCE
#include <errno.h>
#include <printf.h>
#include <pthread.h>
#include <quenz/quenz.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static void log_at_exit(void) { quenz_log(QUENZ_WARN, "exit", "probe.c", 0, "from atexit"); }

static void die(const char* how) {
  if (strcmp(how, "kill") == 0) raise(SIGKILL);
  if (strcmp(how, "segv") == 0) {
    volatile int* volatile nowhere = NULL;
    *nowhere = 1;
  }
  if (strcmp(how, "abort") == 0) abort();
  _exit(1);
}

/* ---- signal handlers that log ---------------------------------------------------------- */

static volatile sig_atomic_t handler_calls = 0;

static void log_from_handler(int signal_number) {
  (void)signal_number;
  ++handler_calls;
  quenz_log(QUENZ_WARN, "sig", "probe.c", 1, "@handler %d", (int)handler_calls);
}

static void throw_from_handler(int signal_number) {
  (void)signal_number;
  quenz_throw("sig", "probe.c", 2, "fatal from the handler");
}

static void every(long usec, void (*handler)(int)) {
  struct sigaction action;
  struct itimerval timer;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &action, NULL);
  memset(&timer, 0, sizeof timer);
  timer.it_interval.tv_usec = usec;
  timer.it_value.tv_usec = usec;
  setitimer(ITIMER_REAL, &timer, NULL);
}

/* ---- a printf conversion whose handler logs -------------------------------------------- */

static int fatal_in_conversion = 0;

static int print_q(FILE* stream, const struct printf_info* info, const void* const* args) {
  (void)info;
  if (fatal_in_conversion) quenz_throw("inner", "probe.c", 3, "fatal inside a conversion");
  quenz_log(QUENZ_WARN, "inner", "probe.c", 4, "inside a conversion of %d", *(const int*)args[0]);
  return fprintf(stream, "<%d>", *(const int*)args[0]);
}

static int q_arguments(const struct printf_info* info, size_t n, int* types, int* sizes) {
  (void)info;
  (void)sizes;
  if (n > 0) types[0] = PA_INT;
  return 1;
}

/* ---- fork handlers registered before the library's own ---------------------------------- */

static int fork_handlers_log = 0;
static void prepare_logs(void) {
  if (fork_handlers_log) quenz_log(QUENZ_WARN, "atfork", "probe.c", 5, "in prepare");
}
static void parent_logs(void) {
  if (fork_handlers_log) quenz_log(QUENZ_WARN, "atfork", "probe.c", 6, "in parent");
}
static void child_logs(void) {
  if (fork_handlers_log) quenz_log(QUENZ_WARN, "atfork", "probe.c", 7, "in child");
}
/* Runs before any shared library's constructor, so before the library registers its own. */
static void register_fork_handlers(void) { pthread_atfork(prepare_logs, parent_logs, child_logs); }
__attribute__((section(".preinit_array"),
               used)) static void (*preinit)(void) = register_fork_handlers;

/* ---- threads ------------------------------------------------------------------------------ */

struct thread_job {
  int id;
  int messages;
};

static void* log_messages(void* argument) {
  const struct thread_job* job = argument;
  int m;
  for (m = 0; m < job->messages; ++m) {
    quenz_log(QUENZ_WARN, "thr", "probe.c", 8, "@t%d m%d first\n@t%d m%d second", job->id, m,
              job->id, m);
  }
  return NULL;
}

static void* log_once(void* argument) {
  (void)argument;
  quenz_log(QUENZ_WARN, "small", "probe.c", 9, "from a thread with a %d KiB stack", 16);
  return NULL;
}

static void use_alternate_stack(size_t size) {
  stack_t stack;
  stack.ss_sp = malloc(size);
  stack.ss_size = size;
  stack.ss_flags = 0;
  sigaltstack(&stack, NULL);
}

static void on_alternate_stack(int signal_number, void (*handler)(int)) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  action.sa_flags = SA_ONSTACK;
  sigaction(signal_number, &action, NULL);
}

static void log_on_alternate_stack(int signal_number) {
  (void)signal_number;
  quenz_log(QUENZ_WARN, "small", "probe.c", 10, "from a handler on a %d KiB stack", 16);
}

static void fatal_on_alternate_stack(int signal_number) {
  (void)signal_number;
  QUENZ_FATAL("small", "fatal on a %d KiB stack", 32);
}

int main(int argc, char** argv) {
  const char* file = quenz_get_file();
  const char* time = getenv("QUENZ_TIME");
  const char* mode = argc >= 2 ? argv[1] : "";
  printf("level=%d color=%d file=%s local=%d/%d global=%d/%d time=%s\n", (int)quenz_get_level(),
         quenz_is_color(), file ? file : "(null)", quenz_dist_local_rank(), quenz_dist_local_size(),
         quenz_dist_global_rank(), quenz_dist_global_size(), time ? time : "(null)");
  if (argc >= 7 && strcmp(mode, "log") == 0) {
    quenz_log((quenz_level_t)atoi(argv[2]), argv[3], argv[4], atoi(argv[5]), argv[6],
              argc >= 8 ? atoi(argv[7]) : quenz_dist_global_rank());
  } else if (strcmp(mode, "atexit") == 0) {
    atexit(log_at_exit);
  } else if (argc >= 3 && strcmp(mode, "many") == 0) {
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
  } else if (strcmp(mode, "fork") == 0) {
    pid_t child;
    quenz_log(QUENZ_WARN, "fork", "probe.c", 0, "before the fork");
    child = fork();
    quenz_log(QUENZ_WARN, "fork", "probe.c", 0, "after the fork in the %s",
              child == 0 ? "child" : "parent");
    if (child > 0) waitpid(child, NULL, 0);
  } else if (argc >= 4 && strcmp(mode, "crash") == 0) {
    static const quenz_level_t turn[3] = {QUENZ_INFO, QUENZ_WARN, QUENZ_ERROR};
    const int count = atoi(argv[3]);
    int m;
    for (m = 0; m < count; ++m) {
      quenz_log(turn[(m + 3 - count % 3) % 3], "crash", "probe.c", 11, "@m%d of %d", m, count);
    }
    die(argv[2]);
  } else if (argc >= 4 && strcmp(mode, "burst") == 0) {
    const int count = atoi(argv[3]);
    int m;
    for (m = 0; m < count; ++m) quenz_log(QUENZ_WARN, "burst", "probe.c", 12, "@m%d", m);
    die(argv[2]);
  } else if (argc >= 4 && strcmp(mode, "signals") == 0) {
    const int count = atoi(argv[3]);
    int m;
    /* The thread's message buffers exist before the first handler logs: a handler that does
     * not interrupt a logging call takes the ordinary path, which may allocate once. */
    quenz_log(QUENZ_WARN, "main", "probe.c", 13, "@main before");
    every(atol(argv[2]), log_from_handler);
    for (m = 0; m < count; ++m) quenz_log(QUENZ_WARN, "main", "probe.c", 13, "@main %d", m);
    every(0, log_from_handler);
    fprintf(stderr, "handler calls: %d\n", (int)handler_calls);
  } else if (argc >= 3 && strcmp(mode, "signal-fatal") == 0) {
    int m;
    every(atol(argv[2]), throw_from_handler);
    for (m = 0;; ++m) quenz_log(QUENZ_WARN, "main", "probe.c", 14, "@main %d", m);
  } else if (argc >= 3 && strcmp(mode, "printf-handler") == 0) {
    /* Built at run time: the compiler does not know the conversion. */
    char format[16];
    fatal_in_conversion = strcmp(argv[2], "fatal") == 0;
    register_printf_specifier('Q', print_q, q_arguments);
    snprintf(format, sizeof format, "outer %cQ", '%');
    quenz_log(QUENZ_WARN, "outer", "probe.c", 15, format, 7);
  } else if (strcmp(mode, "fork-handlers") == 0) {
    pid_t child;
    fork_handlers_log = 1;
    quenz_log(QUENZ_WARN, "fork", "probe.c", 16, "before the fork");
    child = fork();
    if (child == 0) _exit(0);
    waitpid(child, NULL, 0);
    quenz_log(QUENZ_WARN, "fork", "probe.c", 17, "after the fork");
  } else if (argc >= 3 && strcmp(mode, "fork-threads") == 0) {
    pthread_t threads[4];
    struct thread_job jobs[4];
    int t, f;
    for (t = 0; t < 4; ++t) {
      jobs[t].id = t;
      jobs[t].messages = atoi(argv[2]);
      pthread_create(&threads[t], NULL, log_messages, &jobs[t]);
    }
    for (f = 0; f < 20; ++f) {
      pid_t child = fork();
      if (child == 0) exit(0); /* a normal exit: stdio writes out what the child holds */
      waitpid(child, NULL, 0);
      usleep(1000);
    }
    for (t = 0; t < 4; ++t) pthread_join(threads[t], NULL);
  } else if (strcmp(mode, "small-stacks") == 0) {
    pthread_attr_t attributes;
    pthread_t thread;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 16384);
    if (pthread_create(&thread, &attributes, log_once, NULL) != 0) return 3;
    pthread_join(thread, NULL);
    use_alternate_stack(16384);
    on_alternate_stack(SIGUSR1, log_on_alternate_stack);
    raise(SIGUSR1);
  } else if (strcmp(mode, "fatal-altstack") == 0) {
    use_alternate_stack(32768);
    on_alternate_stack(SIGUSR1, fatal_on_alternate_stack);
    raise(SIGUSR1);
  } else if (argc >= 3 && strcmp(mode, "file-limit") == 0) {
    struct rlimit limit;
    int m;
    signal(SIGXFSZ, SIG_IGN);
    limit.rlim_cur = (rlim_t)atol(argv[2]);
    limit.rlim_max = RLIM_INFINITY;
    setrlimit(RLIMIT_FSIZE, &limit);
    for (m = 0; m < 20; ++m) {
      quenz_log(QUENZ_ERROR, "full", "probe.c", 18, "@m%d the disk fills up", m);
    }
    limit.rlim_cur = RLIM_INFINITY;
    setrlimit(RLIMIT_FSIZE, &limit);
    quenz_log(QUENZ_ERROR, "full", "probe.c", 19, "@after space again");
  } else if (argc >= 4 && strcmp(mode, "shared-stdout") == 0) {
    const int id = strcmp(argv[2], "rank") == 0 ? quenz_dist_global_rank() : atoi(argv[2]);
    const int count = atoi(argv[3]);
    int m;
    for (m = 0; m < count; ++m) {
      quenz_log(QUENZ_WARN, "out", "probe.c", 20, "@p%d m%d first\n@p%d m%d second", id, m, id, m);
    }
  } else if (argc >= 3 && strcmp(mode, "ranks") == 0) {
    const int rank = quenz_dist_global_rank();
    const int count = atoi(argv[2]);
    int m;
    for (m = 0; m < count; ++m) quenz_log(QUENZ_WARN, "ranks", "probe.c", 22, "@r%d m%d", rank, m);
    quenz_log(QUENZ_ERROR, "ranks", "probe.c", 23, "@r%d error", rank);
  } else if (argc >= 4 && strcmp(mode, "every") == 0) {
    const int pause_ms = atoi(argv[2]);
    const int count = atoi(argv[3]);
    int m;
    for (m = 0; m < count; ++m) {
      struct timespec now;
      if (m > 0) usleep((useconds_t)pause_ms * 1000);
      clock_gettime(CLOCK_REALTIME, &now);
      quenz_log(QUENZ_WARN, "every", "probe.c", 21, "@m%d at %lld", m,
                (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000);
    }
  }
  return 0;
}
