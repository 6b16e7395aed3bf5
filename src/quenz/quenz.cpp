// The exported logging, fatal, flush and log-file functions: the level test, then the one path
// every message takes — the header settled, the message built in this thread's buffers, each
// sink given it whole — or, for a call made while the thread is already inside the library, the
// re-entrant path.
//
// Invariant: an inactive message costs the level test alone; no call throws, blocks on a lock
// its own thread holds, or ends the process (but the fatal ones, which always do).

// The fatal path calls the C library's assertion-failure routine whatever NDEBUG says, and
// <assert.h> declares it only when assertions are compiled in.
#undef NDEBUG
#include <assert.h>
#include <execinfo.h>  // backtrace
#include <pthread.h>
#include <stdio.h>
#include <time.h>

#include <memory>  // unique_ptr
#include <new>     // nothrow

#include "quenz/frames.h"
#include "quenz/internal.h"

namespace quenz {
namespace {

// A call made while this thread is already inside, or by a thread without buffers: a header
// of its own, fixed storage, no lock.
__attribute__((noinline)) void log_without_buffers(int32_t level, const char* tag, const char* file,
                                                   int line, const char* fmt, va_list args,
                                                   int caller_errno, bool fatal) {
  HeaderLayout layout;
  // A tag is never shown past its 20th byte, so a longer one need not be measured.
  quenz_format(level, {tag, strnlen(tag, kTagShownWhole + 1)}, {file, strlen(file)}, line, layout);
  note_logged();
  const Message message{level,   tag,     file,    line,    &layout,
                        nullptr, nullptr, nullptr, nullptr, level == QUENZ_ERROR};
  log_direct(message, fmt, args, caller_errno, fatal);
}

// The bare form of text logged as it stands (quenz_log_text): its bytes, NULs included, less
// their colour sequences and a final line feed, as the walk gives a format's bare form.
void make_bare_text(View raw, TextBuffer& bare) {
  bare.clear();
  if (!bare.reserve(raw.size)) return;  // short of memory: the walk's form stays
  char* const out = bare.extend(raw.size);
  size_t size = remove_color(raw.data, raw.size, out);
  if (size != 0 && out[size - 1] == '\n') --size;
  bare.set_size(size);
}

void log_message(int32_t level, const char* tag, const char* file, int line, const char* fmt,
                 va_list args, bool fatal, const View* raw = nullptr, View fields = {nullptr, 0}) {
  if (*fmt == '\0') return;  // an empty format writes nothing, not even a header
  if (tag == nullptr) tag = "";
  if (file == nullptr) file = "";
  const ErrnoKept errno_kept;

  if (inside_library()) {
    log_without_buffers(level, tag, file, line, fmt, args, errno_kept.value(), fatal);
    return;
  }
  const InsideLibrary inside;
  // A switch recorded by a handler, and the files it replaced, before this message.
  if (s_quenz_work_pending.load(std::memory_order_relaxed)) do_pending_work();
  ThreadTexts* texts = thread_texts();
  if (texts == nullptr) {  // no memory for this thread's buffers: fixed storage still serves
    log_without_buffers(level, tag, file, line, fmt, args, errno_kept.value(), fatal);
    return;
  }
  const HeaderLayout& layout = settle_cached_header(*texts->header, level, tag, file, line);
  note_logged();
  Message message{level,   tag,     file,    line,    &layout,
                  nullptr, nullptr, nullptr, nullptr, level == QUENZ_ERROR};
  message.fields = fields.data;
  message.fields_size = fields.size;

  // Read once, so that every sink of one message sees the same settings.
  const bool color = s_quenz_color.load(std::memory_order_relaxed);
  unsigned wanted[kSinkCount];
  unsigned forms = 0;
  for_each_row(
      [&](int row, const SinkRow& sink) { forms |= wanted[row] = sink.wants(level, color); });
  MessageForms made;
  if ((forms & kColoredForm) != 0) made.colored = &texts->colored;
  if ((forms & kPlainForm) != 0) made.plain = &texts->plain;
  if ((forms & kBareForm) != 0) made.bare = &texts->bare;
  build_message(layout, level, fmt, args, errno_kept.value(), made, &texts->format);
  if (raw != nullptr && made.bare != nullptr) make_bare_text(*raw, *made.bare);
  message.colored = made.colored;
  message.plain = made.plain;
  message.bare = made.bare;
  message.encoded = &texts->json;
  // An ERROR is on every sink before the call returns.
  write_message(message, wanted);

  texts->colored.shrink_to(kKeptPerBuffer);
  texts->plain.shrink_to(kKeptPerBuffer);
  texts->bare.shrink_to(kKeptPerBuffer);
  texts->json.shrink_to(kKeptPerBuffer);
  texts->format.shrink_to(kKeptPerBuffer);
}

// The body of every logging call: the level test, then the message.
void quenz_log_impl(quenz_level_t level, const char* tag, const char* file, int line,
                    const char* fmt, va_list args) {
  if (fmt == nullptr || !is_active(level, tag) || !any_sink_takes(level)) return;
  log_message(level, tag, file, line, fmt, args, false);
}

}  // namespace
}  // namespace quenz

