/* A host for the stack report's tests: besides its main thread it runs three threads, each
 * waiting in a function of its own — "waiter" in a condition wait, "sleeper" in poll (and it
 * exits with status 5 should poll ever fail), "blocker" with every signal blocked — and then does what its mode says. Its messages are "@a",
 * "@b", ... in turn.
 *
 *   stacks_host quiet MS       log "@a", stay quiet MS ms, log "@b", quiet MS ms, log "@c"
 *   stacks_host call           log "@a", call quenz_log_stacks, log "@b"
 *   stacks_host signal NAME    log "@a", send itself signal NAME (a number), wait 1.5 s
 *                              (longer when a report is still being made), log "@b"
 *   stacks_host late           a thread "late" blocks every signal for 100 ms from when the host
 *                              calls quenz_log_stacks, then answers; log "@a", call, log "@b"
 *   stacks_host rehandle       log "@a", call quenz_log_stacks; put a handler of the host's on
 *                              the real-time signal the report took, call it twice more, log
 *                              "@b", and print how often the host's handler ran
 *   stacks_host threads        print the name of every thread of the process, a line each
 *   stacks_host fork-in-report a thread asks for a report; while it waits for the blocker, the
 *                              main thread forks, and the child asks for one itself
 *   stacks_host fork MS        log "@a", fork: the child stays quiet MS ms and logs "@child";
 *                              the parent waits for it, logging every 50 ms (DEBUG, for
 *                              QUENZ_LOG=DEBUG), and logs "@b"
 *
 * With HOST_OWN_HANDLER set, the host handles SIGUSR2 itself, from before the library loads:
 * its handler writes "host handler" to standard output.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <quenz/quenz.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static atomic_int ready = 0;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t never = PTHREAD_COND_INITIALIZER;

/* Sleeps the whole time in a futex wait, which the kernel restarts after a signal's handler:
 * the report asks a thread waiting there for its frames. Its own lock and condition, so a forked
 * child never finds one held. */
static void sleep_ms(long ms) {
  pthread_mutex_t own_lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t own_condition;
  pthread_condattr_t monotonic;
  struct timespec until;
  pthread_condattr_init(&monotonic);
  pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
  pthread_cond_init(&own_condition, &monotonic);
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += (ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&own_lock);
  while (pthread_cond_timedwait(&own_condition, &own_lock, &until) != ETIMEDOUT) {
  }
  pthread_mutex_unlock(&own_lock);
  pthread_cond_destroy(&own_condition);
}

__attribute__((noinline)) void quenz_host_waits(void) {
  pthread_mutex_lock(&lock);
  atomic_fetch_add(&ready, 1);
  for (;;) pthread_cond_wait(&never, &lock);
}

/* A host that takes a failed poll for a fault: a signal that ended the call early ends it. */
__attribute__((noinline)) void quenz_host_sleeps(void) {
  atomic_fetch_add(&ready, 1);
  for (;;) {
    if (poll(NULL, 0, 100000) < 0) {
      perror("poll");
      _exit(5);
    }
  }
}

__attribute__((noinline)) void quenz_host_blocks(void) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, NULL);
  atomic_fetch_add(&ready, 1);
  for (;;) sleep_ms(100000);
}

static atomic_int late_blocked = 0;

/* Blocks every signal for 100 ms, then lets them in and sleeps. */
__attribute__((noinline)) void quenz_host_answers_late(void) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, NULL);
  atomic_store(&late_blocked, 1);
  sleep_ms(100);
  pthread_sigmask(SIG_UNBLOCK, &all, NULL);
  for (;;) sleep_ms(100000);
}

__attribute__((noinline)) void quenz_host_idles(long ms) {
  sleep_ms(ms);
  __asm__ volatile("");  // keeps the call from being a tail call
}

__attribute__((noinline)) void quenz_host_asks(void) {
  quenz_log_stacks();
  __asm__ volatile("");
}

static void* ask(void* unused) {
  (void)unused;
  quenz_host_asks();
  return NULL;
}

static void* run(void* what) {
  ((void (*)(void))what)();
  return NULL;
}

static void start(const char* name, void (*what)(void)) {
  pthread_t thread;
  pthread_create(&thread, NULL, run, (void*)what);
  pthread_setname_np(thread, name);
}

static atomic_int host_calls = 0;
static void count_host_call(int signal_number) {
  (void)signal_number;
  atomic_fetch_add(&host_calls, 1);
}

static void host_handler(int signal_number) {
  (void)signal_number;
  static const char text[] = "host handler\n";
  if (write(1, text, sizeof text - 1) < 0) _exit(3);
}

