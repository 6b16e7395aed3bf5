/* quenz: a logging library for single processes and the ranks of a distributed job.
 *
 * Every line written starts with a fixed-width header:
 *
 *   [rank/size][LEVEL][elapsed][tag] name (line)<padding>message
 *
 * coloured by level on standard output (or standard error, or nowhere: QUENZ_STREAM) and, when
 * a log file is set, appended to that file without colours; with QUENZ_JSON set, every message
 * is also appended to a JSON Lines file as one object. The library configures itself from the
 * environment when it is loaded (QUENZ_LOG, QUENZ_TIME, the launcher rank variables,
 * QUENZ_STREAM, QUENZ_COLOR, QUENZ_FILE, QUENZ_JSON) and can be reconfigured through the
 * accessors below at any time.
 *
 * No function returns an error: bad input resolves to a fixed, documented outcome.
 *
 * Signals and fork. quenz_set_file may be called from any signal handler: it allocates nothing
 * and waits for no lock (see below). In a handler that interrupts a call of this library on the
 * same thread, the logging, fatal and flush functions take no lock and allocate nothing either:
 * the message (up to 2 KiB) is written straight to each sink, an ERROR first writing out what
 * came before it, never twice. A handler that interrupts the host's own code may log once the
 * thread has logged before (its first message allocates) and while the host holds no lock of
 * the C library (a logging call takes stdio's locks). After fork every function may be called in
 * the child: the parent's buffered messages are written out before the fork, never twice.
 */
#ifndef QUENZ_QUENZ_H_
#define QUENZ_QUENZ_H_

#include <stdarg.h> /* va_list */
#include <stddef.h> /* size_t */

/* The library's version; the shared object's soname changes with the major number only. */
#define QUENZ_VERSION_MAJOR 0
#define QUENZ_VERSION_MINOR 1
#define QUENZ_VERSION_PATCH 0
#define QUENZ_VERSION \
  (QUENZ_VERSION_MAJOR * 10000 + QUENZ_VERSION_MINOR * 100 + QUENZ_VERSION_PATCH)

#if defined(__GNUC__) || defined(__clang__)
#define QUENZ_API __attribute__((visibility("default")))
#define QUENZ_ATTR_PRINTF(fmt_index, first_arg) \
  __attribute__((format(printf, fmt_index, first_arg)))
#define QUENZ_ATTR_NORETURN __attribute__((noreturn))
#else
#define QUENZ_API
#define QUENZ_ATTR_PRINTF(fmt_index, first_arg)
#if defined(__cplusplus) && __cplusplus >= 201103L
#define QUENZ_ATTR_NORETURN [[noreturn]]
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QUENZ_ATTR_NORETURN _Noreturn
#else
#define QUENZ_ATTR_NORETURN
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Message levels. A message is written when its level is at most the threshold, so a smaller
 * number is shown under more thresholds. Note that INFO (2) ranks below WARN (3): the default
 * threshold WARN shows ERROR, INFO and WARN messages. Any 32-bit value may be passed and stored.
 * The two limit enumerators make the type a signed 32-bit int in C and C++ alike, whatever the
 * compiler's enum options (-fshort-enums included); they are not levels. */
typedef enum quenz_level_t {
  QUENZ_LEVEL_MIN_ = -2147483647 - 1,
  QUENZ_ERROR = 1,
  QUENZ_INFO = 2,
  QUENZ_WARN = 3,
  QUENZ_DEBUG = 4,
  QUENZ_TRACE = 5,
  QUENZ_LEVEL_MAX_ = 2147483647
} quenz_level_t;

/* ---- Logging ---------------------------------------------------------------------------- */

/* Logs a printf-style message when `level` is active. Every line of `fmt` gets the header and
 * the level's line colour; the arguments are expanded once. A null `fmt` or an inactive level
 * does nothing (and costs one comparison); an empty `fmt` writes nothing. A null `tag` or
 * `file` counts as empty; `line` 0 shows no line number. A '%' in the tag or the file name is
 * printed as is and consumes no argument; so is a '%' in `fmt` that starts no conversion (before
 * a line feed, at the end). A conversion the C library cannot expand (a wide string with no
 * multibyte form) ends the message there, its line ended. Each sink gets the message whole, the
 * log file first; an ERROR is written out to both before the call returns. errno is left as it
 * was, and "%m" shows the caller's. The call never ends the process: out of memory, the message
 * is cut. Called from inside the library on the same thread (a signal handler interrupting a
 * call, a printf conversion or fork handler), it takes no lock: the message (up to 2 KiB; a
 * longer one is cut and ends its line) goes straight to the descriptors, an ERROR after writing
 * out what the sinks hold. */
QUENZ_API void quenz_log(quenz_level_t level, const char* tag, const char* file, int line,
                         const char* fmt, ...) QUENZ_ATTR_PRINTF(5, 6);

