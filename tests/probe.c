/* A small host for tests that need a fresh process: it reports the settings the start-up
 * made of its environment and logs what its arguments say. Its test messages are "@<id>", or
 * "@<id> <k>/<n>" on each line of a message of n lines, sometimes with a payload of 'x's.
 *
 *   probe                                  print the settings
 *   probe log LEVEL TAG PATH LINE FMT [N]  also log FMT with the integer N (else the rank)
 *   probe atexit                           also log from an exit handler
 *   probe many M                           log M messages "@r<rank>m<m>", every fifth of three
 *                                          lines
 *   probe fork                             log, fork, and log once more in each process
 *   probe crash DEATH N                    log N messages "@m<m>", INFO, WARN, ERROR in turn (the
 *                                          last an ERROR), then die: kill, segv, abort or exit
 *   probe burst DEATH N                    log N WARN messages at once, then die as above
 *   probe signals USEC N [error]           log N messages "@m<m>" while a SIGALRM every USEC µs
 *                                          logs "@h<h>" from its handler (at ERROR: written out
 *                                          at once, while the process lives on)
 *   probe signal-fatal USEC                log until a SIGALRM handler calls quenz_throw
 *   probe handler-error DEATH              log until a SIGALRM handler logs an ERROR naming how
 *                                          many calls returned ("@e<n>"), then dies: exit
 *                                          (_exit) or throw (quenz_throw)
 *   probe printf-handler log|fatal|long    log through a custom conversion whose handler logs
 *                                          (or calls quenz_throw, or logs two long lines) itself
 *   probe fork-handlers                    fork with the host's fork handlers logging; they
 *                                          were registered before the library's
 *   probe threads M                        four threads log M two-line messages "@t<id>m<m>"
 *                                          each, the id ten times the rank and the thread
 *   probe fork-threads M                   four threads log M two-line messages each while the
 *                                          main thread forks children that exit normally
 *   probe fork-reentrant F USEC            fork F children that exit normally while a thread
 *                                          logs and its SIGALRM handler logs every USEC µs
 *   probe fork-stdout-lock                 fork 50 times while a thread logs holding stdout's
 *                                          lock itself
 *   probe crash-inside N                   log N messages, then crash inside quenz_log (a bad
 *                                          %s pointer); the SIGSEGV handler calls quenz_throw
 *   probe small-stacks                     log from a thread with a 16 KiB stack and from a
 *                                          handler on a 16 KiB alternate signal stack
 *   probe fatal-altstack                   QUENZ_FATAL from a handler on a 32 KiB alternate
 *                                          signal stack
 *   probe file-limit BYTES                 log ERRORs past a file size limit, then lift it
 *                                          and log once more
 *   probe oom                              log a 64 MiB message with the address space too
 *                                          small for it, then "@after"
 *   probe shared-stdout ID M               log M two-line messages "@p<ID>m<m>"
 *   probe ranks M                          log M WARN messages and one ERROR naming this rank
 *   probe mixed N                          log N messages "@m<m>", every 100th with 20,000 bytes
 *   probe interrupted USEC N               log N messages while a SIGALRM without SA_RESTART
 *                                          interrupts every USEC µs
 *   probe big-handler USEC N               log N messages of 10 KiB while a SIGALRM handler
 *                                          logs "@h<h>" every USEC µs
 *   probe every MS M                       log M messages MS milliseconds apart, each with the
 *                                          wall-clock time it was logged at
 *   probe die KIND burst|idle N            log N messages "@m<m>" (a burst held back, or one
 *                                          that went out 150 ms before), then die: segv, bus,
 *                                          fpe, ill, abort, overflow (of the stack),
 *                                          overflow-thread (of a thread's that logged), term (raise
 *                                          SIGTERM) or wait (until a signal comes)
 *   probe die-on-rank RANK N               log N messages "@m<m>"; then global rank RANK
 *                                          dies of SIGSEGV (once every rank has left a mark in
 *                                          PROBE_SYNC_DIR) and the others wait for a signal
 *   probe tags TAG...                      per tag: the levels quenz_is_active_tag lets through,
 *                                          then a message at each level by macro and function
 *   probe crash-in-thread                  log while another thread crashes inside a logging
 *                                          call (a bad %s pointer)
 *   probe handler-thread N                 the only thread logs N messages "@m<m>" to a pipe
 *                                          that this process reads itself, from a thread that
 *                                          a SIGALRM handler starts once the pipe is full; a
 *                                          second thread then logs "@t<t>"; the reader copies
 *                                          what it reads to standard error
 *
 * With PROBE_THREAD_NAME set, the main thread takes that name.
 * With PROBE_OWN_SIGTERM set, the host installs a SIGTERM handler of its own before the library
 * loads: it writes "host handler" to standard error and exits with status 7.
 * PROBE_IGNORE_SIGTERM=1 ignores SIGTERM from the start, as a host busy with its own shutdown
 * would: only a SIGKILL ends it then.
 * PROBE_OWN_SIGSEGV=early|late installs a SIGSEGV handler of another library's before the
 * library loads, or in "die" after logging; PROBE_RECLAIM then calls
 * quenz_reclaim_crash_handlers before the death.
 *   probe log-stack                        a message with the caller's stack (quenz_log_stack)
 *   probe fault-in-object PATH N           log N messages "@m<m>", then fault in the object at
 *                                          PATH, after putting a FIFO where it was
 *   probe two-thread-signal PROGRESS       two threads log "@a<n>" and "@b<n>", noting the last
 *                                          n logged in the file PROGRESS (four longs: the two
 *                                          live, then the two when the signals set out), until
 *                                          a SIGSEGV reaches both
 * In "die", PROBE_ALTSTACK=BYTES gives the main thread an alternate signal stack of that size;
 * the kinds segv-small-thread (a fault on a thread of a 16 KiB stack) and garbage-sp (a fault
 * with the stack pointer at 16) try the crash report where room is short.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <printf.h>
#include <pthread.h>
#include <quenz/quenz.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdio_ext.h> /* __fpending */
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

