// The sinks: the one interface every sink implements, the table the logging call walks, and the
// machinery the sinks share (sinks.cpp): a descriptor's write-out, whole-message placement in a
// stdio stream, and the rule for when a sink is written out.
//
// A sink is one file and one row: a line of the table below (QUENZ_SINKS) and its own file, which
// defines the row's functions; nothing else names it.
#ifndef QUENZ_SINK_H_
#define QUENZ_SINK_H_

#include <stdint.h>
#include <stdio.h>    // FILE
#include <sys/uio.h>  // iovec
#include <time.h>     // nanosleep

#include <atomic>
#include <utility>  // integer_sequence

#include "quenz/text_buffer.h"

namespace quenz {

struct HeaderLayout;

// The forms of a message a sink may ask for.
inline constexpr unsigned kColoredForm = 1;  // header and lines with their colour codes
inline constexpr unsigned kPlainForm = 2;    // the same bytes less every colour sequence
inline constexpr unsigned kBareForm = 4;     // no header, no colour: the lines joined by '\n'

// One message as its sinks get it: what the caller passed, and the forms the sinks asked for.
struct Message {
  int32_t level;
  const char* tag;   // whole, as the caller passed it ("" for none)
  const char* file;  // as the caller passed it ("" for none)
  int line;
  const HeaderLayout* layout;
  const TextBuffer* colored;
  const TextBuffer* plain;
  const TextBuffer* bare;
  TextBuffer* encoded;  // room for a sink's own encoding of the message
  bool forced;          // written out before the call returns (an ERROR)
  // A JSON object's text (checked) that the JSON file writes as "fields" (quenz_log_fields).
  const char* fields = nullptr;
  size_t fields_size = 0;
};

struct SinkRow {
  // How the crash report names it ("the log file").
  const char* name;
  // A record on disk: a dying process writes the files out before the terminal, so that a
  // terminal that takes nothing costs them nothing.
  bool is_file;
  // At load: reads its variable from the environment and opens (it may allocate).
  void (*start)();
  // Whether it takes messages of `level` now at all; asked before a message is made.
  bool (*takes)(int32_t level);
  // The forms it takes a message of `level` in now (none: it takes no message of that level).
  unsigned (*wants)(int32_t level, bool color);
  // Hands it one whole message. The thread holds no sink.
  void (*place)(const Message& message);
  // Writes out what it holds. The thread holds no sink.
  void (*flush)();
  // From a handler or a fatal call: writes out what it holds, waiting for its lock for a short
  // while at most; false when that was not long enough. A buffer that this thread is in the
  // middle of filling or writing is written out only when `fatal` (the process ends next: a line
  // twice is better than a line lost); otherwise the interrupted call writes it.
  bool (*write_out_soon)(bool fatal);
  // The re-entrant path: the message (in the one form it wants) written straight to the
  // descriptor, with no lock and no allocation.
  void (*write_direct)(const Message& message, bool fatal);
  // An ordinary call's part of what a handler could not finish (a file switch), made before
  // anything else.
  void (*do_pending_work)();
  // A child must not inherit buffered messages that the parent writes as well: before the fork
  // the sink is written out and its lock held (or, for a stream whose lock cannot be held across
  // a fork, writers kept out) until after it.
  void (*before_fork)();
  void (*after_fork)(bool in_child);
  // At unload: written out and closed.
  void (*stop)();
  // The process is about to die of a signal: written out once more with the sink's lock taken
  // and kept, within the write deadline, so that no other thread starts a write that the end
  // would cut short (the kernel stops a dying process's write to a file at a page). False when
  // the lock could not be had in time.
  bool (*hold_for_exit)();
};

// The table, a line a sink, in the order the rows are walked: the log file first (the record
// that survives whatever happens to the terminal), then the JSON file, then the terminal stream.
// Locks are only ever taken in that order. Each line names the row's namespace, which its own
// file (log_file.cpp, json_file.cpp, terminal.cpp) fills with the functions of a row.
#define QUENZ_SINKS(ROW)                    \
  ROW(log_file_row, "the log file", true)   \
  ROW(json_file_row, "the JSON file", true) \
  ROW(terminal_row, "standard output", false)

#define QUENZ_SINK_ROW_FUNCTIONS(row, name, is_file)     \
  namespace row {                                        \
  void start();                                          \
  bool takes(int32_t level);                             \
  unsigned wants(int32_t level, bool color);             \
  void place(const Message& message);                    \
  void flush();                                          \
  bool write_out_soon(bool fatal);                       \
  void write_direct(const Message& message, bool fatal); \
  void do_pending_work();                                \
  void before_fork();                                    \
  void after_fork(bool in_child);                        \
  void stop();                                           \
  bool hold_for_exit();                                  \
  }
QUENZ_SINKS(QUENZ_SINK_ROW_FUNCTIONS)
#undef QUENZ_SINK_ROW_FUNCTIONS

// Each row's place in the table: log_file_row_index and so on.
#define QUENZ_SINK_ROW_INDEX(row, name, is_file) row##_index,
enum : int { QUENZ_SINKS(QUENZ_SINK_ROW_INDEX) kSinkCount };
#undef QUENZ_SINK_ROW_INDEX

// A set of rows, a bit each (1u << row).
inline constexpr unsigned kAllRows = (1u << kSinkCount) - 1;

// Known when compiling: a walk written out row by row (for_each_row) calls each row's
// functions directly, and a small one (takes, wants) inline, as a loop through pointers could
// not.
#define QUENZ_SINK_ROW(row, name, is_file) \
  SinkRow{name,                            \
          is_file,                         \
          row::start,                      \
          row::takes,                      \
          row::wants,                      \
          row::place,                      \
          row::flush,                      \
          row::write_out_soon,             \
          row::write_direct,               \
          row::do_pending_work,            \
          row::before_fork,                \
          row::after_fork,                 \
          row::stop,                       \
          row::hold_for_exit},
inline constexpr SinkRow kSinks[kSinkCount] = {QUENZ_SINKS(QUENZ_SINK_ROW)};
#undef QUENZ_SINK_ROW

// Calls `visit(row, sink)` for every row in table order, written out at compile time.
template <typename Visit, int... kRows>
[[gnu::always_inline]] inline void for_each_row(Visit&& visit,
                                                std::integer_sequence<int, kRows...> /*rows*/) {
  (visit(kRows, kSinks[kRows]), ...);
}
template <typename Visit>
[[gnu::always_inline]] inline void for_each_row(Visit&& visit) {
  for_each_row(visit, std::make_integer_sequence<int, kSinkCount>{});
}

// Whether any sink takes a message of `level`; when none does it costs no formatting.
[[gnu::always_inline]] inline bool any_sink_takes(int32_t level) {
  bool taken = false;
  for_each_row([&](int /*row*/, const SinkRow& sink) { taken = taken || sink.takes(level); });
  return taken;
}

// ==== What the rows share (sinks.cpp) ==========================================================

// A message that finds its sink idle (nothing handed to it for kIdleMs) goes out at once, so
// sparse logging is live; during a burst messages stay batched, and what has been held for
// kIdleMs goes out with the next message. There is no timer: the tail of a burst waits for the
// next call, quenz_flush, fflush(NULL) or exit. The clock is the header's own read; a clock set
// back counts as idle, so it never holds a message back for long.
inline constexpr uint64_t kIdleMs = 100;

struct SinkTimes {
  // Atomic only because the terminal's are guarded by its stdio lock, which thread checkers do
  // not see; every access is under one lock or the other.
  std::atomic<uint64_t> last_handed{0};  // long ago: the first message goes out at once
  std::atomic<uint64_t> held_since{0};   // when the oldest message held back came; 0: none

