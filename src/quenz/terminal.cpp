// The terminal stream: standard output (the default), standard error, or none (QUENZ_STREAM),
// in the coloured form when colour is on. A row of the sinks' table over the C library's own
// stream, so that the host's output through it keeps its order with quenz's.
//
// Invariants: its lock is the stream's own, taken once the process has had a second thread
// (the host may hold it around a logging call, so the fork handler takes it first and never
// across the fork); text that a handler could not write because this thread was half-way
// through a write to it follows that write.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>               // getenv
#include <strings.h>              // strcasecmp
#include <sys/single_threaded.h>  // __libc_single_threaded
#include <unistd.h>               // isatty

#include "quenz/internal.h"

namespace quenz {

namespace {

enum class TerminalStream : uint8_t { kStdout, kStderr, kNone, kPassed };
// Where the terminal sink writes; set by the start-up (QUENZ_STREAM).
std::atomic<TerminalStream> s_quenz_terminal{TerminalStream::kStdout};
// Under quenz-run: the real stream it passed, as the program's own are its capture.
FILE* s_quenz_passed_stream = nullptr;

StreamSink s_quenz_terminal_sink{terminal_row_index};

// Set by the fork handler between writing the stream out and the fork. The stream's lock
// cannot be held across a fork, so writers check this under it and wait for the fork to pass
// (on the gate, which the handler holds) before adding what the child would write again.
std::atomic<bool> s_quenz_forking{false};
pthread_mutex_t s_quenz_fork_gate = PTHREAD_MUTEX_INITIALIZER;

FILE* stream() {
  switch (s_quenz_terminal.load(std::memory_order_relaxed)) {
    case TerminalStream::kStderr:
      return stderr;
    case TerminalStream::kPassed:
      return s_quenz_passed_stream;
    default:
      return stdout;
  }
}

// Taking and letting go are marked: a handler that comes in between tells from the marks and
// the lock's owner whether this thread holds it, at a point where the buffer is consistent.
// In a process that has only ever had this thread no other can take the stream, and a handler
// on this one goes by the marks: the lock's atomic pair (a tenth of a line's time) is skipped
// there, as the C library skips it in its own character functions. Returns whether the lock
// was taken, for `unlock`: a thread started in between (by a handler) must not make it let go
// of a lock it never took.
[[gnu::always_inline]] inline bool lock(FILE* terminal) {
  claim_sink(terminal_row_index);
  const bool shared = __libc_single_threaded == 0;
  if (shared) {
    lock_stream(terminal);
    while (s_quenz_forking.load(std::memory_order_acquire)) {
      unlock_stream(terminal);
      pthread_mutex_lock(&s_quenz_fork_gate);
      pthread_mutex_unlock(&s_quenz_fork_gate);
      lock_stream(terminal);
    }
  }
  hold_sink(terminal_row_index);
  claim_sink(kNoSink);
  return shared;
}

// Writes what re-entrant calls deferred while this thread was writing the stream. A handler
// may add more meanwhile; it is taken on the next turn.
__attribute__((noinline)) void write_deferred(FILE* terminal, DeferredText& deferred,
                                              uint64_t now) {
  char bytes[DeferredText::kRoom];
  for (size_t size; (size = deferred.size.load(std::memory_order_acquire)) != 0;) {
    memcpy(bytes, deferred.bytes, size);
    if (!deferred.size.compare_exchange_strong(size, 0, std::memory_order_acq_rel)) continue;
    TextBuffer text(bytes, sizeof bytes);
    text.set_size(size);
    place(s_quenz_terminal_sink, terminal, stream_fd(terminal), text, now, true);
  }
}

[[gnu::always_inline]] inline void unlock(FILE* terminal, bool locked, uint64_t now) {
  // Cleared before the text is taken: what a handler defers after that is taken now or marked
  // again for the next call.
  if (s_quenz_thread.deferred) {
    s_quenz_thread.deferred = false;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (ThreadTexts* texts = s_quenz_thread_texts.load(std::memory_order_relaxed)) {
      write_deferred(terminal, texts->deferred, now);
    }
  }
  claim_sink(terminal_row_index);
  hold_sink(kNoSink);
  if (locked) unlock_stream(terminal);
  claim_sink(kNoSink);
}

// Defers `text` to be written by the interrupted call of this thread, after the message it is
// writing; false when there is no room for it.
bool defer(const TextBuffer& text) {
  ThreadTexts* texts = s_quenz_thread_texts.load(std::memory_order_relaxed);
  if (texts == nullptr) return false;
  DeferredText& deferred = texts->deferred;
  const size_t at = deferred.size.load(std::memory_order_relaxed);
  if (text.size() > DeferredText::kRoom - at) return false;
  memcpy(deferred.bytes + at, text.data(), text.size());
  deferred.size.store(at + text.size(), std::memory_order_release);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  s_quenz_thread.deferred = true;
  return true;
}

}  // namespace

bool terminal_is_a_tty() {
  return s_quenz_terminal.load(std::memory_order_relaxed) != TerminalStream::kNone &&
         isatty(fileno(stream())) != 0;
}

namespace terminal_row {

// Where it writes; any other value leaves it on standard output.
void start() {
  if (const char* name = getenv("QUENZ_STREAM")) {
    if (strcasecmp(name, "stderr") == 0) {
      s_quenz_terminal.store(TerminalStream::kStderr, std::memory_order_relaxed);
    } else if (strcasecmp(name, "none") == 0) {
      s_quenz_terminal.store(TerminalStream::kNone, std::memory_order_relaxed);
    }
  }
  const TerminalStream chosen = s_quenz_terminal.load(std::memory_order_relaxed);
  if (chosen == TerminalStream::kNone) return;
  bool lost = false;
  s_quenz_passed_stream = run_stream(chosen == TerminalStream::kStderr, lost);
  if (s_quenz_passed_stream != nullptr) {
    s_quenz_terminal.store(TerminalStream::kPassed, std::memory_order_relaxed);
  } else if (lost) {  // never into the capture, where the line would get a second header
    s_quenz_terminal.store(TerminalStream::kNone, std::memory_order_relaxed);
  }
}

bool takes(int32_t level) {
  return stdout_takes(level) &&
         s_quenz_terminal.load(std::memory_order_relaxed) != TerminalStream::kNone;
}

void do_pending_work() {}

// With no stream (QUENZ_STREAM=none) the host's standard output is the host's alone: nothing of
// it is written out or locked here.
bool in_use() { return s_quenz_terminal.load(std::memory_order_relaxed) != TerminalStream::kNone; }

unsigned wants(int32_t level, bool color) {
  if (s_quenz_terminal.load(std::memory_order_relaxed) == TerminalStream::kNone ||
      !stdout_takes(level)) {
    return 0;
  }
  return color ? kColoredForm : kPlainForm;
}

void place(const Message& message) {
  FILE* const terminal = stream();
  const TextBuffer& text = message.colored != nullptr ? *message.colored : *message.plain;
  const bool locked = lock(terminal);
  place(s_quenz_terminal_sink, terminal, stream_fd(terminal), text, message.layout->now,
        message.forced);
  unlock(terminal, locked, message.layout->now);
}

void flush() {
  if (!in_use()) return;
  FILE* const terminal = stream();
  const bool locked = lock(terminal);
  write_out(s_quenz_terminal_sink, terminal, stream_fd(terminal));
  s_quenz_terminal_sink.times.written_out();
  unlock(terminal, locked, now_ms());
}

// Its lock is recursive: held by this thread, it may be held around the interrupted call (a
// host's own) or by stdio in the middle of the host's own printf; only the end of the process
// justifies writing out a buffer that may be half-way through a change.
bool write_out_soon(bool fatal) {
  if (!in_use()) return true;
  FILE* const terminal = stream();
  const bool claiming = claiming_sink() == terminal_row_index;
  if (held_sink() == terminal_row_index || (claiming && stream_owned_here(terminal))) {
    // Consistent but for a write-out under way (append_whole).
    if (fatal || !s_quenz_thread.writing) {
      write_out(s_quenz_terminal_sink, terminal, stream_fd(terminal));
    }
    return true;
  }
  if (!claiming && stream_locked_here(terminal)) {  // the host's own printf, half-way
    if (fatal) write_out(s_quenz_terminal_sink, terminal, stream_fd(terminal));
    return true;
  }
  const Access lock =
      lock_soon([](void* f) { return try_lock_stream(static_cast<FILE*>(f)); }, terminal);
  if (lock == Access::kNone) return false;
  write_out(s_quenz_terminal_sink, terminal, stream_fd(terminal));
  s_quenz_terminal_sink.times.written_out();
  if (lock == Access::kLocked) unlock_stream(terminal);
  return true;
}

// Unless the interrupted call of this thread is inside a write to the stream that a signal can
// split (more than PIPE_BUF bytes to a pipe, any to a terminal or socket): then the text follows
// that call's message. A fatal call cannot wait for that: it ends the interrupted message's line
// and writes its own.
void write_direct(const Message& message, bool fatal) {
  const TextBuffer& text = message.colored != nullptr ? *message.colored : *message.plain;
  const int fd = stream_fd(stream());
  const bool splittable = held_sink() == terminal_row_index && s_quenz_thread.writing &&
                          !write_stays_whole(fd, s_quenz_thread.writing_size);
  if (splittable) {
    // With no room to defer, the text goes to the files only.
    if (!fatal) {
      defer(text);
      return;
    }
    write_fully(fd, "\n", 1, false);
  }
  write_fully(fd, text.data(), text.size(), false);
}

// What a handler deferred while the stream was written out goes before the fork too, so that
// only the parent writes it.
void before_fork() {
  if (!in_use()) return;
  FILE* const terminal = stream();
  claim_sink(terminal_row_index);
  lock_stream(terminal);
  hold_sink(terminal_row_index);
  claim_sink(kNoSink);
  write_out(s_quenz_terminal_sink, terminal, stream_fd(terminal));
  if (ThreadTexts* texts = s_quenz_thread_texts.load(std::memory_order_relaxed)) {
    if (texts->deferred.size.load(std::memory_order_relaxed) != 0) {
      write_deferred(terminal, texts->deferred, now_ms());
    }
  }
  pthread_mutex_lock(&s_quenz_fork_gate);
  s_quenz_forking.store(true, std::memory_order_release);
  hold_sink(kNoSink);
  unlock_stream(terminal);
}

void after_fork(bool in_child) {
  if (!in_use()) return;
  // Anything deferred since is the parent's alone.
  if (ThreadTexts* texts = s_quenz_thread_texts.load(std::memory_order_relaxed)) {
    if (in_child) texts->deferred.size.store(0, std::memory_order_relaxed);
  }
  s_quenz_forking.store(false, std::memory_order_release);
  pthread_mutex_unlock(&s_quenz_fork_gate);
}

// Written out with the library's own writer, which waits out a non-blocking reader where the C
// library's exit would drop the tail.
void stop() {
  if (!in_use()) return;
  FILE* const terminal = stream();
  const bool locked = lock(terminal);
  write_out(s_quenz_terminal_sink, terminal, stream_fd(terminal));
  unlock(terminal, locked, now_ms());
}

// Standard output is the host's as well, and may be a pipe nobody reads: not held.
bool hold_for_exit() { return true; }

}  // namespace terminal_row

}  // namespace quenz