static char* payload(size_t size) {
  char* text = malloc(size + 1);
  memset(text, 'x', size);
  text[size] = '\0';
  return text;
}

/* ---- signal handlers that log ---------------------------------------------------------- */

static volatile sig_atomic_t handler_calls = 0;
static volatile sig_atomic_t calls_returned = 0;
static const char* handler_death = "exit";

static quenz_level_t handler_level = QUENZ_WARN;

static void log_from_handler(int signal_number) {
  (void)signal_number;
  ++handler_calls;
  quenz_log(handler_level, "sig", "probe.c", 1, "@h%d", (int)handler_calls);
}

/* A handler's message whose tag and path are 1 KiB each. */
static char long_tag[1025];
static char long_path[1030];
static void log_long_fields_from_handler(int signal_number) {
  (void)signal_number;
  ++handler_calls;
  quenz_log(QUENZ_WARN, long_tag, long_path, 4242, "@h%d", (int)handler_calls);
}

static void throw_from_handler(int signal_number) {
  (void)signal_number;
  quenz_throw("sig", "probe.c", 2, "fatal from the handler");
}

static void error_then_die(int signal_number) {
  (void)signal_number;
  if (++handler_calls < 20) return;
  if (strcmp(handler_death, "throw") == 0) {
    quenz_throw("sig", "probe.c", 3, "@e%d", (int)calls_returned);
  }
  quenz_log(QUENZ_ERROR, "sig", "probe.c", 3, "@e%d", (int)calls_returned);
  _exit(3);
}

static void do_nothing(int signal_number) {
  (void)signal_number;
  ++handler_calls;
}

static void every(long usec, void (*handler)(int), int flags) {
  struct sigaction action;
  struct itimerval timer;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigaction(SIGALRM, &action, NULL);
  memset(&timer, 0, sizeof timer);
  timer.it_interval.tv_usec = usec;
  timer.it_value.tv_usec = usec;
  setitimer(ITIMER_REAL, &timer, NULL);
}

static void crash_reported(int signal_number) {
  (void)signal_number;
  QUENZ_FATAL("crash", "@crashed");
}

/* ---- a printf conversion whose handler logs -------------------------------------------- */

static const char* conversion_mode = "log";

