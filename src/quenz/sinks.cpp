// What the sinks share, and the walk over their table: one write-out to a descriptor (short
// writes continued, EINTR retried, EAGAIN waited out), one whole-message placement in a stdio
// stream, the fork handlers and the start and stop of every sink.
//
// Invariants: every message reaches each sink whole, in table order; no lock is waited for while
// another is held except in table order (then the thread list's); a sink's write-out says,
// while it writes, which sink this thread is inside, so that a handler knows what it may touch.
#include <limits.h>  // PIPE_BUF
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio_ext.h>            // __fpending, __flbf, __fpurge
#include <sys/single_threaded.h>  // __libc_single_threaded
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "quenz/internal.h"

namespace quenz {

// ==== Writing to a descriptor ==================================================================

std::atomic<uint64_t> s_quenz_write_deadline{0};
std::atomic<uint64_t> s_quenz_stuck_since{0};

namespace {

// Under a deadline: whether `fd` (a descriptor that may wait: write_pieces leaves regular files
// out) takes a write of up to PIPE_BUF bytes before the deadline passes.
bool writable_in_time(int fd, uint64_t deadline) {
  for (;;) {
    const uint64_t now = monotonic_ms();
    if (now >= deadline) return false;
    pollfd ready{fd, POLLOUT, 0};
    const int got = poll(&ready, 1, static_cast<int>(deadline - now));
    if (got > 0) return (ready.revents & POLLOUT) != 0 || (ready.revents & POLLERR) != 0;
    if (got == 0 || errno != EINTR) return got != 0;
  }
}

// Under a write deadline, how much of `piece` one write to a descriptor that may wait takes: at
// most PIPE_BUF bytes, which a pipe takes whole, ending after the last line feed among them, so
// that a write the deadline stops after holds whole messages only (a longer line goes out in
// parts, as it must).
size_t whole_lines_within_pipe_buf(const iovec& piece) {
  const size_t most = std::min<size_t>(piece.iov_len, PIPE_BUF);
  if (most == piece.iov_len) return most;
  const auto* bytes = static_cast<const char*>(piece.iov_base);
  const auto* feed = static_cast<const char*>(memrchr(bytes, '\n', most));
  return feed != nullptr ? static_cast<size_t>(feed - bytes) + 1 : most;
}

// write_fully for pieces of a message, one write(2) or writev(2) at a time; the last byte that
// went out, when a write stops short, goes to `last_written`. Under a write deadline (a process
// that is ending) a descriptor that may wait (a pipe, a terminal, a socket) is written whole
// lines of no more than PIPE_BUF bytes at a time, each once it takes them, until the deadline
// passes; a regular file, which never waits long, is written as without one, so that a file
// other processes append to gets whole messages in each write.
size_t write_pieces(int fd, iovec* pieces, int count, bool no_sigpipe, char* last_written) {
  sigset_t pipe_signal;
  sigset_t saved_mask;
  bool was_pending = false;
  if (no_sigpipe) {
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &saved_mask);
    sigset_t pending;
    sigpending(&pending);
    was_pending = sigismember(&pending, SIGPIPE) == 1;
  }
  size_t written = 0;
  int error = 0;
  int8_t regular = -1;  // asked once, under a deadline
  while (count > 0) {
    uint64_t deadline = s_quenz_write_deadline.load(std::memory_order_relaxed);
    if (deadline != 0 && regular < 0) {
      struct stat status {};
      regular = static_cast<int8_t>(fstat(fd, &status) == 0 && S_ISREG(status.st_mode) ? 1 : 0);
    }
    if (regular == 1) deadline = 0;
    if (deadline != 0) s_quenz_stuck_since.store(monotonic_ms(), std::memory_order_relaxed);
    if (deadline != 0 && !writable_in_time(fd, deadline)) {
      s_quenz_stuck_since.store(0, std::memory_order_relaxed);
      error = ETIMEDOUT;
      break;
    }
    const ssize_t step = deadline != 0 ? write(fd, pieces->iov_base,
                                               whole_lines_within_pipe_buf(*pieces))
                         : count == 1 ? write(fd, pieces->iov_base, pieces->iov_len)
                                      : writev(fd, pieces, count);
    if (deadline != 0) s_quenz_stuck_since.store(0, std::memory_order_relaxed);
    if (step > 0) {
      written += static_cast<size_t>(step);
      // Past what went out: whole pieces, then part of one.
      auto left = static_cast<size_t>(step);
      while (count > 0 && left >= pieces->iov_len) {
        left -= pieces->iov_len;
        if (left == 0 && pieces->iov_len != 0 && last_written != nullptr) {
          *last_written = static_cast<const char*>(pieces->iov_base)[pieces->iov_len - 1];
        }
        ++pieces;
        --count;
      }
      if (count > 0) {
        if (left != 0 && last_written != nullptr) {
          *last_written = static_cast<const char*>(pieces->iov_base)[left - 1];
        }
        pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
        pieces->iov_len -= left;
      }
    } else if (step < 0 && errno == EINTR) {
      continue;
    } else if (step < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor its owner made non-blocking (a shared pipe): wait until it takes more
      // (under a deadline, at the top of the loop).
      if (deadline == 0) {
        pollfd ready{fd, POLLOUT, 0};
        poll(&ready, 1, -1);
      }
    } else {
      error = step < 0 ? errno : EIO;
      break;
    }
    while (count > 0 && pieces->iov_len == 0) ++pieces, --count;
  }
  if (no_sigpipe) {
    if (error == EPIPE && !was_pending) {
      const timespec none{0, 0};
      sigtimedwait(&pipe_signal, nullptr, &none);  // the SIGPIPE this write raised
    }
    pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  }
  errno = error;
  return written;
}

// Writes pieces out to the sink's descriptor. The thread's state says, meanwhile, that it is
// inside a write: a handler that interrupts it knows the write may be under way.
void write_to_sink(StreamSink& sink, int fd, iovec* pieces, int count) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += pieces[i].iov_len;
  if (total == 0 || sink.reader_gone.load(std::memory_order_relaxed)) return;
  const bool was_writing = s_quenz_thread.writing;  // inside a write-out already
  s_quenz_thread.writing_size = total;
  s_quenz_thread.writing = true;
  size_t written = 0;
  if (!sink.cut.load(std::memory_order_relaxed) || write_fully(fd, "\n", 1, sink.is_pipe) == 1) {
    char last = '\n';
    written = write_pieces(fd, pieces, count, sink.is_pipe, &last);
    sink.cut.store(written < total && last != '\n', std::memory_order_relaxed);
  }
  if (written < total && errno == EPIPE && sink.is_pipe) {
    sink.reader_gone.store(true, std::memory_order_relaxed);
  }
  s_quenz_thread.writing = was_writing;
}