/* quenz_log whatever the threshold and the per-tag levels say, for a bridge from another logging
 * system whose own levels have already decided (Python's quenz.Handler). The sinks still decide
 * what they take (QUENZ_STDOUT_RANKS). */
QUENZ_API void quenz_log_always(quenz_level_t level, const char* tag, const char* file, int line,
                                const char* fmt, ...) QUENZ_ATTR_PRINTF(5, 6);

/* quenz_log_always of text that is not a format: the `size` bytes at `text` as they stand, '%'
 * included. A NUL byte among them is written as the four characters \x00 to the terminal and
 * the log file, and as \u0000 in the JSON file; nothing after it is lost. Null or empty text
 * writes nothing. For bindings and tools that log text they did not write (Python's package,
 * for a message that holds a NUL). */
QUENZ_API void quenz_log_text(quenz_level_t level, const char* tag, const char* file, int line,
                              const char* text, size_t size);

/* quenz_log_text, and `fields` (`fields_size` bytes: the text of one JSON object, such as
 * {"step":3,"loss":0.25}) written as "fields" after "message" in the JSON file; the other
 * sinks get the text alone. Fields that are not one JSON object in valid UTF-8 are left out,
 * so that the file stays valid. Python's package passes a record's extra attributes here. */
QUENZ_API void quenz_log_fields(quenz_level_t level, const char* tag, const char* file, int line,
                                const char* text, size_t size, const char* fields,
                                size_t fields_size);

/* quenz_log with an argument list the caller has started and will end itself. */
QUENZ_API void quenz_vlog(quenz_level_t level, const char* tag, const char* file, int line,
                          const char* fmt, va_list args) QUENZ_ATTR_PRINTF(5, 0);

/* ---- Fatal errors ------------------------------------------------------------------------ */

/* Logs the message at QUENZ_ERROR exactly as quenz_log would, flushes every output stream of
 * the process (fflush(NULL)), then aborts through the C library's assertion failure, whose
 * diagnostic goes to standard error. Never returns, whatever the settings, and throws nothing
 * for the caller to catch. */
QUENZ_API QUENZ_ATTR_NORETURN void quenz_throw(const char* tag, const char* file, int line,
                                               const char* fmt, ...) QUENZ_ATTR_PRINTF(4, 5);

/* quenz_throw with an argument list. */
QUENZ_API QUENZ_ATTR_NORETURN void quenz_vthrow(const char* tag, const char* file, int line,
                                                const char* fmt, va_list args)
    QUENZ_ATTR_PRINTF(4, 0);

/* Writes out what standard output's stdio buffer and the log file's buffer still hold.
 * Messages are otherwise batched: an ERROR, a message that finds its sink idle for 100 ms, and
 * the first message 100 ms after one that was held back are written out at once; the tail of a
 * burst waits for the next call, this function, fflush(NULL) or a normal exit. Called from
 * inside a logging call of the same thread (a signal handler), it waits for no lock: a sink
 * another thread holds for long (a write blocked on a full pipe) is left as it is. */
QUENZ_API void quenz_flush(void);

/* Logs the stack of every thread of the process now, at WARN under the tag "stacks": a first
 * message saying why and how many threads, then one per thread — its kernel id, its name and
 * its frames, a line each, as the crash report writes them (function+offset and
 * object+offset, for addr2line). For a host's own watchdog; QUENZ_STACKS_QUIET and
 * QUENZ_STACKS_SIGNAL make the same report. The other threads are asked with a real-time signal
 * that the host leaves at its default (the highest free of SIGRTMAX-2 down to SIGRTMAX-7); a
 * thread that blocks it or does not answer within a second is named as not answering. Safe from
 * a signal handler; a call made while another report is being written returns at once. */
QUENZ_API void quenz_log_stacks(void);

/* Logs the message, then the calling thread's stack under it, a frame a line as the crash
 * report writes them (and, in a Python host, the thread's Python frames): one message, for a
 * "how did we get here" at a point of no return (libquenz_mpi's MPI_Abort). Not for a signal
 * handler. */
QUENZ_API void quenz_log_stack(quenz_level_t level, const char* tag, const char* file, int line,
                               const char* fmt, ...) QUENZ_ATTR_PRINTF(5, 6);

/* With QUENZ_CRASH=ON: puts the crash report's handlers back in front of any that a library
 * installed since the start-up (an MPI library over UCX does in MPI_Init). A fault is then
 * reported first and handed on to that library's handler, which does what it would have done.
 * Signals the host itself handled at load are left alone. Call it after such a library's
 * initialisation; libquenz_mpi calls it after MPI_Init. Not for a signal handler. */
QUENZ_API void quenz_reclaim_crash_handlers(void);

/* ---- Threshold --------------------------------------------------------------------------- */

