// Sinks: the log file and standard output. One whole-message placement serves both streams,
// one write-out (short writes continued, EINTR retried, EAGAIN waited out) and one rule for when
// a sink is written out. Also the flush, the fork handlers, and each thread's buffers from its
// first message to its exit or the library's unload.
//
// Invariants: every message reaches each sink whole, the log file first (the record that
// survives whatever happens to standard output); no lock is waited for while another is held
// except in one order (standard output's, then the log file's, then the thread list's); a log
// file is closed only when no writer, locked or not, can still use its descriptor; the path and
// the open file change together.
#include <fcntl.h>
#include <limits.h>  // PIPE_BUF
#include <linux/membarrier.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdio_ext.h>            // __fpending, __fbufsize, __flbf, __fpurge
#include <sys/single_threaded.h>  // __libc_single_threaded
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>  // writev
#include <time.h>
#include <unistd.h>

#include <charconv>  // std::to_chars
#include <new>       // std::nothrow

#include "quenz/internal.h"

namespace quenz {

__thread ThreadState s_quenz_thread __attribute__((tls_model("initial-exec")));
__thread std::atomic<ThreadTexts*> s_quenz_thread_texts __attribute__((tls_model("initial-exec")));
std::atomic<bool> s_quenz_switch_deferred{false};
std::atomic<LogFile*> s_quenz_file_handle{nullptr};

// ==== Writing to a descriptor ==================================================================

namespace {

// write_fully for pieces of a message, one write(2) or writev(2) at a time; the last byte that
// went out, when a write stops short, goes to `last_written`.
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
  while (count > 0) {
    const ssize_t step =
        count == 1 ? write(fd, pieces->iov_base, pieces->iov_len) : writev(fd, pieces, count);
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
      // A descriptor its owner made non-blocking (a shared pipe): wait until it takes more.
      pollfd ready{fd, POLLOUT, 0};
      poll(&ready, 1, -1);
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

}  // namespace

size_t write_fully(int fd, const char* bytes, size_t count, bool no_sigpipe) {
  iovec piece{const_cast<char*>(bytes), count};
  return count == 0 ? 0 : write_pieces(fd, &piece, 1, no_sigpipe, nullptr);
}

namespace {

// ==== A sink ===================================================================================

struct Sink {
  explicit Sink(bool to_stdout) : is_stdout(to_stdout) {}
  const bool is_stdout;
  bool is_pipe = false;  // a log file that is a FIFO or socket: a reader that goes closes it
  // The last write stopped mid-line: the next starts with a line feed. Atomic only because
  // standard output's is guarded by its stdio lock, which thread checkers do not see.
  std::atomic<bool> cut{false};
  std::atomic<bool> reader_gone{false};
  SinkTimes times;
};

// Writes pieces out to the sink's descriptor. The thread's phase says, meanwhile, that it is
// inside a write: a handler that interrupts it knows the write may be under way.
void write_to_sink(Sink& sink, int fd, iovec* pieces, int count) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += pieces[i].iov_len;
  if (total == 0 || sink.reader_gone.load(std::memory_order_relaxed)) return;
  const Phase held = s_quenz_thread.phase;
  s_quenz_thread.writing = total;
  s_quenz_thread.phase = sink.is_stdout ? Phase::kStdoutWriting : Phase::kFileWriting;
  size_t written = 0;
  if (!sink.cut.load(std::memory_order_relaxed) || write_fully(fd, "\n", 1, sink.is_pipe) == 1) {
    char last = '\n';
    written = write_pieces(fd, pieces, count, sink.is_pipe, &last);
    sink.cut.store(written < total && last != '\n', std::memory_order_relaxed);
  }
  if (written < total && errno == EPIPE && sink.is_pipe) {
    sink.reader_gone.store(true, std::memory_order_relaxed);
  }
  s_quenz_thread.phase = held;
}

void write_to_sink(Sink& sink, int fd, const char* bytes, size_t count) {
  iovec piece{const_cast<char*>(bytes), count};
  write_to_sink(sink, fd, &piece, 1);
}

// A message that refers to long runs of the caller's bytes, in one write.
void write_to_sink(Sink& sink, int fd, const TextBuffer& text) {
  iovec pieces[2 * TextBuffer::kReferences + 1];
  int count = 0;
  text.for_each_piece([&](const char* bytes, size_t size) {
    pieces[count++] = {const_cast<char*>(bytes), size};
  });
  write_to_sink(sink, fd, pieces, count);
}

// Writes out what a stream's buffer holds, with the sink's own write, and empties the buffer.
// The caller holds the stream's lock.
void write_out(Sink& sink, FILE* stream, int fd) {
  if (stream->_mode > 0) {  // wide-oriented by the host: stdio's own write-out
    fflush_unlocked(stream);
    return;
  }
  const size_t pending = __fpending(stream);
  if (pending == 0) return;
  write_to_sink(sink, fd, stream->_IO_write_base, pending);
  __fpurge(stream);
  // The position stdio knows (after a host's fseek) is out of date: the next ftell asks the
  // descriptor.
  if (stream->_offset != -1) stream->_offset = -1;
}

// Hands one whole message to a sink's stream. It is appended to the stream's buffer when it
// fits there whole, after a write-out when it fits only in an empty buffer, or written on its
// own when larger than the buffer; a stream that stdio writes out at every line feed (a
// terminal) or at once gets it straight away. So stdio never writes part of a message, and the
// host's own output through the stream keeps its order with quenz's. The caller holds the
// stream's lock.
void place(Sink& sink, FILE* stream, int fd, const TextBuffer& text, uint64_t now, bool forced) {
  if (text.empty()) return;
  if (stream->_IO_buf_base == nullptr) {
    // No buffer yet: have stdio make it now (and decide whether it is line-buffered) rather
    // than inside a write of its own.
    fputc_unlocked('\0', stream);
    __fpurge(stream);
  }
  // What __fbufsize and __fpending say of a byte-oriented stream, read at once.
  const auto capacity = static_cast<size_t>(stream->_IO_buf_end - stream->_IO_buf_base);
  const auto pending = static_cast<size_t>(stream->_IO_write_ptr - stream->_IO_write_base);
  const size_t size = text.total_size();
  if (capacity <= 1 || stream->_mode > 0 || __flbf(stream) != 0 || text.references() != 0) {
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
  fwrite_unlocked(text.data(), 1, size, stream);  // fits: a copy, never a write
  if (sink.times.write_out_due(now, forced)) write_out(sink, stream, fd);
}

// ==== Standard output ==========================================================================

Sink s_quenz_stdout{true};

// Set by the fork handler between writing standard output out and the fork. Standard output's
// lock cannot be held across a fork, so writers check this under it and wait for the fork to
// pass (on the log file's lock, which the handler holds) before adding what the child would
// write again.
std::atomic<bool> s_quenz_forking{false};

pthread_mutex_t s_quenz_file_lock = PTHREAD_MUTEX_INITIALIZER;

void lock_stdout() {
  flockfile(stdout);
  while (s_quenz_forking.load(std::memory_order_acquire)) {
    funlockfile(stdout);
    pthread_mutex_lock(&s_quenz_file_lock);
    pthread_mutex_unlock(&s_quenz_file_lock);
    flockfile(stdout);
  }
  s_quenz_thread.phase = Phase::kStdout;
}

// Writes what re-entrant calls deferred while this thread was writing standard output. A handler
// may add more meanwhile; it is taken on the next turn.
__attribute__((noinline)) void write_deferred(DeferredText& deferred, uint64_t now) {
  char bytes[DeferredText::kRoom];
  for (size_t size; (size = deferred.size.load(std::memory_order_acquire)) != 0;) {
    memcpy(bytes, deferred.bytes, size);
    if (!deferred.size.compare_exchange_strong(size, 0, std::memory_order_acq_rel)) continue;
    TextBuffer text(bytes, sizeof bytes);
    text.set_size(size);
    place(s_quenz_stdout, stdout, fileno(stdout), text, now, true);
  }
}

void unlock_stdout(uint64_t now) {
  if (ThreadTexts* texts = s_quenz_thread_texts.load(std::memory_order_relaxed)) {
    if (texts->deferred.size.load(std::memory_order_relaxed) != 0) {
      write_deferred(texts->deferred, now);
    }
  }
  s_quenz_thread.phase = Phase::kIdle;
  funlockfile(stdout);
}

// ==== The log file =============================================================================

// The log file's descriptor is the library's own: 3 or above (a program started with stdout
// closed must not get its log file on fd 1) and close-on-exec. Over it sits a stdio stream
// whose buffer the library fills with whole messages only, so that a host's fflush(NULL) writes
// the log out as it writes every stream, and every write(2) holds whole lines: on a file opened
// for appending each such write lands whole, even when every rank of a job appends to it.
constexpr size_t kFileBufferSize = 16384;

}  // namespace

struct LogFile {
  FILE* stream = nullptr;
  int fd = -1;
  Sink sink{false};
  char buffer[kFileBufferSize];
};

namespace {

// Re-entrant writers that may be using the log file's descriptor without the lock.
std::atomic<int> s_quenz_direct_writers{0};

// The stream's only way out, also when the host's fflush(NULL) writes it out. A failed write is
// not reported back to stdio, where it would stick: the next message simply tries again.
ssize_t write_file_stream(void* cookie, const char* bytes, size_t count) {
  const ErrnoKept errno_kept;
  enter_library();  // a handler that logs meanwhile must not take the file's lock
  auto* file = static_cast<LogFile*>(cookie);
  write_to_sink(file->sink, file->fd, bytes, count);
  leave_library();
  return static_cast<ssize_t>(count);
}

// The path with its placeholders replaced: %r the global rank, %l the local rank, %h the host
// name up to its first dot, %p the process id, %% a percent sign; any other '%' stays as it is.
// False when the result does not fit (no such path could be opened anyway).
bool expand_log_path(const char* path, char* out, size_t room) {
  char* at = out;
  char* const end = out + room - 1;  // room for the NUL
  const auto put = [&](const char* text, size_t length) {
    if (length > static_cast<size_t>(end - at)) return false;
    memcpy(at, text, length);
    at += length;
    return true;
  };
  char number[24];
  const auto put_number = [&](long value) {
    const auto result = std::to_chars(number, number + sizeof number, value);
    return put(number, static_cast<size_t>(result.ptr - number));
  };
  for (const char* c = path; *c != '\0'; ++c) {
    bool fits = true;
    if (*c != '%' || c[1] == '\0') {
      fits = put(c, 1);
    } else {
      switch (c[1]) {
        case 'r':
          fits = put_number(s_quenz_global_rank);
          break;
        case 'l':
          fits = put_number(s_quenz_local_rank);
          break;
        case 'p':
          fits = put_number(static_cast<long>(getpid()));
          break;
        case '%':
          fits = put("%", 1);
          break;
        case 'h': {
          char host[256] = {};
          if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
          fits = put(host, strcspn(host, "."));
          break;
        }
        default:
          fits = put(c, 2);
          break;
      }
      ++c;
    }
    if (!fits) return false;
  }
  *at = '\0';
  return true;
}

// Opens `path` for appending like fopen's "a", or returns null. A FIFO without a reader fails
// at once instead of blocking the program (the open is non-blocking; writes are not).
LogFile* open_log_file(const char* path) {
  char expanded[PATH_MAX];
  if (strchr(path, '%') != nullptr) {
    if (!expand_log_path(path, expanded, sizeof expanded)) return nullptr;
    path = expanded;
  }
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) return nullptr;
  if (fd < 3) {
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    if (moved < 0) return nullptr;
    fd = moved;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  auto* file = new (std::nothrow) LogFile;
  if (file != nullptr) {
    struct stat status {};
    file->fd = fd;
    file->sink.is_pipe =
        fstat(fd, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
    file->stream = fopencookie(file, "w", {nullptr, write_file_stream, nullptr, nullptr});
  }
  if (file == nullptr || file->stream == nullptr) {
    delete file;
    close(fd);
    return nullptr;
  }
  setvbuf(file->stream, file->buffer, _IOFBF, kFileBufferSize);
  return file;
}

// Closes a log file that is no longer the current one, once no re-entrant writer can still be
// using its descriptor. What its stream still holds is written out first.
void close_log_file(LogFile* file) {
  if (file == nullptr) return;
  while (s_quenz_direct_writers.load(std::memory_order_seq_cst) != 0) sched_yield();
  fclose(file->stream);
  close(file->fd);
  delete file;
}

void lock_file() {
  pthread_mutex_lock(&s_quenz_file_lock);
  s_quenz_thread.phase = Phase::kFile;
}

// A log file whose reader has gone is let go like one that could not be opened: the path stays,
// messages go to standard output only.
LogFile* unlock_file() {
  LogFile* gone = nullptr;
  LogFile* file = s_quenz_file_handle.load(std::memory_order_relaxed);
  if (file != nullptr && file->sink.reader_gone.load(std::memory_order_relaxed)) {
    gone = file;
    s_quenz_file_handle.store(nullptr, std::memory_order_seq_cst);
  }
  s_quenz_thread.phase = Phase::kIdle;
  pthread_mutex_unlock(&s_quenz_file_lock);
  return gone;
}

// The deferred switch: the last path asked for.
std::atomic<const char*> s_quenz_deferred_path{nullptr};

// ==== Each thread's buffers ====================================================================

// Every thread's buffers, so that unloading the library frees them all.
pthread_mutex_t s_quenz_threads_lock = PTHREAD_MUTEX_INITIALIZER;
ThreadTexts* s_quenz_threads = nullptr;
pthread_key_t s_quenz_texts_key;  // frees a thread's buffers when it exits
bool s_quenz_texts_key_made = false;
bool s_quenz_membarrier = false;  // the unload can tell which threads are outside the library

void unlink_texts(ThreadTexts* texts) {
  if (texts->previous != nullptr) texts->previous->next = texts->next;
  if (texts->next != nullptr) texts->next->previous = texts->previous;
  if (s_quenz_threads == texts) s_quenz_threads = texts->next;
}

// At a thread's exit. Its buffers may already be gone if the library was unloaded meanwhile.
void free_thread_texts(void* value) {
  auto* texts = static_cast<ThreadTexts*>(value);
  pthread_mutex_lock(&s_quenz_threads_lock);
  bool listed = false;
  for (ThreadTexts* t = s_quenz_threads; t != nullptr; t = t->next) listed |= t == texts;
  if (listed && pthread_equal(texts->owner, pthread_self()) != 0) {
    unlink_texts(texts);
    s_quenz_thread_texts.store(nullptr, std::memory_order_relaxed);
    delete texts;
  }
  pthread_mutex_unlock(&s_quenz_threads_lock);
}

// Frees the buffers of every thread that is outside the library. A thread that enters meanwhile
// sets its depth before it reads its buffers' address, and this clears that address before it
// reads the depth; the process-wide barrier between the two makes sure that one of them sees
// the other: either the thread finds no buffers (and makes new ones), or the depth shows that
// it is inside (and its buffers stay).
void free_all_thread_texts() {
  pthread_mutex_lock(&s_quenz_threads_lock);
  if (s_quenz_membarrier) {
    for (ThreadTexts* t = s_quenz_threads; t != nullptr; t = t->next) {
      t->owner_slot->store(nullptr, std::memory_order_relaxed);
    }
    syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
    for (ThreadTexts* t = s_quenz_threads; t != nullptr;) {
      ThreadTexts* next = t->next;
      if (t->owner_state->depth.load(std::memory_order_acquire) == 0) {
        unlink_texts(t);
        delete t;
      }
      t = next;
    }
  } else if (ThreadTexts* own = s_quenz_thread_texts.load(std::memory_order_relaxed)) {
    unlink_texts(own);  // without the barrier only this thread's are surely unused
    s_quenz_thread_texts.store(nullptr, std::memory_order_relaxed);
    delete own;
  }
  pthread_mutex_unlock(&s_quenz_threads_lock);
}

// ==== Fork =====================================================================================

// A child must not inherit buffered messages that its parent writes as well: both sinks are
// written out before the fork, and no thread adds a message until it is done. Standard output
// is taken first and let go before the log file's lock is taken, so the handler never waits for
// a lock that a logging thread holds while it waits for the handler's (a host thread may hold
// stdout's lock around a logging call). A log call from another fork handler on this thread
// takes the re-entrant path.
void before_fork() {
  enter_library();
  flockfile(stdout);
  s_quenz_thread.phase = Phase::kStdout;
  write_out(s_quenz_stdout, stdout, fileno(stdout));
  s_quenz_forking.store(true, std::memory_order_release);
  s_quenz_thread.phase = Phase::kIdle;
  funlockfile(stdout);
  lock_file();  // held across the fork
  if (LogFile* file = s_quenz_file_handle.load(std::memory_order_relaxed)) {
    flockfile(file->stream);
    write_out(file->sink, file->stream, file->fd);
    funlockfile(file->stream);
  }
  pthread_mutex_lock(&s_quenz_threads_lock);
}

void after_fork_in_parent() {
  pthread_mutex_unlock(&s_quenz_threads_lock);
  s_quenz_forking.store(false, std::memory_order_release);
  s_quenz_thread.phase = Phase::kIdle;
  pthread_mutex_unlock(&s_quenz_file_lock);
  leave_library();
}

// Only this thread goes on in the child: the others' buffers are let go.
void after_fork_in_child() {
  for (ThreadTexts* t = s_quenz_threads; t != nullptr;) {
    ThreadTexts* next = t->next;
    if (pthread_equal(t->owner, pthread_self()) == 0) {
      unlink_texts(t);
      delete t;
    }
    t = next;
  }
  pthread_mutex_unlock(&s_quenz_threads_lock);
  s_quenz_forking.store(false, std::memory_order_release);
  s_quenz_thread.phase = Phase::kIdle;
  pthread_mutex_unlock(&s_quenz_file_lock);
  leave_library();
}

// ==== Writing out without waiting ==============================================================

// Whether a sink's lock can be had without waiting. A lock another thread holds is usually let
// go within microseconds; one that is not (a writer blocked on a full pipe) is given up after
// about 20 ms. In a process that never had a second thread a busy lock is this thread's own,
// taken or let go half-way when the signal came: the sink is consistent, and used as it is.
enum class Access : uint8_t { kLocked, kHeldHere, kNone };

template <typename TryLock>
Access lock_soon(TryLock try_lock) {
  if (try_lock()) return Access::kLocked;
  if (__libc_single_threaded != 0) return Access::kHeldHere;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const timespec pause{0, 200L * 1000};
    nanosleep(&pause, nullptr);
    if (try_lock()) return Access::kLocked;
  }
  return Access::kNone;
}

}  // namespace

// ==== What the other stages call =================================================================

ThreadTexts* thread_texts() {
  ThreadTexts* texts = s_quenz_thread_texts.load(std::memory_order_relaxed);
  if (texts != nullptr) return texts;
  texts = new (std::nothrow) ThreadTexts;
  if (texts == nullptr) return nullptr;
  texts->owner = pthread_self();
  texts->owner_state = &s_quenz_thread;
  texts->owner_slot = &s_quenz_thread_texts;
  pthread_mutex_lock(&s_quenz_threads_lock);
  texts->next = s_quenz_threads;
  if (s_quenz_threads != nullptr) s_quenz_threads->previous = texts;
  s_quenz_threads = texts;
  pthread_mutex_unlock(&s_quenz_threads_lock);
  s_quenz_thread_texts.store(texts, std::memory_order_relaxed);
  if (s_quenz_texts_key_made) pthread_setspecific(s_quenz_texts_key, texts);
  return texts;
}

void write_message(const TextBuffer* to_file, const TextBuffer* to_stdout, uint64_t now,
                   bool forced) {
  if (to_file != nullptr) {
    lock_file();
    // Read under the lock: the file may have been replaced since the text was made.
    if (LogFile* file = s_quenz_file_handle.load(std::memory_order_relaxed)) {
      flockfile(file->stream);  // a host's fflush(NULL) on another thread takes it too
      place(file->sink, file->stream, file->fd, *to_file, now, forced);
      funlockfile(file->stream);
    }
    close_log_file(unlock_file());
  }
  if (to_stdout != nullptr) {
    lock_stdout();
    place(s_quenz_stdout, stdout, fileno(stdout), *to_stdout, now, forced);
    unlock_stdout(now);
  }
}

void flush_sinks() {
  lock_file();
  if (LogFile* file = s_quenz_file_handle.load(std::memory_order_relaxed)) {
    flockfile(file->stream);
    write_out(file->sink, file->stream, file->fd);
    file->sink.times.written_out();
    funlockfile(file->stream);
  }
  close_log_file(unlock_file());

  lock_stdout();
  write_out(s_quenz_stdout, stdout, fileno(stdout));
  s_quenz_stdout.times.written_out();
  unlock_stdout(now_ms());
}

// The new file is open before the old one is closed, so a message that another thread logs
// meanwhile lands whole in one of the two, never in neither. The path changes with the file,
// under the lock, so that quenz_get_file() names the file that messages go to.
void switch_log_file(const char* path) {
  LogFile* opened = path != nullptr ? open_log_file(path) : nullptr;
  lock_file();
  LogFile* old = s_quenz_file_handle.exchange(opened, std::memory_order_seq_cst);
  s_quenz_file.store(path, std::memory_order_release);
  LogFile* gone = unlock_file();  // a new FIFO's reader may already have gone
  close_log_file(old);
  close_log_file(gone);
}

void defer_log_file_switch(const char* path) {
  s_quenz_deferred_path.store(path, std::memory_order_relaxed);
  s_quenz_switch_deferred.store(true, std::memory_order_release);
}

void apply_deferred_log_file_switch() {
  if (!s_quenz_switch_deferred.exchange(false, std::memory_order_acq_rel)) return;
  const InsideLibrary inside;
  switch_log_file(s_quenz_deferred_path.load(std::memory_order_relaxed));
}

DirectFile::DirectFile() {
  s_quenz_direct_writers.fetch_add(1, std::memory_order_seq_cst);
  const LogFile* file = s_quenz_file_handle.load(std::memory_order_seq_cst);
  if (file != nullptr && !file->sink.reader_gone.load(std::memory_order_relaxed)) {
    fd_ = file->fd;
    is_pipe_ = file->sink.is_pipe;
  }
}

DirectFile::~DirectFile() { s_quenz_direct_writers.fetch_sub(1, std::memory_order_seq_cst); }

bool defer_to_stdout(const TextBuffer& text) {
  ThreadTexts* texts = s_quenz_thread_texts.load(std::memory_order_relaxed);
  if (texts == nullptr) return false;
  DeferredText& deferred = texts->deferred;
  const size_t at = deferred.size.load(std::memory_order_relaxed);
  if (text.size() > DeferredText::kRoom - at) return false;
  memcpy(deferred.bytes + at, text.data(), text.size());
  deferred.size.store(at + text.size(), std::memory_order_release);
  return true;
}

bool write_stays_whole(int fd, size_t size) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return false;
  return S_ISREG(status.st_mode) || (S_ISFIFO(status.st_mode) && size <= PIPE_BUF);
}

unsigned write_out_without_waiting() {
  unsigned skipped = 0;
  const Phase phase = s_quenz_thread.phase;  // of the call this one interrupted

  // A sink the interrupted call holds: its buffer holds whole messages, written out here. The
  // interrupted call may be about to write them itself, or may just have (a handler cannot
  // tell a write about to start from one just done): if it resumes, it writes them again. A
  // line twice is better than a line lost to the death that often follows.
  LogFile* file = s_quenz_file_handle.load(std::memory_order_relaxed);
  if (phase == Phase::kFile || phase == Phase::kFileWriting) {
    if (file != nullptr) write_out(file->sink, file->stream, file->fd);
  } else if (file != nullptr) {
    const Access lock = lock_soon([] { return pthread_mutex_trylock(&s_quenz_file_lock) == 0; });
    if (lock != Access::kNone) {
      if ((file = s_quenz_file_handle.load(std::memory_order_relaxed)) != nullptr) {
        const Access stream = lock_soon([file] { return ftrylockfile(file->stream) == 0; });
        if (stream != Access::kNone) {
          write_out(file->sink, file->stream, file->fd);
          file->sink.times.written_out();
          if (stream == Access::kLocked) funlockfile(file->stream);
        } else {
          skipped |= kFileSink;
        }
      }
      if (lock == Access::kLocked) pthread_mutex_unlock(&s_quenz_file_lock);
    } else {
      skipped |= kFileSink;
    }
  }

  // Standard output, the same way. Its lock is recursive: a host that holds it around the
  // interrupted call is not in the middle of writing, so taking it again is safe.
  if (phase == Phase::kStdout || phase == Phase::kStdoutWriting) {
    write_out(s_quenz_stdout, stdout, fileno(stdout));
  } else {
    const Access lock = lock_soon([] { return ftrylockfile(stdout) == 0; });
    if (lock != Access::kNone) {
      write_out(s_quenz_stdout, stdout, fileno(stdout));
      s_quenz_stdout.times.written_out();
      if (lock == Access::kLocked) funlockfile(stdout);
    } else {
      skipped |= kStdoutSink;
    }
  }
  return skipped;
}

void start_sinks() {
  s_quenz_texts_key_made = pthread_key_create(&s_quenz_texts_key, free_thread_texts) == 0;
  pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
  s_quenz_membarrier =
      syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

// The log file is written out and closed; the path stays. Standard output is written out with
// the library's own writer, which waits out a non-blocking reader where the C library's exit
// would drop the tail. Every thread's buffers are freed (a thread that logs afterwards, from a
// late exit handler, makes new ones).
void stop_sinks() {
  enter_library();
  lock_file();
  LogFile* old = s_quenz_file_handle.exchange(nullptr, std::memory_order_seq_cst);
  unlock_file();
  close_log_file(old);
  lock_stdout();
  write_out(s_quenz_stdout, stdout, fileno(stdout));
  unlock_stdout(now_ms());
  // After an unload the key's destructor would point into unmapped code.
  if (s_quenz_texts_key_made) pthread_key_delete(s_quenz_texts_key);
  s_quenz_texts_key_made = false;
  leave_library();
  free_all_thread_texts();
}

}  // namespace quenz