// A message that refers to long runs of the caller's bytes, in one write.
void write_to_sink(StreamSink& sink, int fd, const TextBuffer& text) {
  iovec pieces[2 * TextBuffer::kReferences + 1];
  int count = 0;
  text.for_each_piece([&](const char* bytes, size_t size) {
    pieces[count++] = {const_cast<char*>(bytes), size};
  });
  write_to_sink(sink, fd, pieces, count);
}

}  // namespace

void write_to_sink(StreamSink& sink, int fd, const char* bytes, size_t count) {
  iovec piece{const_cast<char*>(bytes), count};
  write_to_sink(sink, fd, &piece, 1);
}

size_t write_fully(int fd, const char* bytes, size_t count, bool no_sigpipe) {
  iovec piece{const_cast<char*>(bytes), count};
  return count == 0 ? 0 : write_pieces(fd, &piece, 1, no_sigpipe, nullptr);
}

bool StreamSink::is_regular(int fd) const {
  if (regular >= 0) return regular != 0;
  struct stat status {};
  return fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

bool write_stays_whole(int fd, size_t size) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return false;
  return S_ISREG(status.st_mode) || (S_ISFIFO(status.st_mode) && size <= PIPE_BUF);
}

void hold_sink(int row) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  s_quenz_thread.held = static_cast<uint8_t>(row + 1);
  s_quenz_thread.writing = false;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// ==== A stdio stream ===========================================================================

// From reading what is pending to emptying the buffer the thread is marked as writing: a handler
// that interrupts it leaves the buffer to it (the write under way finishes when the handler
// returns) unless the process ends next. To a regular file, where a write never waits long,
// no signal comes in between at all: a handler that logs an ERROR and ends the process then
// finds every earlier message written or in the buffer, never half-way. To a pipe or a terminal,
// which may wait for a reader, signals stay open, so that one can still end a stuck process.
void write_out(StreamSink& sink, FILE* stream, int fd) {
  if (stream->_mode > 0) {  // wide-oriented by the host: stdio's own write-out
    fflush_unlocked(stream);
    return;
  }
  const size_t pending = __fpending(stream);
  if (pending == 0) return;
  sigset_t saved;
  const bool quick = sink.is_regular(fd);
  if (quick) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
  }
  const bool was_writing = s_quenz_thread.writing;
  s_quenz_thread.writing = true;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const size_t now_pending = __fpending(stream);  // a handler may have written some out
  s_quenz_thread.writing_size = now_pending;
  write_to_sink(sink, fd, stream->_IO_write_base, now_pending);
  __fpurge(stream);
  // The position stdio knows (after a host's fseek) is out of date: the next ftell asks the
  // descriptor.
  if (stream->_offset != -1) stream->_offset = -1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  s_quenz_thread.writing = was_writing;
  if (quick) pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

