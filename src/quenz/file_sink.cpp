// A file that a sink appends whole messages to: its path's placeholders, its opening, its
// stdio stream, its lock, its switch to another file and its write-out.
//
// The descriptor is the library's own: 3 or above (a program started with stdout closed must
// not get its log file on fd 1) and close-on-exec. Over it sits a stdio stream whose buffer the
// library fills with whole messages only, so that a host's fflush(NULL) writes the file out as
// it writes every stream, and every write(2) holds whole lines: on a file opened for appending
// each such write lands whole, even when every rank of a job appends to it.
//
// Invariants: a file is closed only when no writer, locked or not, can still use its
// descriptor; the path and the open file change together, under the lock.
#include <time.h>  // nanosleep

#include "quenz/file_sink.h"

#include <fcntl.h>
#include <limits.h>  // PATH_MAX
#include <linux/futex.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>  // std::to_chars
#include <memory>    // std::unique_ptr
#include <new>       // std::nothrow

#include "quenz/internal.h"

namespace quenz {

struct OpenFile {
  OpenFile(int row, size_t buffer_size) : sink(row), buffer(new (std::nothrow) char[buffer_size]) {}
  FILE* stream = nullptr;
  int fd = -1;
  StreamSink sink;
  OpenFile* next_retired = nullptr;
  std::unique_ptr<char[]> buffer;  // the stream's
};

// The stream's only way out, also when the host's fflush(NULL) writes it out. The thread is
// marked as inside the library and holding this file, so a handler that logs meanwhile takes
// neither its lock nor its buffer. A failed write is not reported back to stdio, where it
// would stick: the next message simply tries again.
ssize_t write_file_stream(void* cookie, const char* bytes, size_t count) {
  const ErrnoKept errno_kept;
  auto* file = static_cast<OpenFile*>(cookie);
  enter_library();
  const uint8_t held = s_quenz_thread.held;
  const bool was_writing = s_quenz_thread.writing;
  hold_sink(file->sink.row);
  s_quenz_thread.writing = true;  // stdio empties the buffer once this returns
  write_to_sink(file->sink, file->fd, bytes, count);
  s_quenz_thread.writing = was_writing;
  s_quenz_thread.held = held;
  leave_library();
  return static_cast<ssize_t>(count);
}

namespace {

// The path with its placeholders replaced: %r the global rank, %l the local rank, %h the host
// name up to its first dot, %p the process id, %% a percent sign; any other '%' stays as it is.
// False when the result does not fit (no such path could be opened anyway).
bool expand_path(const char* path, char* out, size_t room) {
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

// Opens `path` for appending like fopen's "a": the descriptor, or -1. A FIFO without a reader
// fails at once instead of blocking the program (the open is non-blocking; writes are not).
// Async-signal-safe: it allocates nothing.
int open_descriptor(const char* path) {
  char expanded[PATH_MAX];
  if (strchr(path, '%') != nullptr) {
    if (!expand_path(path, expanded, sizeof expanded)) return -1;
    path = expanded;
  }
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) return -1;
  if (fd < 3) {
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    if (moved < 0) return -1;
    fd = moved;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// A slot: its stream over a buffer of its own, no file in it yet. An ordinary call makes it.
OpenFile* make_slot(int row, size_t buffer_size) {
  auto* file = new (std::nothrow) OpenFile(row, buffer_size);
  if (file == nullptr) return nullptr;
  if (file->buffer == nullptr) {
    delete file;
    return nullptr;
  }
  file->stream = fopencookie(file, "w", {nullptr, write_file_stream, nullptr, nullptr});
  if (file->stream == nullptr) {
    delete file;
    return nullptr;
  }
  setvbuf(file->stream, file->buffer.get(), _IOFBF, buffer_size);
  return file;
}

// Puts the file at `path` into a slot; false when it cannot be opened. Allocates nothing.
bool attach(OpenFile* file, const char* path) {
  const int fd = open_descriptor(path);
  if (fd < 0) return false;
  struct stat status {};
  file->fd = fd;
  const bool known = fstat(fd, &status) == 0;
  file->sink.is_pipe = known && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
  file->sink.regular = static_cast<int8_t>(known && S_ISREG(status.st_mode) ? 1 : 0);
  file->sink.cut.store(false, std::memory_order_relaxed);
  file->sink.reader_gone.store(false, std::memory_order_relaxed);
  return true;
}

void free_slot(OpenFile* file) {
  fclose(file->stream);
  if (file->fd >= 0) ::close(file->fd);
  delete file;
}

}  // namespace

void OwnerLock::lock() {
  const int32_t self = thread_id();
  for (int32_t holder = 0; !holder_.compare_exchange_weak(holder, self, std::memory_order_acquire,
                                                          std::memory_order_relaxed);
       holder = 0) {
    if (holder == 0) continue;
    // Counted before the word is looked at again: an unlock that empties the word after this
    // sees the count and wakes; one before it leaves a word the wait finds changed.
    waiting_.fetch_add(1, std::memory_order_seq_cst);
    syscall(SYS_futex, &holder_, FUTEX_WAIT_PRIVATE, holder, nullptr, nullptr, 0);
    waiting_.fetch_sub(1, std::memory_order_relaxed);
  }
}

bool OwnerLock::try_lock() {
  int32_t holder = 0;
  return holder_.compare_exchange_strong(holder, thread_id(), std::memory_order_acquire,
                                         std::memory_order_relaxed);
}

void OwnerLock::unlock() {
  holder_.store(0, std::memory_order_seq_cst);
  if (waiting_.load(std::memory_order_seq_cst) != 0) {
    syscall(SYS_futex, &holder_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

void OwnerLock::reset() {
  waiting_.store(0, std::memory_order_relaxed);
  holder_.store(0, std::memory_order_release);
}

bool OwnerLock::owned_here() const {
  return holder_.load(std::memory_order_relaxed) == thread_id();
}

// Taking and letting go are marked: a handler that comes in between tells from the lock's word
// whether this thread holds it.
void FileSink::lock() {
  claim_sink(row_);
  lock_.lock();
  hold_sink(row_);
  claim_sink(kNoSink);
}

// A file whose reader has gone is let go like one that could not be opened: the path stays,
// messages go to the other sinks only.
OpenFile* FileSink::unlock() {
  OpenFile* gone = nullptr;
  OpenFile* file = open_.load(std::memory_order_relaxed);
  if (file != nullptr && file->sink.reader_gone.load(std::memory_order_relaxed)) {
    gone = file;
    open_.store(nullptr, std::memory_order_seq_cst);
  }
  claim_sink(row_);
  hold_sink(kNoSink);
  lock_.unlock();
  claim_sink(kNoSink);
  return gone;
}

// Closes a file that is no longer the current one, once no re-entrant writer can still be using
// its descriptor. What its stream still holds is written out first.
void FileSink::close(OpenFile* file) {
  if (file == nullptr) return;
  while (direct_writers_.load(std::memory_order_seq_cst) != 0) sched_yield();
  free_slot(file);
}

// The new file is open before the old one is closed, so a message that another thread logs
// meanwhile lands whole in one of the two, never in neither.
void FileSink::switch_now_or_wait() {
  const uint64_t ask = asks_.load(std::memory_order_acquire);
  const char* const path = asked_.load(std::memory_order_acquire);
  OpenFile* opened = nullptr;
  if (path != nullptr) {
    opened = spare_.exchange(nullptr, std::memory_order_acq_rel);
    if (opened == nullptr) opened = make_slot(row_, buffer_size_);
    if (opened != nullptr && !attach(opened, path)) {
      spare_.store(opened, std::memory_order_release);
      opened = nullptr;
    }
  }
  lock();
  OpenFile* old = open_.exchange(opened, std::memory_order_seq_cst);
  answered_ = ask;
  OpenFile* gone = unlock();  // a new FIFO's reader may already have gone
  close(old);
  close(gone);
}

bool FileSink::switch_without_waiting() {
  if (!lock_.try_lock()) return false;  // perhaps held by the interrupted code
  const uint64_t ask = asks_.load(std::memory_order_acquire);
  const char* const path = asked_.load(std::memory_order_acquire);
  OpenFile* opened = nullptr;
  if (path != nullptr) {
    opened = spare_.exchange(nullptr, std::memory_order_acq_rel);
    if (opened == nullptr) {
      lock_.unlock();
      return false;
    }
    if (!attach(opened, path)) {  // cannot be opened: no file, as with any switch
      spare_.store(opened, std::memory_order_release);
      opened = nullptr;
    }
  }
  // What this thread was doing when a handler switched (holding a sink, inside a write to it)
  // is what it goes on doing after.
  const uint8_t held = s_quenz_thread.held;
  const bool writing = s_quenz_thread.writing;
  hold_sink(row_);
  OpenFile* old = open_.exchange(opened, std::memory_order_seq_cst);
  answered_ = ask;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  s_quenz_thread.held = held;
  s_quenz_thread.writing = writing;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  lock_.unlock();
  retire(old);
  return true;
}

// A replaced file whose stream no thread is inside is written out now and its descriptor
// closed, so that it is whole and let go when the switch returns; the rest (stdio's locks,
// free) is left to an ordinary call. A re-entrant writer that counted itself in after the
// exchange finds the new file, so with none counted no one can still be writing the old one.
void FileSink::retire(OpenFile* file) {
  if (file == nullptr) return;
  if (lock_stream_alone(file->stream)) {
    write_out(file->sink, file->stream, file->fd);
    if (direct_writers_.load(std::memory_order_seq_cst) == 0 && file->fd >= 0) {
      ::close(file->fd);
      file->fd = -1;
    }
    unlock_stream(file->stream);
  }
  file->next_retired = retired_.load(std::memory_order_relaxed);
  while (!retired_.compare_exchange_weak(file->next_retired, file, std::memory_order_acq_rel)) {
  }
  s_quenz_work_pending.store(true, std::memory_order_release);
}

void FileSink::close_retired() {
  for (OpenFile* file = retired_.exchange(nullptr, std::memory_order_acq_rel); file != nullptr;) {
    OpenFile* next = file->next_retired;
    close(file);
    file = next;
  }
}

void FileSink::ask_switch(const char* path) {
  asked_.store(path, std::memory_order_release);
  asks_.fetch_add(1, std::memory_order_acq_rel);
  // Whatever is left — the switch itself, closing what it replaced, a new slot — an ordinary
  // call does.
  s_quenz_work_pending.store(true, std::memory_order_release);
  switch_without_waiting();
}

void FileSink::prepare() {
  if (spare_.load(std::memory_order_relaxed) != nullptr) return;
  OpenFile* made = make_slot(row_, buffer_size_);
  OpenFile* none = nullptr;
  if (made != nullptr && !spare_.compare_exchange_strong(none, made)) free_slot(made);
}

void FileSink::do_pending_work() {
  lock_.lock();
  const bool asked = !answered();
  lock_.unlock();
  if (asked) switch_now_or_wait();
  close_retired();
  // A slot for the next switch, once a file is in use.
  if (asked_.load(std::memory_order_relaxed) != nullptr) prepare();
}

void FileSink::place(const TextBuffer& text, uint64_t now, bool forced) {
  lock();
  // Read under the lock: the file may have been replaced since the text was made.
  if (OpenFile* file = open_.load(std::memory_order_relaxed)) {
    lock_stream(file->stream);  // a host's fflush(NULL) on another thread takes it too
    quenz::place(file->sink, file->stream, file->fd, text, now, forced);
    unlock_stream(file->stream);
  }
  close(unlock());
}

void FileSink::flush() {
  lock();
  if (OpenFile* file = open_.load(std::memory_order_relaxed)) {
    lock_stream(file->stream);
    write_out(file->sink, file->stream, file->fd);
    file->sink.times.written_out();
    unlock_stream(file->stream);
  }
  close(unlock());
}

// A file this thread holds: its buffer holds whole messages, written out here. The interrupted
// call may be about to write them itself, or may just have (a handler cannot tell a write about
// to start from one just done): if it resumes, it writes them again. A line twice is better
// than a line lost to the death that often follows.
bool FileSink::write_out_soon(bool fatal) {
  OpenFile* file = open_.load(std::memory_order_relaxed);
  if (file == nullptr) return true;
  // Taking or letting go of the lock: its word says whether this thread holds it.
  if (held_sink() == row_ || (claiming_sink() == row_ && lock_.owned_here())) {
    // Consistent but for a write-out under way (append_whole); the stream's own lock may be
    // another thread's, in a host's fflush(NULL).
    if (!fatal && s_quenz_thread.writing) return true;
    // The stream's lock taken (or being let go) by this thread but its owner not yet marked
    // counts as held here as the process ends: no other thread takes it without the sink's.
    const Access stream =
        stream_owned_here(file->stream) || (fatal && stream_locked_here(file->stream))
            ? Access::kHeldHere
            : lock_soon([](void* f) { return try_lock_stream(static_cast<FILE*>(f)); },
                        file->stream);
    if (stream == Access::kNone) return false;
    write_out(file->sink, file->stream, file->fd);
    if (stream == Access::kLocked) unlock_stream(file->stream);
    return true;
  }
  if (stream_locked_here(file->stream)) {  // the host's fflush(NULL), half-way
    if (fatal) write_out(file->sink, file->stream, file->fd);
    return true;
  }
  const Access lock =
      lock_soon([](void* l) { return static_cast<OwnerLock*>(l)->try_lock(); }, &lock_);
  if (lock == Access::kNone) return false;
  bool done = true;
  if ((file = open_.load(std::memory_order_relaxed)) != nullptr) {
    const Access stream =
        lock_soon([](void* f) { return try_lock_stream(static_cast<FILE*>(f)); }, file->stream);
    if (stream != Access::kNone) {
      write_out(file->sink, file->stream, file->fd);
      file->sink.times.written_out();
      if (stream == Access::kLocked) unlock_stream(file->stream);
    } else {
      done = false;
    }
  }
  if (lock == Access::kLocked) lock_.unlock();
  return done;
}

bool FileSink::hold_for_exit() {
  if (held_sink() == row_ || lock_.owned_here()) return write_out_soon(true);
  const uint64_t deadline = s_quenz_write_deadline.load(std::memory_order_relaxed);
  while (!lock_.try_lock()) {
    if (deadline == 0 || monotonic_ms() >= deadline) return false;
    const timespec pause{0, 200L * 1000};
    nanosleep(&pause, nullptr);
  }
  if (OpenFile* file = open_.load(std::memory_order_relaxed)) {
    const Access stream =
        lock_soon([](void* f) { return try_lock_stream(static_cast<FILE*>(f)); }, file->stream);
    if (stream != Access::kNone) write_out(file->sink, file->stream, file->fd);
    if (stream == Access::kLocked) unlock_stream(file->stream);
  }
  return true;  // the lock is kept: the process ends with it
}

void FileSink::write_direct(const char* bytes, size_t size) {
  direct_writers_.fetch_add(1, std::memory_order_seq_cst);
  ++s_quenz_thread.direct_files;
  const OpenFile* file = open_.load(std::memory_order_seq_cst);
  if (file != nullptr && !file->sink.reader_gone.load(std::memory_order_relaxed)) {
    write_fully(file->fd, bytes, size, file->sink.is_pipe);
  }
  --s_quenz_thread.direct_files;
  direct_writers_.fetch_sub(1, std::memory_order_seq_cst);
}

// The lock is held across the fork, so no thread adds a message the child would write again.
void FileSink::before_fork() {
  lock();
  if (OpenFile* file = open_.load(std::memory_order_relaxed)) {
    lock_stream(file->stream);
    write_out(file->sink, file->stream, file->fd);
    unlock_stream(file->stream);
  }
}

// In the child, the re-entrant writers of other threads do not exist: they must not keep the
// file from closing.
void FileSink::after_fork(bool in_child) {
  hold_sink(kNoSink);
  if (in_child) {
    direct_writers_.store(static_cast<int>(s_quenz_thread.direct_files), std::memory_order_seq_cst);
    lock_.reset();
  } else {
    lock_.unlock();
  }
}

// The file is written out and closed; the path stays.
void FileSink::stop() {
  lock();
  OpenFile* old = open_.exchange(nullptr, std::memory_order_seq_cst);
  unlock();
  close(old);
  close_retired();
  if (OpenFile* spare = spare_.exchange(nullptr, std::memory_order_acq_rel)) free_slot(spare);
}

}  // namespace quenz