  // Records a message handed to the sink at `now`; true when the sink is to be written out.
  bool write_out_due(uint64_t now, bool forced) {
    const uint64_t last = last_handed.load(std::memory_order_relaxed);
    const uint64_t held = held_since.load(std::memory_order_relaxed);
    last_handed.store(now, std::memory_order_relaxed);
    const bool idle = now < last || now - last >= kIdleMs;
    if (forced || idle || (held != 0 && (now < held || now - held >= kIdleMs))) {
      held_since.store(0, std::memory_order_relaxed);
      return true;
    }
    if (held == 0) held_since.store(now, std::memory_order_relaxed);
    return false;
  }
  void written_out() { held_since.store(0, std::memory_order_relaxed); }
};

// A descriptor that a sink writes whole messages to, through a stdio stream's buffer.
struct StreamSink {
  explicit StreamSink(int table_row) : row(table_row) {}
  const int row;
  bool is_pipe = false;  // a FIFO or socket: a reader that goes closes it
  // The last write stopped mid-line: the next starts with a line feed. Atomic only because the
  // terminal's is guarded by its stdio lock, which thread checkers do not see.
  std::atomic<bool> cut{false};
  std::atomic<bool> reader_gone{false};
  // A regular file: known once for a file the library opened; asked each time of the terminal
  // stream, whose descriptor the host may replace.
  int8_t regular = -1;  // -1: ask
  [[nodiscard]] bool is_regular(int fd) const;
  SinkTimes times;
};

// Hands one whole message to a sink's stream: appended to the stream's buffer when it fits
// there whole, after a write-out when it fits only in an empty buffer, or written on its own
// when larger than the buffer. The caller holds the stream's lock.
void place(StreamSink& sink, FILE* stream, int fd, const TextBuffer& text, uint64_t now,
           bool forced);
// Writes out what a stream's buffer holds, with the sink's own write, and empties the buffer.
// The caller holds the stream's lock.
void write_out(StreamSink& sink, FILE* stream, int fd);

// The stream's descriptor, read off the stream as fileno does (-1 for a stream that is not
// over a file, such as a host's memory stream), without the call on every message.
inline int stream_fd(const FILE* stream) {
  constexpr int kOverAFile = 0x2000;  // stdio's mark of a stream over a descriptor
  return (stream->_flags & kOverAFile) != 0 && stream->_fileno >= 0 ? stream->_fileno : -1;
}

// Writes bytes to the sink's descriptor whole (a cut write's next starts on a new line).
void write_to_sink(StreamSink& sink, int fd, const char* bytes, size_t count);

// Marks this thread as holding the sink at `row` (or none, kNoSink) for the re-entrant path.
void hold_sink(int row);

// write(2)s all of `bytes`: short writes continued, EINTR retried, EAGAIN waited out. With
// `no_sigpipe` (a file that is a pipe or socket) a reader that has gone gives EPIPE instead of
// SIGPIPE: a log file is not a reason to die.
size_t write_fully(int fd, const char* bytes, size_t count, bool no_sigpipe);
// When not 0, the CLOCK_MONOTONIC millisecond past which no write waits any longer: set by a
// handler of a signal that ends the process, so that a reader that takes nothing (a full pipe)
// cannot keep the process from ending.
extern std::atomic<uint64_t> s_quenz_write_deadline;
// When not 0, the CLOCK_MONOTONIC millisecond since which a write under that deadline has waited
// for its descriptor to take bytes (a pipe nobody reads): what makes a second termination signal
// end the process at once.
extern std::atomic<uint64_t> s_quenz_stuck_since;

// Whether a write of `size` bytes to a descriptor lands whole whatever signal comes: one to a
// regular file is not interrupted part-way, and one of up to PIPE_BUF bytes to a pipe is atomic.
bool write_stays_whole(int fd, size_t size);

// Whether this thread holds a stream's lock: then it is inside stdio on that stream (code that a
// signal interrupted), and the stream's buffer may not be consistent.
bool stream_locked_here(FILE* stream);

// Whether a lock stays set with no owner: this thread, stopped between the lock's two changes,
// leaves it so for good, while another thread taking or letting go of it at the same time passes
// between them within instructions. Looked at for about a millisecond.
template <typename Owner>
bool stays_unowned(const volatile int& lock, const volatile Owner& owner) {
  for (int look = 0; look < 100; ++look) {
    if (lock == 0 || owner != Owner{}) return false;
    const timespec pause{0, 10L * 1000};
    nanosleep(&pause, nullptr);
  }
  return true;
}

// A stream's own lock, as a thread checker sees it too: the library fills stdio's buffers itself,
// under that lock, which the checkers do not know to be one.
void lock_stream(FILE* stream);
bool try_lock_stream(FILE* stream);
void unlock_stream(FILE* stream);

// Whether this thread holds a stream's lock, read strictly off its owner.
bool stream_owned_here(FILE* stream);

// Takes a stream's lock if no thread holds it, this one included; false when one does.
bool lock_stream_alone(FILE* stream);

// Whether a lock can be had without waiting long. A lock another thread holds is usually let go
// within microseconds; one that is not (a writer blocked on a full pipe) is given up after about
// 20 ms. In a process that never had a second thread a busy lock is this thread's own, taken or
// let go half-way when the signal came: the sink is consistent, and used as it is.
enum class Access : uint8_t { kLocked, kHeldHere, kNone };
Access lock_soon(bool (*try_lock)(void*), void* lock);

// ==== The walk over the table ==================================================================

// Hands one message to every sink that asked for it, each whole.
void write_message(const Message& message, const unsigned* wanted);

// Writes out every sink. The caller is not inside the library already.
void flush_sinks();

// For the re-entrant path, which takes no lock and never waits: each sink that another thread
// holds is tried again for a short while; one that this thread holds is written out directly
// when `fatal`. Returns the rows that could not be, as bits (1 << row).
unsigned write_out_without_waiting(bool fatal, unsigned rows = kAllRows);
// Writes out the sink this thread holds or is taking, interrupted in a call, as a process ends:
// no other thread can. Returns their rows, as bits.
unsigned write_out_held_sinks();

void start_sinks();
void stop_sinks();

}  // namespace quenz

#endif  // QUENZ_SINK_H_