static int print_q(FILE* stream, const struct printf_info* info, const void* const* args) {
  (void)info;
  if (strcmp(conversion_mode, "fatal") == 0) {
    quenz_throw("inner", "probe.c", 3, "fatal inside a conversion");
  } else if (strcmp(conversion_mode, "fatal-quiet") == 0) {
    quenz_set_level((quenz_level_t)0); /* not even ERROR is active now */
    quenz_throw("inner", "probe.c", 3, "fatal inside a conversion");
  } else if (strcmp(conversion_mode, "long") == 0) {
    /* A format whose first line fits the re-entrant path's room, and one that must be cut. */
    char* fits = payload(1500 + 10);
    char* cut = payload(3000 + 10);
    memcpy(fits, "@fits%d ", 8);
    memcpy(cut, "@cut%d ", 7);
    quenz_log(QUENZ_WARN, "inner", "probe.c", 4, fits, 1);
    quenz_log(QUENZ_WARN, "inner", "probe.c", 4, cut, 2);
    free(fits);
    free(cut);
  } else {
    quenz_log(QUENZ_WARN, "inner", "probe.c", 4, "inside a conversion of %d", *(const int*)args[0]);
  }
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
/* ---- deaths for the crash report; each CRASH HERE line is where its signal comes from ----- */

static volatile int zero = 0;

void quenz_probe_segv(void);

/* Two threads log "@a<n>" and "@b<n>" without pause, each noting in a shared file the last n
 * whose call returned; a fatal signal then reaches both at once. */
static volatile long* progress;
static volatile pid_t logging_threads[2];

static void* log_and_note(void* which) {
  const int index = which != NULL;
  long n;
  logging_threads[index] = (pid_t)syscall(SYS_gettid);
  for (n = 0;; ++n) {
    quenz_log(QUENZ_WARN, "two", "probe.c", 41, "@%c%ld", index == 0 ? 'a' : 'b', n);
    __atomic_store_n(&progress[index], n, __ATOMIC_RELEASE);
  }
  return NULL;
}

static void two_thread_signal(const char* progress_path) {
  const int fd = open(progress_path, O_RDWR | O_CREAT | O_TRUNC, 0600);
  pthread_t threads[2];
  if (fd < 0 || ftruncate(fd, 4 * sizeof(long)) != 0) exit(3);
  progress = mmap(NULL, 4 * sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (progress == MAP_FAILED) exit(3);
  progress[0] = progress[1] = progress[2] = progress[3] = -1;
  pthread_create(&threads[0], NULL, log_and_note, NULL);
  pthread_create(&threads[1], NULL, log_and_note, (void*)1);
  while (logging_threads[0] == 0 || logging_threads[1] == 0 || progress[0] < 200 ||
         progress[1] < 200) {
    usleep(1000);
  }
  /* What both had logged when the signals set out: the rest may come before the end or not. */
  progress[2] = __atomic_load_n(&progress[0], __ATOMIC_ACQUIRE);
  progress[3] = __atomic_load_n(&progress[1], __ATOMIC_ACQUIRE);
  syscall(SYS_tgkill, getpid(), logging_threads[0], SIGSEGV);
  syscall(SYS_tgkill, getpid(), logging_threads[1], SIGSEGV);
  for (;;) pause();
}

int quenz_probe_overflow(int depth);

/* Logs once (its first message gives it its signal stack), then overflows its stack. */
static void* overflow_in_thread(void* unused) {
  (void)unused;
  quenz_log(QUENZ_WARN, "die", "probe.c", 29, "@thread");
  quenz_probe_overflow(0);
  return NULL;
}

static void* segv_in_thread(void* unused) {
  (void)unused;
  quenz_probe_segv();
  return NULL;
}

/* A stack pointer that points nowhere, then a fault: what a smashed stack leaves. */
__attribute__((noinline)) void quenz_probe_garbage_stack_pointer(void) {
#if defined(__x86_64__)
  __asm__ volatile("mov $16, %%rsp\n\tmovq $1, (%%rsp)" ::: "memory");
#else
  quenz_probe_segv();
#endif
}

__attribute__((noinline)) void quenz_probe_log_stack(void) {
  quenz_log_stack(QUENZ_WARN, "here", "probe.c", 40, "at %d%% of %s\n", 5, "the work");
  __asm__ volatile("");
}

__attribute__((noinline)) void quenz_probe_segv(void) {
  volatile int* volatile nowhere = (volatile int*)16;
  *nowhere = 1; /* CRASH HERE */
}

__attribute__((noinline)) void quenz_probe_bus(void) {
  /* A mapped page past the end of an empty file. */
  char path[] = "/tmp/quenz-probe-bus-XXXXXX";
  const int fd = mkstemp(path);
  volatile char* page;
  unlink(path);
  page = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  page[0] = 1; /* CRASH HERE */
}

__attribute__((noinline)) int quenz_probe_fpe(void) { return 7 / zero; /* CRASH HERE */ }

__attribute__((noinline)) void quenz_probe_ill(void) { __builtin_trap(); /* CRASH HERE */ }

__attribute__((noinline)) void quenz_probe_abort(void) { abort(); /* CRASH HERE */ }

__attribute__((noinline)) int quenz_probe_overflow(int depth) {
  volatile char frame[1024];
  frame[depth % 1024] = (char)depth;
  if (zero > 0) return 0;                            /* never: the stack runs out */
  return quenz_probe_overflow(depth + 1) + frame[0]; /* no tail call */
}

static void own_sigterm(int signal_number) {
  static const char text[] = "host handler\n";
  (void)signal_number;
  if (write(2, text, sizeof text - 1) < 0) _exit(8);
  _exit(7);
}

static void* crash_inside_a_call(void* argument) {
  const char* volatile nowhere = (const char*)16;
  (void)argument;
  usleep(20 * 1000);
  quenz_log(QUENZ_WARN, "thread", "probe.c", 27, "never %s", nowhere);
  return NULL;
}

/* Another library's fault handler (an MPI library's): it names the fault's address and hands the
 * signal back to the default, which the faulting instruction then meets again. */
static void own_sigsegv(int number, siginfo_t* info, void* context) {
  char line[64];
  const int size = snprintf(line, sizeof line, "own handler: address %p\n", info->si_addr);
  (void)context;
  if (size > 0) write(2, line, (size_t)size);
  signal(number, SIG_DFL);
}

static void install_own_sigsegv(void) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = own_sigsegv;
  action.sa_flags = SA_SIGINFO;
  sigaction(SIGSEGV, &action, NULL);
}

/* Runs before any shared library's constructor, so before the library registers its own. The
 * C library is not initialised yet either: getenv() sees nothing, the environment comes in. */
static void register_fork_handlers(int argc, char** argv, char** envp) {
  char** entry;
  (void)argc;
  (void)argv;
  pthread_atfork(prepare_logs, parent_logs, child_logs);
  for (entry = envp; *entry != NULL; ++entry) {
    if (strncmp(*entry, "PROBE_OWN_SIGTERM=", 18) == 0) signal(SIGTERM, own_sigterm);
    if (strcmp(*entry, "PROBE_OWN_SIGSEGV=early") == 0) install_own_sigsegv();
    if (strcmp(*entry, "PROBE_IGNORE_SIGTERM=1") == 0) signal(SIGTERM, SIG_IGN);
  }
}
__attribute__((section(".preinit_array"),
               used)) static void (*preinit)(int, char**, char**) = register_fork_handlers;

/* ---- threads ------------------------------------------------------------------------------ */

struct thread_job {
  int id;
  int messages;
};

static void* log_messages(void* argument) {
  const struct thread_job* job = argument;
  int m;
  for (m = 0; m < job->messages; ++m) {
    quenz_log(QUENZ_WARN, "thr", "probe.c", 8, "@t%dm%d 1/2\n@t%dm%d 2/2", job->id, m, job->id, m);
  }
  return NULL;
}

static atomic_int keep_logging = 1;

/* Logs until told to stop through a conversion whose handler logs (on the re-entrant path,
 * straight to the log file's descriptor), with SIGALRM (which only this thread takes) logging
 * from its handler too. */
static void* log_with_handler(void* argument) {
  sigset_t alarm_only;
  int m = 0;
  (void)argument;
  /* The thread's buffers exist before its handler logs (see "signals"). */
  quenz_log(QUENZ_WARN, "thr", "probe.c", 9, "@before");
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &alarm_only, NULL);
  while (keep_logging) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
    quenz_log(QUENZ_WARN, "thr", "probe.c", 9, "@t%d %Q", m, m);
#pragma GCC diagnostic pop
    ++m;
  }
  return NULL;
}

