// A file that a sink appends whole messages to: the log file and the JSON file are each one
// (file_sink.cpp). The path may hold placeholders; the file is opened for appending and never
// truncated; a path that cannot be opened opens nothing.
//
// A switch to another file may be asked for from a signal handler that interrupts anything —
// the host inside malloc or fflush(NULL), or this library. It then allocates nothing and waits
// for no lock: it opens the new file into a slot made beforehand by an ordinary call, swaps it
// in if the lock is free at once, and leaves the old file (written out, unless this very thread
// is inside its stream) for an ordinary call to close. When that cannot be done, it is recorded,
// and the next call into the library makes it before anything else.
#ifndef QUENZ_FILE_SINK_H_
#define QUENZ_FILE_SINK_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "quenz/sink.h"

namespace quenz {

struct OpenFile;

// A lock whose one word is its holder's thread id: taking it and becoming its owner are one
// atomic step, and so are letting it go and ceasing to be. A handler reads at once whether its
// thread holds it, with no state in between that a thread taking it and a thread letting it go
// would both find (a mutex sets its lock and its owner apart). Waiters sleep on the word.
class OwnerLock {
 public:
  void lock();
  bool try_lock();
  void unlock();
  [[nodiscard]] bool owned_here() const;
  // In a forked child, where the threads that held or waited for it do not exist.
  void reset();

 private:
  std::atomic<int32_t> holder_{0};
  std::atomic<int32_t> waiting_{0};
};

class FileSink {
 public:
  // `buffer_size`: its stream's buffer, the most it writes at once (bar a longer message).
  constexpr FileSink(int row, size_t buffer_size) : row_(row), buffer_size_(buffer_size) {}
  ~FileSink() = default;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  FileSink(FileSink&&) = delete;
  FileSink& operator=(FileSink&&) = delete;

  [[nodiscard]] bool is_open() const { return open_.load(std::memory_order_relaxed) != nullptr; }
  // The path last asked for (as the caller gave it), or null: the file the next message goes to.
  [[nodiscard]] const char* path() const { return asked_.load(std::memory_order_acquire); }

  // Makes `path` (none when null) the file, from any context (see above).
  void ask_switch(const char* path);
  // An ordinary call's part: a recorded switch made, replaced files closed, a slot made ready.
  void do_pending_work();
  // Makes the slot a switch from a signal handler opens into.
  void prepare();

  void place(const TextBuffer& text, uint64_t now, bool forced);
  void flush();
  // `fatal`: the process ends next, so a buffer this thread is in the middle of is written out
  // too (a line twice is better than a line lost); otherwise it is left to the interrupted call.
  bool write_out_soon(bool fatal);
  // The re-entrant path: straight to the descriptor, held against closing while it is written.
  void write_direct(const char* bytes, size_t size);
  void before_fork();
  void after_fork(bool in_child);
  void stop();
  // The process dies next: written out with the lock taken and kept (SinkRow::hold_for_exit).
  bool hold_for_exit();

 private:
  void lock();
  OpenFile* unlock();
  void close(OpenFile* file);
  // The switch an ordinary call makes: it may allocate and wait.
  void switch_now_or_wait();
  // The switch that allocates nothing and waits for nothing; false when it could not be made.
  bool switch_without_waiting();
  [[nodiscard]] bool answered() const { return answered_ == asks_.load(std::memory_order_acquire); }
  void retire(OpenFile* file);
  void close_retired();

  const int row_;
  const size_t buffer_size_;
  OwnerLock lock_;
  std::atomic<OpenFile*> open_{nullptr};
  std::atomic<const char*> asked_{nullptr};
  // A slot with its stream made, no file in it yet: what a switch from a handler opens into.
  std::atomic<OpenFile*> spare_{nullptr};
  // Files replaced by a switch that could not close them, for an ordinary call to close.
  std::atomic<OpenFile*> retired_{nullptr};
  // Re-entrant writers that may be using a descriptor without the lock.
  std::atomic<int> direct_writers_{0};
  // Switches asked for, counted; the count the open file answers (under the lock). A switch
  // goes to the path asked for last, so concurrent asks end on the last one whoever makes it.
  std::atomic<uint64_t> asks_{0};
  uint64_t answered_ = 0;
};

// The log file (log_file.cpp) and the JSON file (json_file.cpp).
extern FileSink s_quenz_log_file;
extern FileSink s_quenz_json_file;

}  // namespace quenz

#endif  // QUENZ_FILE_SINK_H_