/* The threshold; QUENZ_WARN unless QUENZ_LOG or a setter changed it. */
QUENZ_API quenz_level_t quenz_get_level(void);

/* Stores any value as the threshold: 0 or less silences everything, 5 or more shows all. */
QUENZ_API void quenz_set_level(quenz_level_t level);

/* The level a name stands for: "TRACE" 5, "DEBUG" 4, "WARN" 3, "INFO" 2. Exact and
 * case-sensitive; every other text, and null, gives QUENZ_ERROR (1). */
QUENZ_API quenz_level_t quenz_get_level_str(const char* name);

/* quenz_set_level(quenz_get_level_str(name)). */
QUENZ_API void quenz_set_level_str(const char* name);

/* 1 when a message of `level` would be written (level <= threshold), else 0. Per-tag levels
 * are not consulted: see quenz_is_active_tag. */
QUENZ_API int quenz_is_active(quenz_level_t level);

/* 1 when a message of `level` and `tag` would be written, else 0: by the tag's own level when
 * QUENZ_LOG_TAGS lists it (e.g. QUENZ_LOG_TAGS=net=DEBUG,io=ERROR), else by the threshold.
 * Without QUENZ_LOG_TAGS it is quenz_is_active. quenz_log applies the same test; the macros
 * below call this one. */
QUENZ_API int quenz_is_active_tag(quenz_level_t level, const char* tag);

/* ---- Colour ------------------------------------------------------------------------------ */

/* 1 when standard output receives colours (the default), else 0. The log file never does. */
QUENZ_API int quenz_is_color(void);

/* Colour on for any non-zero value (all 32 bits count), off for 0. */
QUENZ_API void quenz_set_color(int enabled);

/* Colour off for exactly "OFF"; on for every other text and for null. */
QUENZ_API void quenz_set_color_str(const char* text);

/* The level's escape code, e.g. "\033[1;31m" for QUENZ_ERROR; "" (never null) outside 1..5.
 * The text is constant and belongs to the library. */
QUENZ_API const char* quenz_color(quenz_level_t level);

/* ---- Log file ---------------------------------------------------------------------------- */

/* The path last given to quenz_set_file (or QUENZ_FILE) as given, placeholders unexpanded;
 * null for none; returned even when the file could not be opened. */
QUENZ_API const char* quenz_get_file(void);

/* Opens `path` for appending (none when null), then writes out and closes the current log
 * file; the same path is reopened. Placeholders in the path expand as it is opened: %r the
 * global rank, %l the local rank, %h the host name up to its first dot, %p the process id, %%
 * a percent sign; any other '%' stays as it is ("logs/rank-%r.log" gives a file per rank). A file
 * that cannot be opened is silently not written (a FIFO without a reader counts as one; a FIFO
 * whose reader goes away is let go the same way). The path is borrowed, not copied: keep it valid
 * until the next call. Safe while other threads log: each message lands whole in exactly one of the
 * old and the new file, and quenz_get_file() names the file the next message goes to. Safe from a
 * signal handler (log rotation on SIGHUP) whatever it interrupts: the switch is made at once when
 * it needs neither memory nor a lock that is held, else by the next call into the library; the
 * old file is written out at once (unless the handler interrupted stdio writing that very file)
 * and closed by the next call. The file's descriptor is 3 or above and close-on-exec. */
QUENZ_API void quenz_set_file(const char* path);

/* ---- Place in the job (read from the launcher's variables at load) ----------------------- */