namespace {

// stdio's marks of a stream whose buffer is set up for output, and of a line-buffered one.
constexpr int kCurrentlyPutting = 0x0800;
constexpr int kLineBuffered = 0x0200;

// Replaces *slot with `desired` if it still holds `expected`, in one instruction: only this
// thread and its signal handlers touch the slot (under the stream's lock), and a signal comes
// between instructions, so the bus lock of an atomic compare-and-swap is not needed.
bool swap_if_unchanged(char** slot, char*& expected,
                       char* desired) {  // NOLINT(readability-non-const-parameter): stored
#if defined(__x86_64__)
  char* seen = expected;
  __asm__ volatile("cmpxchgq %2, %1" : "+a"(seen), "+m"(*slot) : "r"(desired) : "memory", "cc");
  const bool swapped = seen == expected;
  expected = seen;
  return swapped;
#else
  return __atomic_compare_exchange_n(slot, &expected, desired, false, __ATOMIC_RELAXED,
                                     __ATOMIC_RELAXED);
#endif
}

// Appends a message that fits to the stream's buffer. A handler on this thread may write the
// buffer out and empty it at any moment meanwhile (an ERROR it logs promises the messages
// before it are written): the end of the buffer moves in one compare-and-swap, and bytes
// copied to where the end was before such a write-out are moved to where it is now.
void append_whole(FILE* stream, const char* bytes, size_t size) {
  if ((stream->_flags & kCurrentlyPutting) == 0) {
    fwrite_unlocked(bytes, 1, size, stream);  // stdio sets the buffer up for output
    return;
  }
  char* at = stream->_IO_write_ptr;
  memcpy(at, bytes, size);
  for (;;) {
    char* expected = at;
    if (swap_if_unchanged(&stream->_IO_write_ptr, expected, at + size)) return;
    memmove(expected, at, size);  // emptied by a handler: the bytes go to the new end
    at = expected;
  }
}

}  // namespace

// A stream that stdio writes out at every line feed (a terminal) or at once gets a message
// straight away. So stdio never writes part of a message, and the host's own output through
// the stream keeps its order with quenz's.
void place(StreamSink& sink, FILE* stream, int fd, const TextBuffer& text, uint64_t now,
           bool forced) {
  if (text.empty()) return;
  constexpr int kUnbuffered = 0x0002;  // stdio's mark of an unbuffered stream (stderr)
  if (stream->_IO_buf_base == nullptr && (stream->_flags & kUnbuffered) == 0) {
    // No buffer yet: have stdio make it now (and decide whether it is line-buffered) rather
    // than inside a write of its own. An unbuffered stream would write the byte at once; it
    // has no buffer to make, and each message goes straight out.
    fputc_unlocked('\0', stream);
    __fpurge(stream);
  }
  // What __fbufsize and __fpending say of a byte-oriented stream, read at once.
  const auto capacity = static_cast<size_t>(stream->_IO_buf_end - stream->_IO_buf_base);
  const auto pending = static_cast<size_t>(stream->_IO_write_ptr - stream->_IO_write_base);
  const size_t size = text.total_size();
  const bool line_buffered = (stream->_flags & kLineBuffered) != 0;  // what __flbf says
  if (capacity <= 1 || stream->_mode > 0 || line_buffered || text.references() != 0) {
    write_out(sink, stream, fd);
    write_to_sink(sink, fd, text);
    sink.times.write_out_due(now, true);
    return;
  }
  if (size > capacity - pending) {
    write_out(sink, stream, fd);
    if (size > capacity) {
      write_to_sink(sink, fd, text.data(), size);
      sink.times.write_out_due(now, true);
      return;
    }
  }
  append_whole(stream, text.data(), size);  // fits: a copy, never a write
  if (sink.times.write_out_due(now, forced)) write_out(sink, stream, fd);
}

namespace {
struct StdioLock {  // the C library's recursive stream lock
  int lock;
  int count;
  void* owner;
};
}  // namespace

// A lock taken but not yet marked with its owner (or let go but not yet unmarked) counts when
// this thread was taking or letting go of that very stream's lock: the signal may have come
// between the two. Another thread may be between the same two instructions, running, or stopped
// there while this one waited for another stream: its lock is not this thread's.
bool stream_locked_here(FILE* stream) {
  const auto* lock = static_cast<const StdioLock*>(static_cast<void*>(stream->_lock));
  if (lock == nullptr || lock->lock == 0) return false;
  const void* owner = lock->owner;
  if (reinterpret_cast<uintptr_t>(owner) == static_cast<uintptr_t>(pthread_self())) return true;
  return owner == nullptr && s_quenz_thread.claiming_stream == stream &&
         stays_unowned(lock->lock, lock->owner);
}

