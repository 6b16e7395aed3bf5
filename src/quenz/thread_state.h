// Where each thread is in the library, and its message buffers (threads.cpp).
//
// Invariant: a thread's state is read from its own signal handlers and written only by the
// thread itself, so a relaxed load and store make each change; the buffers of every thread are
// listed, so that the unload frees them all and a forked child frees those of threads it lacks.
#ifndef QUENZ_THREAD_STATE_H_
#define QUENZ_THREAD_STATE_H_

#include <errno.h>
#include <pthread.h>  // pthread_t
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "quenz/text_buffer.h"

namespace quenz {

inline constexpr int kNoSink = -1;

// What the outermost call of this thread is doing. A call made while the thread is already
// inside (a signal handler, a printf conversion handler, a fork handler) reads it to know which
// sink it may touch: the interrupted call may hold that sink's lock or be half-way through a
// write to it.
struct ThreadState {
  // Nesting of calls into the library on this thread. Only this thread writes it (so a load
  // and a store make an increment); the unload reads it to know which threads are outside.
  std::atomic<unsigned> depth;
  uint8_t held;  // 1 + the row of the sink whose lock the outermost call holds; 0: none
  // 1 + the row of the sink whose lock the outermost call is taking or letting go: whether it
  // holds it then is read off the lock itself. 0: none.
  uint8_t claiming;
  bool writing;  // inside a write(2) to that sink
  // A handler deferred text to the terminal while this thread was writing to it: read on every
  // message, where the deferred text itself is not.
  bool deferred;
  // The stdio stream whose lock this thread is taking or letting go (null: none): a lock of
  // that stream without an owner is this thread's only then (another thread may be in the
  // same instructions of its own, and this one may be waiting for another stream's lock).
  const void* claiming_stream;
  size_t writing_size;    // the size of that write
  unsigned direct_files;  // log files this thread holds open on the re-entrant path
  int32_t tid;            // the kernel's id of this thread; 0 until asked
  // Its buffers were freed as it exits: what it logs from then on (a handler that interrupts
  // the C library's own clean-up, inside malloc) uses fixed storage and allocates nothing.
  bool exiting;
};

// initial-exec keeps it in the static TLS block even when the library is opened with dlopen,
// so reading it never allocates (the thread may be inside malloc). Zero-initialised: a thread
// starts outside, holding nothing.
extern __thread ThreadState s_quenz_thread __attribute__((tls_model("initial-exec")));

inline bool inside_library() { return s_quenz_thread.depth.load(std::memory_order_relaxed) != 0; }

inline void enter_library() {
  std::atomic<unsigned>& depth = s_quenz_thread.depth;
  depth.store(depth.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  // Nothing of the call may be done before the mark is set: a signal handler reads it.
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Returns whether this was the outermost call.
inline bool leave_library() {
  std::atomic<unsigned>& depth = s_quenz_thread.depth;
  const unsigned left = depth.load(std::memory_order_relaxed) - 1;
  depth.store(left, std::memory_order_release);
  return left == 0;
}

// Which sink this thread holds: none, or the one at `row`.
inline int held_sink() {
  return s_quenz_thread.depth.load(std::memory_order_relaxed) != 0 ? s_quenz_thread.held - 1
                                                                   : kNoSink;
}

// Which sink's lock this thread is taking or letting go: none, or the one at `row`.
inline int claiming_sink() {
  return s_quenz_thread.depth.load(std::memory_order_relaxed) != 0 ? s_quenz_thread.claiming - 1
                                                                   : kNoSink;
}

// Marks the taking or letting go of a sink's lock (kNoSink: done). Signal fences keep the mark
// around the lock's own change, as a handler on this thread sees it.
inline void claim_sink(int row) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  s_quenz_thread.claiming = static_cast<uint8_t>(row + 1);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// This thread's kernel id, asked once.
int32_t thread_id();

// Work that a call made from a handler only records (a log-file switch): the outermost call of
// a thread that leaves the library does it, as does the next call that enters from outside.
extern std::atomic<bool> s_quenz_work_pending;
void do_pending_work();

// Marks this thread as inside the library for the lifetime of the object. The outermost one
// does, on its way out, the work recorded while a thread was inside.
class InsideLibrary {
 public:
  InsideLibrary() { enter_library(); }
  ~InsideLibrary() {
    if (leave_library() && s_quenz_work_pending.load(std::memory_order_relaxed)) {
      do_pending_work();
    }
  }
  InsideLibrary(const InsideLibrary&) = delete;
  InsideLibrary& operator=(const InsideLibrary&) = delete;
  InsideLibrary(InsideLibrary&&) = delete;
  InsideLibrary& operator=(InsideLibrary&&) = delete;
};

// The caller's errno is theirs: every call leaves it as it found it.
class ErrnoKept {
 public:
  ErrnoKept() : saved_(errno) {}
  ~ErrnoKept() { errno = saved_; }
  ErrnoKept(const ErrnoKept&) = delete;
  ErrnoKept& operator=(const ErrnoKept&) = delete;
  ErrnoKept(ErrnoKept&&) = delete;
  ErrnoKept& operator=(ErrnoKept&&) = delete;
  [[nodiscard]] int value() const { return saved_; }

 private:
  int saved_;
};

// What a thread keeps per buffer between messages; a longer message's buffer is given back.
inline constexpr size_t kKeptPerBuffer = size_t{4} << 20;

// Terminal text that a re-entrant call could not write because the interrupted call of the
// same thread was in the middle of writing the terminal stream. The interrupted call writes it
// right after its own message. Only this thread touches it, from a handler or after one, so a
// single atomic size orders it.
struct DeferredText {
  static constexpr size_t kRoom = 2048;
  std::atomic<size_t> size{0};
  char bytes[kRoom];
};

// One thread's message buffers: the forms of a message (coloured for a terminal, plain for the
// log file, bare and encoded for the JSON file), and the decorated format that the C library
// expands when the walk cannot take a format. Linked into a list of every thread's, so that
// unloading the library frees them all.
struct HeaderCache;

struct ThreadTexts {
  ThreadTexts() = default;
  ~ThreadTexts();
  ThreadTexts(const ThreadTexts&) = delete;
  ThreadTexts& operator=(const ThreadTexts&) = delete;
  ThreadTexts(ThreadTexts&&) = delete;
  ThreadTexts& operator=(ThreadTexts&&) = delete;
  TextBuffer colored, plain, bare, json, format;
  HeaderCache* header = nullptr;  // made with the buffers; never null in buffers handed out
  DeferredText deferred;
  pthread_t owner{};
  ThreadState* owner_state = nullptr;
  std::atomic<ThreadTexts*>* owner_slot = nullptr;
  ThreadTexts* previous = nullptr;
  ThreadTexts* next = nullptr;
  // The signal stack the crash report gave this thread at its first message (null: none, or
  // the host's own), let go when the thread ends.
  void* alternate_stack = nullptr;
};

// This thread's buffers. Atomic only so that the unload may clear it from another thread.
extern __thread std::atomic<ThreadTexts*> s_quenz_thread_texts
    __attribute__((tls_model("initial-exec")));

// This thread's buffers, made on its first message; null when no memory could be had.
ThreadTexts* thread_texts();

void start_threads();
// Frees the buffers of every thread that is outside the library.
void free_all_thread_texts();
// Around a fork: the list is held across it; the child keeps only the forking thread's.
void threads_before_fork();
void threads_after_fork_in_parent();
void threads_after_fork_in_child();

}  // namespace quenz

#endif  // QUENZ_THREAD_STATE_H_