using quenz::any_sink_takes;
using quenz::is_active;

extern "C" QUENZ_API void quenz_vlog(quenz_level_t level, const char* tag, const char* file,
                                     int line, const char* fmt, va_list args) {
  quenz::quenz_log_impl(level, tag, file, line, fmt, args);
}

extern "C" QUENZ_API void quenz_log(quenz_level_t level, const char* tag, const char* file,
                                    int line, const char* fmt, ...) {
  // Tested before the argument list is set up, so an inactive message costs one comparison.
  if (fmt == nullptr || !is_active(level, tag) || !any_sink_takes(level)) return;
  va_list args;
  va_start(args, fmt);
  quenz::log_message(level, tag, file, line, fmt, args, false);
  va_end(args);
}

extern "C" QUENZ_API void quenz_log_always(quenz_level_t level, const char* tag, const char* file,
                                           int line, const char* fmt, ...) {
  if (fmt == nullptr || !any_sink_takes(level)) return;
  va_list args;
  va_start(args, fmt);
  quenz::log_message(level, tag, file, line, fmt, args, false);
  va_end(args);
}

namespace quenz {
namespace {
void log_format(int32_t level, const char* tag, const char* file, int line, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  log_message(level, tag, file, line, fmt, args, false);
  va_end(args);
}

// `fmt` prints `raw` (it has no conversion); the JSON file takes `raw` itself.
void log_raw(int32_t level, const char* tag, const char* file, int line, View raw, View fields,
             const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  log_message(level, tag, file, line, fmt, args, false, &raw, fields);
  va_end(args);
}

// Text as it stands, and the JSON file's fields (none: {nullptr, 0}).
void log_text(quenz_level_t level, const char* tag, const char* file, int line, const char* text,
              size_t size, View fields) {
  if (text == nullptr || size == 0 || !any_sink_takes(level)) return;
  // The format that prints the text: each '%' doubled, each NUL as the four characters \x00.
  size_t room = 1;
  for (size_t i = 0; i < size; ++i) room += text[i] == '%' ? 2 : text[i] == '\0' ? 4 : 1;
  const std::unique_ptr<char[]> format(new (std::nothrow) char[room]);
  if (format == nullptr) return;
  char* at = format.get();
  for (size_t i = 0; i < size; ++i) {
    if (text[i] == '\0') {
      memcpy(at, "\\x00", 4);
      at += 4;
      continue;
    }
    *at++ = text[i];
    if (text[i] == '%') *at++ = '%';
  }
  *at = '\0';
  log_raw(level, tag, file, line, {text, size}, fields, format.get());
}
}  // namespace
}  // namespace quenz

extern "C" QUENZ_API void quenz_log_text(quenz_level_t level, const char* tag, const char* file,
                                         int line, const char* text, size_t size) {
  quenz::log_text(level, tag, file, line, text, size, {nullptr, 0});
}

