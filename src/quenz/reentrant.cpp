// The re-entrant path: a logging or fatal call made while this thread is already inside the
// library — a signal handler that interrupted a logging call, a printf conversion handler, a
// fork handler. The call it interrupted may hold the sinks' locks and buffers, so this one makes
// its message in fixed storage on the stack with the same builder, and writes it straight to the
// descriptors: the log file first, then standard output.
//
// Invariant: nothing here waits for a lock or allocates; a message up to kDirectRoom bytes is
// written whole and a longer one is cut and ends its line; the log file's descriptor is held
// against closing while it is written; a message never lands inside a standard output message
// that the interrupted call is half-way through writing (it follows that message instead).
#include <stdio.h>
#include <stdlib.h>  // abort

#include <charconv>

#include "quenz/internal.h"

namespace quenz {

namespace {

constexpr size_t kDirectRoom = 2048;

// Standard output, unless the interrupted call of this thread is inside a write to it that a
// signal can split (more than PIPE_BUF bytes to a pipe, any to a terminal or socket): then the
// text follows that call's message. A fatal call cannot wait for that: it ends the interrupted
// message's line and writes its own.
void write_stdout_directly(const TextBuffer& text, bool fatal) {
  const int fd = fileno(stdout);
  const bool splittable = s_quenz_thread.phase == Phase::kStdoutWriting &&
                          !write_stays_whole(fd, s_quenz_thread.writing);
  if (splittable) {
    // With no room to defer, the text goes to the log file only.
    if (!fatal) {
      defer_to_stdout(text);
      return;
    }
    write_fully(fd, "\n", 1, false);
  }
  write_fully(fd, text.data(), text.size(), false);
}

}  // namespace

void log_direct(int32_t level, const HeaderLayout& layout, const char* fmt, va_list args,
                int caller_errno, bool fatal) {
  char storage[kDirectRoom];
  log_direct(level, layout, fmt, args, caller_errno, fatal, storage, sizeof storage);
}

void log_direct(int32_t level, const HeaderLayout& layout, const char* fmt, va_list args,
                int caller_errno, bool fatal, char* storage, size_t room) {
  // An ERROR promises that what came before it is written out; so does the end of a process.
  if (level == QUENZ_ERROR || fatal) write_out_without_waiting();

  TextBuffer text(storage, room);
  const bool color = s_quenz_color.load(std::memory_order_relaxed);
  bool have_plain = false;
  {
    const DirectFile file;
    if (file.fd() >= 0) {
      build_message(layout, level, fmt, args, caller_errno, nullptr, &text, nullptr);
      write_fully(file.fd(), text.data(), text.size(), file.is_pipe());
      have_plain = true;
    }
  }
  if (!stdout_takes(level)) return;
  if (color || !have_plain) {
    build_message(layout, level, fmt, args, caller_errno, color ? &text : nullptr,
                  color ? nullptr : &text, nullptr);
  }
  write_stdout_directly(text, fatal);
}

// The C library's assertion-failure line: its routine could wait for a lock or for memory that
// the interrupted call holds.
void fail_assertion_directly(const char* file, unsigned line, const char* function) {
  char storage[512];
  TextBuffer out(storage, sizeof storage);
  const auto add = [&out](const char* bytes) { out.append(bytes, strlen(bytes)); };
  if (program_invocation_short_name[0] != '\0') {
    add(program_invocation_short_name);
    add(": ");
  }
  add(file);
  add(":");
  char number[12];
  out.append(number,
             static_cast<size_t>(std::to_chars(number, number + sizeof number, line).ptr - number));
  add(": ");
  add(function);
  add(": Assertion `false' failed.\n");
  write_fully(2, out.data(), out.size(), false);
  abort();
}

}  // namespace quenz