/* This process's rank in the whole job (0 for a single process). */
QUENZ_API int quenz_dist_global_rank(void);
/* The number of processes in the job (1 for a single process). */
QUENZ_API int quenz_dist_global_size(void);
/* This process's rank on its node. */
QUENZ_API int quenz_dist_local_rank(void);
/* The number of the job's processes on this node. */
QUENZ_API int quenz_dist_local_size(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ---- Convenience macros ------------------------------------------------------------------
 * They fill in __FILE__ and __LINE__, and test the level (and the tag's level, QUENZ_LOG_TAGS)
 * first: when it is inactive, none of the format's arguments is evaluated. The level (a
 * quenz_level_t or a plain int) and the tag are evaluated once. They need variadic macros: C99
 * or C++11 and later (C89 has the functions only).
 *
 *   QUENZ_LOG_WARN("net", "slow peer %d", peer);
 *   QUENZ_FATAL("io", "cannot open %s", path);
 */
#if (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L) || \
    (defined(__cplusplus) && __cplusplus >= 201103L)
/* What every logging macro does: level and tag evaluated once, the test, then `due` (evaluated
 * only for an active message), then the call. Not for direct use. */
#define QUENZ_LOG_WHEN_(level, tag, due, ...)                               \
  do {                                                                      \
    const quenz_level_t quenz_level_ = (quenz_level_t)(level);              \
    const char* const quenz_tag_ = (tag);                                   \
    if (quenz_is_active_tag(quenz_level_, quenz_tag_) && (due))             \
      quenz_log(quenz_level_, quenz_tag_, __FILE__, __LINE__, __VA_ARGS__); \
  } while (0)

#define QUENZ_LOG(level, tag, ...) QUENZ_LOG_WHEN_(level, tag, 1, __VA_ARGS__)
#define QUENZ_LOG_ERROR(tag, ...) QUENZ_LOG(QUENZ_ERROR, tag, __VA_ARGS__)
#define QUENZ_LOG_INFO(tag, ...) QUENZ_LOG(QUENZ_INFO, tag, __VA_ARGS__)
#define QUENZ_LOG_WARN(tag, ...) QUENZ_LOG(QUENZ_WARN, tag, __VA_ARGS__)
#define QUENZ_LOG_DEBUG(tag, ...) QUENZ_LOG(QUENZ_DEBUG, tag, __VA_ARGS__)
#define QUENZ_LOG_TRACE(tag, ...) QUENZ_LOG(QUENZ_TRACE, tag, __VA_ARGS__)
/* Logs at ERROR, flushes and aborts (quenz_throw); its arguments are always evaluated. */
#define QUENZ_FATAL(tag, ...) quenz_throw((tag), __FILE__, __LINE__, __VA_ARGS__)

/* Inside a loop that runs on every rank and every step: log only some of the calls of one call
 * site. Each site keeps its own count (an atomic, shared by all threads); only calls whose
 * level is active count. The message is written as given, with nothing added: put a count in
 * it when the reader needs one. n and seconds are evaluated on every active call.
 *
 *   QUENZ_LOG_EVERY_N(QUENZ_INFO, 100, "train", "step %d loss %.3f", step, loss);
 *     the 1st, 101st, 201st... active call logs (every call when n is 1 or less)
 *   QUENZ_LOG_FIRST_N(QUENZ_WARN, 3, "io", "slow read of %s", path);
 *     the first n active calls log, then none
 *   QUENZ_LOG_EVERY_T(QUENZ_INFO, 2.5, "train", "step %d", step);
 *     the first active call logs, then the first one at least 2.5 s after the last that logged
 *     (by the monotonic clock; every call when seconds is 0 or less)
 *
 * The counts use the compiler's __atomic built-ins (GCC, Clang). */
#ifdef __cplusplus
extern "C" {
#endif
/* The clock behind QUENZ_LOG_EVERY_T: 1 when `seconds` have passed since the last call on
 * `last` that returned 1 (or none has), and then `last` takes the time; else 0. Of threads
 * that call at once, one gets 1. `last` starts at 0 and is touched by this function only. */
QUENZ_API int quenz_interval_elapsed(long long* last, double seconds);
#ifdef __cplusplus
} /* extern "C" */
#endif

/* The counts behind EVERY_N and FIRST_N: one per call site, shared by its threads. */
static inline int quenz_every_n_due_(unsigned long* count, /* NOLINT: the atomic writes it */
                                     long n) {
  const unsigned long seen = __atomic_fetch_add(count, 1UL, __ATOMIC_RELAXED);
  return n <= 1 || seen % (unsigned long)n == 0;
}
static inline int quenz_first_n_due_(unsigned long* count, /* NOLINT: the atomic writes it */
                                     long n) {
  /* Once n have logged, the count is only read: the site costs no contended write. */
  return n > 0 && __atomic_load_n(count, __ATOMIC_RELAXED) < (unsigned long)n &&
         __atomic_fetch_add(count, 1UL, __ATOMIC_RELAXED) < (unsigned long)n;
}

#define QUENZ_LOG_EVERY_N(level, n, tag, ...)                                                    \
  do {                                                                                           \
    static unsigned long quenz_site_count_ = 0;                                                  \
    QUENZ_LOG_WHEN_(level, tag, quenz_every_n_due_(&quenz_site_count_, (long)(n)), __VA_ARGS__); \
  } while (0)
#define QUENZ_LOG_FIRST_N(level, n, tag, ...)                                                    \
  do {                                                                                           \
    static unsigned long quenz_site_count_ = 0;                                                  \
    QUENZ_LOG_WHEN_(level, tag, quenz_first_n_due_(&quenz_site_count_, (long)(n)), __VA_ARGS__); \
  } while (0)
#define QUENZ_LOG_EVERY_T(level, seconds, tag, ...)                                           \
  do {                                                                                        \
    static long long quenz_site_last_ = 0;                                                    \
    QUENZ_LOG_WHEN_(level, tag, quenz_interval_elapsed(&quenz_site_last_, (double)(seconds)), \
                    __VA_ARGS__);                                                             \
  } while (0)
#endif

#endif /* QUENZ_QUENZ_H_ */
