// The log file: every message in the plain form (no colour codes), from QUENZ_FILE or
// quenz_set_file. A row of the sinks' table over a FileSink, and the log-file functions of the
// public interface.
//
// Invariant: it takes every active message while a file is open, and quenz_get_file names the
// file messages go to.
#include <stdlib.h>  // getenv

#include "quenz/file_sink.h"
#include "quenz/internal.h"

namespace quenz {

// 16 KiB: a couple of hundred one-line messages between writes.
FileSink s_quenz_log_file{log_file_row_index, 16384};

namespace log_file_row {

void start() {
  // The path stays in the environment, borrowed like any other.
  if (const char* path = getenv("QUENZ_FILE")) s_quenz_log_file.ask_switch(path);
  // A slot made ready for a later quenz_set_file, which may come from a signal handler.
  s_quenz_log_file.prepare();
}

bool takes(int32_t /*level*/) { return s_quenz_log_file.is_open(); }

unsigned wants(int32_t /*level*/, bool /*color*/) {
  return s_quenz_log_file.is_open() ? kPlainForm : 0;
}

void place(const Message& message) {
  s_quenz_log_file.place(*message.plain, message.layout->now, message.forced);
}

void flush() { s_quenz_log_file.flush(); }
bool write_out_soon(bool fatal) { return s_quenz_log_file.write_out_soon(fatal); }

void write_direct(const Message& message, bool /*fatal*/) {
  s_quenz_log_file.write_direct(message.plain->data(), message.plain->size());
}

void do_pending_work() { s_quenz_log_file.do_pending_work(); }
void before_fork() { s_quenz_log_file.before_fork(); }
void after_fork(bool in_child) { s_quenz_log_file.after_fork(in_child); }
void stop() { s_quenz_log_file.stop(); }
bool hold_for_exit() { return s_quenz_log_file.hold_for_exit(); }

}  // namespace log_file_row

}  // namespace quenz

extern "C" QUENZ_API const char* quenz_get_file(void) { return quenz::s_quenz_log_file.path(); }

// Safe from any signal handler: it allocates nothing and waits for no lock (file_sink.h).
extern "C" QUENZ_API void quenz_set_file(const char* path) {
  const quenz::ErrnoKept errno_kept;
  quenz::s_quenz_log_file.ask_switch(path);
}