extern "C" QUENZ_API void quenz_log_fields(quenz_level_t level, const char* tag, const char* file,
                                           int line, const char* text, size_t size,
                                           const char* fields, size_t fields_size) {
  // Fields that are not one JSON object are left out: the JSON file stays valid.
  const bool valid = fields != nullptr && quenz::is_json_object(fields, fields_size);
  quenz::log_text(level, tag, file, line, text, size,
                  valid ? quenz::View{fields, fields_size} : quenz::View{nullptr, 0});
}

// The message expanded first, its '%'s doubled, and the frames after it become one format, so
// that every line gets the header.
extern "C" QUENZ_API __attribute__((noinline)) void quenz_log_stack(quenz_level_t level,
                                                                    const char* tag,
                                                                    const char* file, int line,
                                                                    const char* fmt, ...) {
  if (fmt == nullptr || !is_active(level, tag) || !any_sink_takes(level)) return;
  const quenz::ErrnoKept errno_kept;
  void* frames[64];
  const int count = backtrace(frames, 64);

  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  va_list alone;  // for the message without its stack, where memory runs short
  va_copy(alone, args);
  const int size = vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  const size_t text_size = size > 0 ? static_cast<size_t>(size) : 0;
  // Allocations that do not throw: nothing may throw through the C interface (an MPI_Abort
  // logs through here), and short of memory the message still goes out, without its stack.
  constexpr size_t kFramesRoom = 16384 + 65536;
  constexpr size_t kDumpRoom = 65536;
  const std::unique_ptr<char[]> text_storage(new (std::nothrow) char[text_size + 1]);
  const std::unique_ptr<char[]> format_storage(
      new (std::nothrow) char[2 * text_size + kFramesRoom + 1]);
  const std::unique_ptr<char[]> dump_storage(new (std::nothrow) char[kDumpRoom]);
  char* const text = text_storage.get();
  char* const format = format_storage.get();
  char* const dump = dump_storage.get();
  if (text == nullptr || format == nullptr || dump == nullptr) {
    va_end(again);
    quenz::log_message(level, tag, file, line, fmt, alone, false);
    va_end(alone);
    return;
  }
  va_end(alone);
  if (size > 0) vsnprintf(text, text_size + 1, fmt, again);
  va_end(again);

  size_t length = 0;
  for (size_t i = 0; i < text_size; ++i) {
    format[length++] = text[i];
    if (text[i] == '%') format[length++] = '%';
  }
  if (length != 0 && format[length - 1] == '\n') --length;
  quenz::Line out(format + length, kFramesRoom);
  // From the caller's frame on: the walk may add frames of its own before this function's (a
  // sanitizer's interceptor does).
  const auto caller = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  int first = 0;
  while (first < count && reinterpret_cast<uintptr_t>(frames[first]) != caller) ++first;
  if (first == count) first = count > 0 ? 1 : 0;
  quenz::describe_frames(out, frames + first, count - first, false);
  const size_t dumped = quenz::dump_interpreter_frames(dump, kDumpRoom);
  if (dumped != 0) quenz::append_python_frames(out, dump, dumped, pthread_self());
  *out.end() = '\0';
  quenz::log_format(level, tag, file, line, format);
}

extern "C" QUENZ_API void quenz_reclaim_crash_handlers(void) { quenz::reclaim_crash_report(); }

// `last` is written, through the atomic built-ins.
namespace {
// How far a coarse reading may be behind a precise one: its step, once more for a tick that is
// late after an idle spell (seen: 1.7 steps), and 20 ms to spare. Set at load, so that a call
// tests no guard; 0 (no coarse test) before that or where there is no coarse clock.
long long s_coarse_slack_ns = 0;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// Set at load. A host's own constructors may run before this in a static build: they find
// the safe value above.
const bool s_coarse_slack_set = [] {
  timespec resolution{};
  if (clock_getres(CLOCK_MONOTONIC_COARSE, &resolution) == 0) {
    s_coarse_slack_ns =
        2 * (static_cast<long long>(resolution.tv_sec) * 1000000000LL + resolution.tv_nsec) +
        20000000LL;
  }
  return true;
}();
}  // namespace

