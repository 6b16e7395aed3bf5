// A file that a sink appends whole messages to: the log file and the JSON file are each one
// (file_sink.cpp). The path may hold placeholders; the file is opened for appending and never
// truncated; a path that cannot be opened opens nothing.
#ifndef QUENZ_FILE_SINK_H_
#define QUENZ_FILE_SINK_H_

#include <pthread.h>

#include <atomic>

#include "quenz/sink.h"

namespace quenz {

struct OpenFile;

class FileSink {
 public:
  explicit constexpr FileSink(int row) : row_(row) {}
  ~FileSink() = default;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  FileSink(FileSink&&) = delete;
  FileSink& operator=(FileSink&&) = delete;

  [[nodiscard]] bool is_open() const { return open_.load(std::memory_order_relaxed) != nullptr; }
  // The path of the file messages go to (as the caller gave it), or null.
  [[nodiscard]] const char* path() const { return path_.load(std::memory_order_acquire); }

  // Opens `path` (none when null) and makes it the file, then closes the one it replaces.
  void switch_to(const char* path);
  // Records a switch that the outermost call of a thread makes when it leaves the library.
  void ask_switch(const char* path);
  void do_pending_switch();

  void place(const TextBuffer& text, uint64_t now, bool forced);
  void flush();
  bool write_out_soon();
  // The re-entrant path: straight to the descriptor, held against closing while it is written.
  void write_direct(const char* bytes, size_t size);
  void before_fork();
  void after_fork(bool in_child);
  void stop();

 private:
  friend ssize_t write_file_stream(void* cookie, const char* bytes, size_t count);
  void lock();
  OpenFile* unlock();
  void close(OpenFile* file);

  const int row_;
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<OpenFile*> open_{nullptr};
  std::atomic<const char*> path_{nullptr};
  // Re-entrant writers that may be using the descriptor without the lock.
  std::atomic<int> direct_writers_{0};
  std::atomic<const char*> pending_path_{nullptr};
  std::atomic<bool> pending_{false};
};

// The log file (log_file.cpp) and the JSON file (json_file.cpp).
extern FileSink s_quenz_log_file;
extern FileSink s_quenz_json_file;

// The switches recorded for every file sink, made by an ordinary call (threads.cpp asks).
void do_pending_file_switches();

}  // namespace quenz

#endif  // QUENZ_FILE_SINK_H_