#if defined(__SANITIZE_THREAD__)
#define QUENZ_THREAD_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUENZ_THREAD_CHECKED 1
#endif
#endif
#ifdef QUENZ_THREAD_CHECKED
extern "C" void __tsan_acquire(void* address);  // NOLINT(bugprone-reserved-identifier)
extern "C" void __tsan_release(void* address);  // NOLINT(bugprone-reserved-identifier)
#else
inline void __tsan_acquire(void* /*address*/) {}  // NOLINT(bugprone-reserved-identifier)
inline void __tsan_release(void* /*address*/) {}  // NOLINT(bugprone-reserved-identifier)
#endif

namespace {
// Marks the taking or letting go of a stream's lock (null: done), as a handler on this thread
// sees it.
void claim_stream(const FILE* stream) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  s_quenz_thread.claiming_stream = stream;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}
}  // namespace

void lock_stream(FILE* stream) {
  claim_stream(stream);
  flockfile(stream);
  claim_stream(nullptr);
  __tsan_acquire(stream);
}

bool try_lock_stream(FILE* stream) {
  claim_stream(stream);
  const bool taken = ftrylockfile(stream) == 0;
  claim_stream(nullptr);
  if (!taken) return false;
  __tsan_acquire(stream);
  return true;
}

void unlock_stream(FILE* stream) {
  __tsan_release(stream);
  claim_stream(stream);
  funlockfile(stream);
  claim_stream(nullptr);
}

bool stream_owned_here(FILE* stream) {
  const auto* lock = static_cast<const StdioLock*>(static_cast<void*>(stream->_lock));
  return lock != nullptr && lock->count > 0 &&
         reinterpret_cast<uintptr_t>(lock->owner) == static_cast<uintptr_t>(pthread_self());
}

bool lock_stream_alone(FILE* stream) {
  if (!try_lock_stream(stream)) return false;
  const auto* lock = static_cast<const StdioLock*>(static_cast<void*>(stream->_lock));
  if (lock != nullptr && lock->count > 1) {  // this thread held it already
    unlock_stream(stream);
    return false;
  }
  return true;
}

Access lock_soon(bool (*try_lock)(void*), void* lock) {
  if (try_lock(lock)) return Access::kLocked;
  if (__libc_single_threaded != 0) return Access::kHeldHere;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const timespec pause{0, 200L * 1000};
    nanosleep(&pause, nullptr);
    if (try_lock(lock)) return Access::kLocked;
  }
  return Access::kNone;
}

// ==== The walk =================================================================================

void write_message(const Message& message, const unsigned* wanted) {
  for_each_row([&](int row, const SinkRow& sink) {
    if (wanted[row] != 0) sink.place(message);
  });
}

void flush_sinks() {
  for (const SinkRow& sink : kSinks) sink.flush();
}

unsigned write_out_without_waiting(bool fatal, unsigned rows) {
  unsigned skipped = 0;
  for (int row = 0; row < kSinkCount; ++row) {
    if ((rows & 1u << row) != 0 && !kSinks[row].write_out_soon(fatal)) skipped |= 1u << row;
  }
  return skipped;
}

unsigned write_out_held_sinks() {
  unsigned rows = 0;
  for (const int row : {held_sink(), claiming_sink()}) {
    if (row >= 0 && row < kSinkCount) rows |= 1u << row;
  }
  if (rows != 0) write_out_without_waiting(true, rows);
  return rows;
}

namespace {

// A log call from another fork handler on this thread takes the re-entrant path. The terminal
// goes first: its lock is let go before a file's is taken, so the handler never waits for it
// while holding a lock that a host thread holding it around a logging call waits for.
void before_fork() {
  enter_library();
  for (int row = kSinkCount - 1; row >= 0; --row) kSinks[row].before_fork();
  threads_before_fork();
}

void after_fork(bool in_child) {
  if (in_child) {
    threads_after_fork_in_child();
  } else {
    threads_after_fork_in_parent();
  }
  for (const SinkRow& sink : kSinks) sink.after_fork(in_child);
  hold_sink(kNoSink);
  leave_library();
}

void after_fork_in_parent() { after_fork(false); }
void after_fork_in_child() { after_fork(true); }

}  // namespace

void start_sinks() {
  start_threads();
  pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
  for (const SinkRow& sink : kSinks) sink.start();
  // What starting asked for (the files opened) is made here, where nothing can be interrupted.
  for (const SinkRow& sink : kSinks) sink.do_pending_work();
}

// Every sink is written out and closed; every thread's buffers are freed (a thread that logs
// afterwards, from a late exit handler, makes new ones).
void stop_sinks() {
  enter_library();
  for (const SinkRow& sink : kSinks) sink.stop();
  leave_library();
  free_all_thread_texts();
}

}  // namespace quenz