extern "C" QUENZ_API int quenz_interval_elapsed(
    long long* last,  // NOLINT(readability-non-const-parameter)
    double seconds) {
  // Most calls come well within the interval: the coarse clock, cheaper to read, tells them
  // apart. When even the coarse time past and the most it can lag are short of the interval,
  // the precise time past is too. The interval is made whole nanoseconds (rounded down, so the
  // test stays on the safe side) while the clock is read, and the time past is compared as an
  // integer: no conversion waits on the clock's answer.
  const long long seen_before = __atomic_load_n(last, __ATOMIC_RELAXED);
  const double interval_ns = seconds * 1e9;
  if (seen_before != 0 && s_coarse_slack_ns > 0 && interval_ns > 0 && interval_ns < 9e18) {
    const auto limit = static_cast<long long>(interval_ns);
    timespec coarse{};
    if (quenz::s_quenz_read_clock(CLOCK_MONOTONIC_COARSE, &coarse) == 0 &&
        static_cast<long long>(coarse.tv_sec) * 1000000000LL + coarse.tv_nsec + 1 - seen_before +
                s_coarse_slack_ns <
            limit) {
      return 0;
    }
  }
  timespec now_ts{};
  clock_gettime(CLOCK_MONOTONIC, &now_ts);
  // Never 0, which stands for "never logged".
  const long long now = static_cast<long long>(now_ts.tv_sec) * 1000000000LL + now_ts.tv_nsec + 1;
  long long seen = __atomic_load_n(last, __ATOMIC_RELAXED);
  for (;;) {
    if (seen != 0 && static_cast<double>(now - seen) < seconds * 1e9) return 0;
    // Of the threads that find the interval over, the one whose exchange lands logs.
    if (__atomic_compare_exchange_n(last, &seen, now, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
      return 1;
    }
  }
}

extern "C" QUENZ_API void quenz_flush(void) {
  const quenz::ErrnoKept errno_kept;
  if (quenz::inside_library()) {
    quenz::write_out_without_waiting(false);
    return;
  }
  const quenz::InsideLibrary inside;
  quenz::do_pending_work();
  quenz::flush_sinks();
}

extern "C" QUENZ_API void quenz_log_stacks(void) {
  const quenz::ErrnoKept errno_kept;
  quenz::StacksReason why;
  why.caller = __builtin_return_address(0);
  quenz::report_stacks(why);
}

extern "C" QUENZ_API void quenz_vthrow(const char* tag, const char* file, int line, const char* fmt,
                                       va_list args) {
  if (quenz::inside_library()) {
    // Interrupting this thread's own call: no lock, no allocation; straight out.
    if (fmt != nullptr && is_active(QUENZ_ERROR, tag)) {
      quenz::log_message(QUENZ_ERROR, tag, file, line, fmt, args, true);
    } else {
      quenz::write_out_without_waiting(true);
    }
    quenz::s_quenz_aborting.store(true);
    quenz::fail_assertion_directly(__FILE__, __LINE__, __PRETTY_FUNCTION__);
  }
  quenz::quenz_log_impl(QUENZ_ERROR, tag, file, line, fmt, args);
  // abort runs no exit handlers: write out every stream, the log file and the host's own too.
  fflush(nullptr);
  quenz::s_quenz_aborting.store(true);  // the crash report, if on, has nothing to add
  __assert_fail("false", __FILE__, __LINE__, __PRETTY_FUNCTION__);
}

extern "C" QUENZ_API void quenz_throw(const char* tag, const char* file, int line, const char* fmt,
                                      ...) {
  va_list args;
  va_start(args, fmt);
  quenz_vthrow(tag, file, line, fmt, args);
}
