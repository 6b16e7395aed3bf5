// The log file: every message in the plain form (no colour codes), from QUENZ_FILE or
// quenz_set_file. A row of the sinks' table over a FileSink.
//
// Invariant: it takes every active message while a file is open, and quenz_get_file names the
// file messages go to.
#include "quenz/file_sink.h"
#include "quenz/internal.h"

namespace quenz {

// 16 KiB: a couple of hundred one-line messages between writes.
FileSink s_quenz_log_file{kLogFileRow, 16384};

namespace log_file_row {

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

void before_fork() { s_quenz_log_file.before_fork(); }
void after_fork(bool in_child) { s_quenz_log_file.after_fork(in_child); }
void stop() { s_quenz_log_file.stop(); }

}  // namespace log_file_row

}  // namespace quenz
