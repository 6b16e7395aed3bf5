// The re-entrant path: a logging or fatal call made while this thread is already inside the
// library — a signal handler that interrupted a logging call, a printf conversion handler, a
// fork handler. The call it interrupted may hold the sinks' locks and buffers, so this one makes
// its message in fixed storage on the stack with the same builder, and has each sink write it
// straight to its descriptor, in table order.
//
// Invariant: nothing here waits for a lock or allocates; a message up to kDirectRoom bytes is
// written whole and a longer one is cut and ends its line; a file's descriptor is held against
// closing while it is written; a message never lands inside a terminal message that the
// interrupted call is half-way through writing (it follows that message instead).
#include <stdio.h>
#include <stdlib.h>  // abort

#include <charconv>

#include "quenz/internal.h"

namespace quenz {

namespace {

constexpr size_t kDirectRoom = 2048;

}  // namespace

// Each sink gets the one form it wants, made in the same storage in turn: the files first.
namespace {
// A caller without storage of its own gets it here, so that one with it (the crash report, on
// what may be a small stack) does not carry this on its stack too.
__attribute__((noinline)) void log_direct_in_own_storage(const Message& message, const char* fmt,
                                                         va_list args, int caller_errno, bool fatal,
                                                         bool written_out, unsigned rows) {
  char own[kDirectRoom];
  log_direct(message, fmt, args, caller_errno, fatal, own, sizeof own, written_out, rows);
}
}  // namespace

void log_direct(const Message& message, const char* fmt, va_list args, int caller_errno, bool fatal,
                char* storage, size_t room, bool written_out, unsigned rows) {
  if (storage == nullptr) {
    log_direct_in_own_storage(message, fmt, args, caller_errno, fatal, written_out, rows);
    return;
  }
  // An ERROR promises that what came before it is written out; so does the end of a process.
  if ((message.level == QUENZ_ERROR || fatal) && !written_out) write_out_without_waiting(fatal);

  TextBuffer text(storage, room);
  Message direct = message;
  const bool color = s_quenz_color.load(std::memory_order_relaxed);
  unsigned made = 0;  // the form the text holds
  for (int row = 0; row < kSinkCount; ++row) {
    const SinkRow* sink = &kSinks[row];
    const unsigned form = (rows & 1u << row) != 0 ? sink->wants(message.level, color) : 0;
    if (form == 0) continue;
    if (form != made) {
      MessageForms forms;
      (form == kColoredForm ? forms.colored
       : form == kPlainForm ? forms.plain
                            : forms.bare) = &text;
      build_message(*message.layout, message.level, fmt, args, caller_errno, forms, nullptr);
      made = form;
    }
    direct.colored = form == kColoredForm ? &text : nullptr;
    direct.plain = form == kPlainForm ? &text : nullptr;
    direct.bare = form == kBareForm ? &text : nullptr;
    sink->write_direct(direct, fatal);
  }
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