static void* log_holding_stdout(void* argument) {
  int m = 0;
  (void)argument;
  while (keep_logging) {
    flockfile(stdout);
    quenz_log(QUENZ_WARN, "locked", "probe.c", 9, "@b%d", m++);
    funlockfile(stdout);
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

/* ---- a thread started by a handler while the only thread writes standard output ------- */

static int stdout_reader = -1;
static pthread_t reader_thread;

static void* copy_to_stderr(void* unused) {
  char bytes[4096];
  ssize_t got;
  (void)unused;
  while ((got = read(stdout_reader, bytes, sizeof bytes)) > 0 || (got < 0 && errno == EINTR)) {
    ssize_t at = 0;
    while (at < got) {
      const ssize_t step = write(2, bytes + at, (size_t)(got - at));
      if (step <= 0) return NULL;
      at += step;
    }
  }
  return NULL;
}

/* Not async-signal-safe in general; the main thread is blocked in write(2) when it runs. */
static void start_reader(int signal_number) {
  (void)signal_number;
  pthread_create(&reader_thread, NULL, copy_to_stderr, NULL);
}

static void* log_ten(void* unused) {
  int t;
  (void)unused;
  for (t = 0; t < 10; ++t) quenz_log(QUENZ_WARN, "hthr", "probe.c", 28, "@t%d", t);
  return NULL;
}

/* The address space this process uses now, in bytes. */
static long address_space(void) {
  long pages = 0;
  FILE* statm = fopen("/proc/self/statm", "r");
  if (statm != NULL) {
    if (fscanf(statm, "%ld", &pages) != 1) pages = 0;
    fclose(statm);
  }
  return pages * sysconf(_SC_PAGESIZE);
}

int main(int argc, char** argv) {
  const char* file = quenz_get_file();
  const char* time = getenv("QUENZ_TIME");
  const char* mode = argc >= 2 ? argv[1] : "";
  if (getenv("PROBE_THREAD_NAME") != NULL) prctl(PR_SET_NAME, getenv("PROBE_THREAD_NAME"));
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
        quenz_log(QUENZ_WARN, "many", "probe.c", m, "@r%dm%d 1/3\n@r%dm%d 2/3\n@r%dm%d 3/3", rank,
                  m, rank, m, rank, m);
      } else {
        quenz_log(QUENZ_WARN, "many", "probe.c", m, "@r%dm%d", rank, m);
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
      quenz_log(turn[(m + 3 - count % 3) % 3], "crash", "probe.c", 11, "@m%d", m);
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
    quenz_log(QUENZ_WARN, "main", "probe.c", 13, "@before");
    if (argc >= 5 && strcmp(argv[4], "error") == 0) handler_level = QUENZ_ERROR;
    every(atol(argv[2]), log_from_handler, SA_RESTART);
    for (m = 0; m < count; ++m) quenz_log(QUENZ_WARN, "main", "probe.c", 13, "@m%d", m);
    every(0, log_from_handler, SA_RESTART);
    fprintf(stderr, "handler calls: %d\n", (int)handler_calls);
  } else if (argc >= 4 && strcmp(mode, "signals-sites") == 0) {
    /* Two call sites in turn, so that every message changes the thread's cached header, while
     * the handler logs from a third. */
    static const char* const tags[2] = {"a", "bb"};
    static const char* const files[2] = {"one.c", "two/three.cpp"};
    const int count = atoi(argv[3]);
    int m;
    quenz_log(QUENZ_WARN, "main", "probe.c", 13, "@before");
    every(atol(argv[2]), log_from_handler, SA_RESTART);
    for (m = 0; m < count; ++m) quenz_log(QUENZ_WARN, tags[m % 2], files[m % 2], m % 7 + 1, "@m%d", m);
    every(0, log_from_handler, SA_RESTART);
    fprintf(stderr, "handler calls: %d\n", (int)handler_calls);
  } else if (argc >= 3 && strcmp(mode, "log-text") == 0) {
    /* The same text as it stands and as a format that prints it ('%' doubled). */
    char* doubled = malloc(2 * strlen(argv[2]) + 1);
    char* at = doubled;
    const char* c;
    for (c = argv[2]; *c != '\0'; ++c) {
      *at++ = *c;
      if (*c == '%') *at++ = '%';
    }
    *at = '\0';
    quenz_log_text(QUENZ_WARN, "t", "f.c", 1, argv[2], strlen(argv[2]));
    quenz_log(QUENZ_WARN, "t", "f.c", 1, doubled, 0);
    free(doubled);
  } else if (strcmp(mode, "flush-pending") == 0) {
    /* The host's own unfinished line in its stdout buffer, then a flush of quenz's sinks. */
    fputs("partial", stdout);
    quenz_log(QUENZ_WARN, "t", "probe.c", 1, "@logged");
    quenz_flush();
    fprintf(stderr, "pending %zu\n", __fpending(stdout));
  } else if (argc >= 4 && strcmp(mode, "signals-long-fields") == 0) {
    const int count = atoi(argv[3]);
    int m;
    memset(long_tag, 'T', 1024);
    memset(long_path, 'p', 1024);
    memcpy(long_path + 1024, "/x.c", 5);
    /* The buffers are made large enough here: a handler between calls takes the ordinary path. */
    quenz_log(QUENZ_WARN, long_tag, long_path, 13, "@before");
    every(atol(argv[2]), log_long_fields_from_handler, SA_RESTART);
    for (m = 0; m < count; ++m) quenz_log(QUENZ_WARN, "main", "probe.c", 13, "@m%d", m);
    every(0, log_long_fields_from_handler, SA_RESTART);
    fprintf(stderr, "handler calls: %d\n", (int)handler_calls);
  } else if (argc >= 3 && strcmp(mode, "signal-fatal") == 0) {
    int m;
    every(atol(argv[2]), throw_from_handler, SA_RESTART);
    for (m = 0;; ++m) quenz_log(QUENZ_WARN, "main", "probe.c", 14, "@m%d", m);
  } else if (argc >= 3 && strcmp(mode, "handler-error") == 0) {
    int m;
    handler_death = argv[2];
    quenz_log(QUENZ_WARN, "main", "probe.c", 14, "@before");
    every(300, error_then_die, SA_RESTART);
    for (m = 0;; ++m) {
      quenz_log(QUENZ_WARN, "main", "probe.c", 14, "@m%d", m);
      calls_returned = m + 1;
    }
  } else if (argc >= 3 && strcmp(mode, "printf-handler") == 0) {
    /* Built at run time: the compiler does not know the conversion. */
    char format[16];
    conversion_mode = argv[2];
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
  } else if (argc >= 3 && strcmp(mode, "threads") == 0) {
    /* Four threads log M two-line messages each, the rank in each: "@r<rank>t<t>m<m>". */
    pthread_t threads[4];
    struct thread_job jobs[4];
    int t;
    for (t = 0; t < 4; ++t) {
      jobs[t].id = quenz_dist_global_rank() * 10 + t;
      jobs[t].messages = atoi(argv[2]);
      pthread_create(&threads[t], NULL, log_messages, &jobs[t]);
    }
    for (t = 0; t < 4; ++t) pthread_join(threads[t], NULL);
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
  } else if (argc >= 4 && strcmp(mode, "fork-reentrant") == 0) {
    pthread_t thread;
    sigset_t alarm_only;
    int f;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_only, NULL); /* the logging thread takes it */
    register_printf_specifier('Q', print_q, q_arguments);
    every(atol(argv[3]), log_from_handler, SA_RESTART);
    pthread_create(&thread, NULL, log_with_handler, NULL);
    for (f = 0; f < atoi(argv[2]); ++f) {
      pid_t child = fork();
      if (child == 0) exit(0); /* a normal exit closes the log file */
      waitpid(child, NULL, 0);
    }
    keep_logging = 0;
    pthread_join(thread, NULL);
    every(0, log_from_handler, SA_RESTART);
  } else if (strcmp(mode, "fork-stdout-lock") == 0) {
    pthread_t thread;
    int f;
    pthread_create(&thread, NULL, log_holding_stdout, NULL);
    for (f = 0; f < 50; ++f) {
      pid_t child = fork();
      if (child == 0) _exit(0);
      waitpid(child, NULL, 0);
    }
    keep_logging = 0;
    pthread_join(thread, NULL);
  } else if (argc >= 3 && strcmp(mode, "crash-inside") == 0) {
    const int count = atoi(argv[2]);
    const char* volatile nowhere = (const char*)16;
    struct sigaction action;
    int m;
    for (m = 0; m < count; ++m) quenz_log(QUENZ_WARN, "crash", "probe.c", 18, "@m%d", m);
    memset(&action, 0, sizeof action);
    action.sa_handler = crash_reported;
    sigaction(SIGSEGV, &action, NULL);
    quenz_log(QUENZ_WARN, "crash", "probe.c", 18, "never %s", nowhere);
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
  } else if (strcmp(mode, "oom") == 0) {
    char* big = payload((size_t)64 << 20);
    struct rlimit limit;
    quenz_log(QUENZ_WARN, "oom", "probe.c", 20, "@before");
    limit.rlim_cur = (rlim_t)(address_space() + (32L << 20));
    limit.rlim_max = RLIM_INFINITY;
    setrlimit(RLIMIT_AS, &limit);
    quenz_log(QUENZ_WARN, "oom", "probe.c", 20, "@big %s", big);
    quenz_log(QUENZ_WARN, "oom", "probe.c", 20, "@after");
    free(big);
  } else if (argc >= 4 && strcmp(mode, "shared-stdout") == 0) {
    const int id = strcmp(argv[2], "rank") == 0 ? quenz_dist_global_rank() : atoi(argv[2]);
    const int count = atoi(argv[3]);
    int m;
    for (m = 0; m < count; ++m) {
      quenz_log(QUENZ_WARN, "out", "probe.c", 20, "@p%dm%d 1/2\n@p%dm%d 2/2", id, m, id, m);
    }
  } else if (argc >= 3 && strcmp(mode, "ranks") == 0) {
    const int rank = quenz_dist_global_rank();
    const int count = atoi(argv[2]);
    int m;
    for (m = 0; m < count; ++m) quenz_log(QUENZ_WARN, "ranks", "probe.c", 22, "@r%dm%d", rank, m);
    quenz_log(QUENZ_ERROR, "ranks", "probe.c", 23, "@r%derror", rank);
  } else if (argc >= 3 && strcmp(mode, "mixed") == 0) {
    const int count = atoi(argv[2]);
    char* big = payload(20000);
    int m;
    for (m = 0; m < count; ++m) {
      if (m % 100 == 0) {
        quenz_log(QUENZ_WARN, "mixed", "probe.c", 24, "@m%d %s", m, big);
      } else {
        quenz_log(QUENZ_WARN, "mixed", "probe.c", 24, "@m%d", m);
      }
    }
    free(big);
  } else if (argc >= 4 && strcmp(mode, "interrupted") == 0) {
    const int count = atoi(argv[3]);
    int m;
    every(atol(argv[2]), do_nothing, 0);
    for (m = 0; m < count; ++m) quenz_log(QUENZ_WARN, "intr", "probe.c", 25, "@m%d", m);
    every(0, do_nothing, 0);
    fprintf(stderr, "interruptions: %d\n", (int)handler_calls);
  } else if (argc >= 4 && strcmp(mode, "big-handler") == 0) {
    const int count = atoi(argv[3]);
    char* big = payload(10 * 1024);
    int m;
    quenz_log(QUENZ_WARN, "big", "probe.c", 26, "@before");
    every(atol(argv[2]), log_from_handler, SA_RESTART);
    for (m = 0; m < count; ++m) quenz_log(QUENZ_WARN, "big", "probe.c", 26, "@m%d %s", m, big);
    every(0, log_from_handler, SA_RESTART);
    free(big);
    fprintf(stderr, "handler calls: %d\n", (int)handler_calls);
  } else if (argc >= 5 && strcmp(mode, "die") == 0) {
    const char* kind = argv[2];
    const int count = atoi(argv[4]);
    int m;
    for (m = 0; m < count; ++m) quenz_log(QUENZ_WARN, "die", "probe.c", 28, "@m%d", m);
    if (strcmp(argv[3], "idle") == 0) usleep(150 * 1000);
    fflush(stdout);
    if (getenv("PROBE_OWN_SIGSEGV") != NULL && strcmp(getenv("PROBE_OWN_SIGSEGV"), "late") == 0) {
      install_own_sigsegv();
    }
    if (getenv("PROBE_RECLAIM") != NULL) quenz_reclaim_crash_handlers();
    if (getenv("PROBE_ALTSTACK") != NULL)
      use_alternate_stack((size_t)atol(getenv("PROBE_ALTSTACK")));
    if (strcmp(kind, "segv") == 0) quenz_probe_segv();
    if (strcmp(kind, "segv-small-thread") == 0) {
      pthread_attr_t attributes;
      pthread_t thread;
      pthread_attr_init(&attributes);
      pthread_attr_setstacksize(&attributes, 16384);
      if (pthread_create(&thread, &attributes, segv_in_thread, NULL) != 0) return 3;
      pthread_join(thread, NULL);
    }
    if (strcmp(kind, "garbage-sp") == 0) quenz_probe_garbage_stack_pointer();
    if (strcmp(kind, "bus") == 0) quenz_probe_bus();
    if (strcmp(kind, "fpe") == 0) quenz_probe_fpe();
    if (strcmp(kind, "ill") == 0) quenz_probe_ill();
    if (strcmp(kind, "abort") == 0) quenz_probe_abort();
    if (strcmp(kind, "overflow") == 0) quenz_probe_overflow(0);
    if (strcmp(kind, "overflow-thread") == 0) {
      pthread_attr_t attributes;
      pthread_t thread;
      pthread_attr_init(&attributes);
      pthread_attr_setstacksize(&attributes, 256 * 1024);
      if (pthread_create(&thread, &attributes, overflow_in_thread, NULL) != 0) return 3;
      pthread_join(thread, NULL);
    }
    if (strcmp(kind, "term") == 0) raise(SIGTERM);
    if (strcmp(kind, "wait") == 0) {
      fprintf(stderr, "waiting\n");
      for (;;) pause();
    }
    return 9;
  } else if (argc >= 4 && strcmp(mode, "die-on-rank") == 0) {
    /* One rank of a job crashes mid-burst; the others wait for the launcher to stop them. */
    const int count = atoi(argv[3]);
    int m;
    const char* sync_dir = getenv("PROBE_SYNC_DIR");
    char mark[4096];
    for (m = 0; m < count; ++m) quenz_log(QUENZ_WARN, "die", "probe.c", 28, "@m%d", m);
    /* Each rank leaves a mark when its burst is logged; the crashing one waits for them all. */
    if (sync_dir != NULL) {
      snprintf(mark, sizeof mark, "%s/%d", sync_dir, quenz_dist_global_rank());
      close(open(mark, O_CREAT | O_WRONLY, 0600));
    }
    if (quenz_dist_global_rank() == atoi(argv[2])) {
      int waited, rank, marks = 0;
      for (waited = 0; sync_dir != NULL && waited < 3000; ++waited) {
        for (marks = 0, rank = 0; rank < quenz_dist_global_size(); ++rank) {
          snprintf(mark, sizeof mark, "%s/%d", sync_dir, rank);
          marks += access(mark, F_OK) == 0;
        }
        if (marks == quenz_dist_global_size()) break;
        usleep(10 * 1000);
      }
      quenz_probe_segv();
    }
    for (;;) pause();
  } else if (argc >= 3 && strcmp(mode, "two-thread-signal") == 0) {
    two_thread_signal(argv[2]);
  } else if (strcmp(mode, "log-stack") == 0) {
    quenz_probe_log_stack();
  } else if (argc >= 4 && strcmp(mode, "fault-in-object") == 0) {
    /* Loads the object, logs N messages, puts a FIFO where /proc/self/maps says the object is
     * (an open of it waits for a writer, as an open on a hung file system waits), and faults in
     * the object. */
    const int count = atoi(argv[3]);
    char fifo[4096];
    void* object = dlopen(argv[2], RTLD_NOW);
    void (*fault)(volatile int*) =
        object != NULL ? (void (*)(volatile int*))dlsym(object, "quenz_test_object_fault") : NULL;
    int m;
    if (fault == NULL) return 3;
    for (m = 0; m < count; ++m) quenz_log(QUENZ_WARN, "obj", "probe.c", 27, "@m%d", m);
    snprintf(fifo, sizeof fifo, "%s (deleted)", argv[2]);
    if (unlink(argv[2]) != 0 || mkfifo(fifo, 0600) != 0) return 4;
    fault(NULL);
  } else if (strcmp(mode, "tags") == 0) {
    /* For each tag: which levels quenz_is_active_tag lets through, then one message per level
     * through the macro, one through the function and one that ignores the levels. */
    int a, level;
    for (a = 2; a < argc; ++a) {
      printf("%s:", argv[a]);
      for (level = QUENZ_ERROR; level <= QUENZ_TRACE; ++level) {
        printf(" %d", quenz_is_active_tag((quenz_level_t)level, argv[a]));
      }
      printf("\n");
      fflush(stdout);
      for (level = QUENZ_ERROR; level <= QUENZ_TRACE; ++level) {
        QUENZ_LOG(level, argv[a], "macro %d", level);
        quenz_log((quenz_level_t)level, argv[a], "probe.c", 30, "function %d", level);
        quenz_log_always((quenz_level_t)level, argv[a], "probe.c", 31, "always %d", level);
      }
      quenz_flush();
    }
  } else if (strcmp(mode, "crash-in-thread") == 0) {
    pthread_t thread;
    int m;
    pthread_create(&thread, NULL, crash_inside_a_call, NULL);
    for (m = 0;; ++m) quenz_log(QUENZ_WARN, "main", "probe.c", 29, "@m%d", m);
  } else if (strcmp(mode, "sites") == 0) {
    /* Calls described as LEVEL TAG FILE LINE MESSAGE, the tag and the file copied into the same
     * two buffers each time; "fork" logs the next call in a child, which then ends. */
    static char tag[4096], path[4096];
    int a = 2;
    while (a < argc) {
      pid_t child = 1;
      if (strcmp(argv[a], "fork") == 0) {
        child = fork();
        if (child > 0) {
          waitpid(child, NULL, 0);
          a += 6;
          continue;
        }
        ++a;
      }
      if (a + 5 > argc) return 2;
      snprintf(tag, sizeof tag, "%s", argv[a + 1]);
      snprintf(path, sizeof path, "%s", argv[a + 2]);
      quenz_log((quenz_level_t)atoi(argv[a]), tag, path, atoi(argv[a + 3]), "%s", argv[a + 4]);
      a += 5;
      if (child == 0) exit(0);
    }
  } else if (argc >= 3 && strcmp(mode, "handler-thread") == 0) {
    const int count = atoi(argv[2]);
    struct itimerval once;
    int ends[2];
    pthread_t other;
    int m;
    if (pipe(ends) != 0 || dup2(ends[1], 1) != 1) return 3;
    close(ends[1]);
    stdout_reader = ends[0];
    signal(SIGALRM, start_reader);
    memset(&once, 0, sizeof once);
    once.it_value.tv_usec = 300 * 1000; /* long after the pipe has filled */
    setitimer(ITIMER_REAL, &once, NULL);
    for (m = 0; m < count; ++m) quenz_log(QUENZ_WARN, "hthr", "probe.c", 27, "@m%d", m);
    pthread_create(&other, NULL, log_ten, NULL);
    pthread_join(other, NULL);
    quenz_flush();
    fflush(stdout);
    close(1);
    pthread_join(reader_thread, NULL);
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