/* Before the library's start-up, so the host's handler is in place when the library looks.
 * The C library is not initialised yet: getenv() sees nothing, the environment comes in. */
static void own_handler(int argc, char** argv, char** envp) {
  char** entry;
  (void)argc;
  (void)argv;
  for (entry = envp; *entry != NULL; ++entry) {
    if (strncmp(*entry, "HOST_OWN_HANDLER=", 17) == 0) signal(SIGUSR2, host_handler);
  }
}
__attribute__((section(".preinit_array"),
               used)) static void (*const run_own_handler)(int, char**, char**) = own_handler;

static void print_threads(void) {
  DIR* tasks = opendir("/proc/self/task");
  struct dirent* entry;
  while ((entry = readdir(tasks)) != NULL) {
    char path[300];
    char name[64] = "";
    FILE* comm;
    if (entry->d_name[0] == '.') continue;
    snprintf(path, sizeof path, "/proc/self/task/%s/comm", entry->d_name);
    comm = fopen(path, "r");
    if (comm != NULL && fgets(name, sizeof name, comm) != NULL) printf("thread %s", name);
    if (comm != NULL) fclose(comm);
  }
  closedir(tasks);
}

int main(int argc, char** argv) {
  const char* mode = argc >= 2 ? argv[1] : "";
  start("waiter", quenz_host_waits);
  start("sleeper", quenz_host_sleeps);
  start("blocker", quenz_host_blocks);
  while (atomic_load(&ready) < 3) sleep_ms(1);
  sleep_ms(20);  // each is in its wait

  if (strcmp(mode, "threads") == 0) {
    print_threads();
    return 0;
  }
  quenz_log(QUENZ_INFO, "host", "stacks_host.c", 1, "@a");
  if (argc >= 3 && strcmp(mode, "quiet") == 0) {
    quenz_host_idles(atol(argv[2]));
    quenz_log(QUENZ_INFO, "host", "stacks_host.c", 2, "@b");
    quenz_host_idles(atol(argv[2]));
    quenz_log(QUENZ_INFO, "host", "stacks_host.c", 3, "@c");
  } else if (strcmp(mode, "call") == 0) {
    quenz_host_asks();
    quenz_log(QUENZ_INFO, "host", "stacks_host.c", 2, "@b");
  } else if (strcmp(mode, "rehandle") == 0) {
    int number;
    quenz_host_asks();
    for (number = SIGRTMAX; number >= SIGRTMIN; --number) {
      struct sigaction current;
      if (sigaction(number, NULL, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0) {
        signal(number, count_host_call); /* the host takes the report's signal for itself */
        break;
      }
    }
    quenz_host_asks();
    quenz_host_asks();
    quenz_log(QUENZ_INFO, "host", "stacks_host.c", 2, "@b");
    printf("host handler calls %d\n", atomic_load(&host_calls));
  } else if (strcmp(mode, "late") == 0) {
    start("late", quenz_host_answers_late);
    while (atomic_load(&late_blocked) == 0) sleep_ms(1);
    quenz_host_asks();
    quenz_log(QUENZ_INFO, "host", "stacks_host.c", 2, "@b");
  } else if (argc >= 3 && strcmp(mode, "signal") == 0) {
    kill(getpid(), atoi(argv[2]));
    quenz_host_idles(1500);
    quenz_log(QUENZ_INFO, "host", "stacks_host.c", 2, "@b");
  } else if (strcmp(mode, "fork-in-report") == 0) {
    pthread_t asker;
    pid_t child;
    pthread_create(&asker, NULL, ask, NULL);
    sleep_ms(300); /* the report waits a second for the blocker */
    child = fork();
    if (child == 0) {
      quenz_host_asks();
      exit(0);
    }
    waitpid(child, NULL, 0);
    pthread_join(asker, NULL);
    quenz_log(QUENZ_INFO, "host", "stacks_host.c", 2, "@b");
  } else if (argc >= 3 && strcmp(mode, "fork") == 0) {
    const pid_t child = fork();
    if (child == 0) {
      quenz_host_idles(atol(argv[2]));
      quenz_log(QUENZ_INFO, "host", "stacks_host.c", 3, "@child");
      exit(0);
    }
    /* Never quiet for long itself: the child's report is the only one. */
    while (waitpid(child, NULL, WNOHANG) == 0) {
      quenz_log(QUENZ_DEBUG, "host", "stacks_host.c", 4, "@waiting");
      sleep_ms(50);
    }
    quenz_log(QUENZ_INFO, "host", "stacks_host.c", 2, "@b");
  }
  return 0;
}
