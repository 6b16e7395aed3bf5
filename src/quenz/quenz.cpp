// quenz: the whole library in one unit, in the order data flows through it:
// settings, start-up and shut-down, header, rendering and output, fatal path.

// The fatal path calls the C library's assertion-failure routine whatever NDEBUG says, and
// <assert.h> declares it only when assertions are compiled in.
#undef NDEBUG
#include "quenz/quenz.h"

#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>    // settings shared between threads
#include <charconv>  // locale-independent numbers in the header
#include <cmath>     // std::nearbyint for the elapsed time
#include <cstdint>
#include <mutex>  // keeps the log-file stream alive while a message is written to it
#include <new>    // std::bad_alloc

namespace {

// ==== Settings ================================================================================

// Settings are relaxed atomics: any thread may change them while others log, and a reader only
// needs some recent value. The values below are in force from the moment the library is mapped.
std::atomic<int32_t> s_quenz_level{QUENZ_WARN};
std::atomic<bool> s_quenz_color{true};
std::atomic<const char*> s_quenz_file{nullptr};  // borrowed from the caller, never copied

// The stream is owned. Writers hold s_quenz_file_mutex while they use it so that
// quenz_set_file and the shut-down never close a stream under a message being written.
std::atomic<FILE*> s_quenz_file_handle{nullptr};
std::mutex s_quenz_file_mutex;  // constant-initialised and trivially destroyed: usable at exit

// Written once by the start-up, before any host code can log.
int32_t s_quenz_global_rank = 0;
int32_t s_quenz_global_size = 1;
int32_t s_quenz_local_rank = 0;
int32_t s_quenz_local_size = 1;
uint64_t s_quenz_start = 0;  // milliseconds since the Unix epoch

constexpr const char* kReset = "\033[0m";
constexpr const char* kBold = "\033[1m";

// Indexed by level 1..5; each level text is its colour code, a five-column name and the reset.
constexpr const char* kLevelColor[6] = {"",           "\033[1;31m", "\033[1;32m",
                                        "\033[1;33m", "\033[0;36m", "\033[0;37m"};
constexpr const char* kLevelText[6] = {
    "",
    "\033[1;31mERROR\033[0m",
    "\033[1;32mINFO \033[0m",
    "\033[1;33mWARN \033[0m",
    "\033[0;36mDEBUG\033[0m",
    "\033[0;37mTRACE\033[0m",
};
constexpr size_t kColorCodeLength = 7;
constexpr size_t kResetLength = 4;
constexpr size_t kLevelTextLength = 16;

bool is_named_level(int32_t level) { return level >= QUENZ_ERROR && level <= QUENZ_TRACE; }

uint64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

extern "C" QUENZ_API quenz_level_t quenz_get_level(void) {
  return static_cast<quenz_level_t>(s_quenz_level.load(std::memory_order_relaxed));
}

extern "C" QUENZ_API void quenz_set_level(quenz_level_t level) {
  s_quenz_level.store(static_cast<int32_t>(level), std::memory_order_relaxed);
}

extern "C" QUENZ_API quenz_level_t quenz_get_level_str(const char* name) {
  if (name == nullptr) return QUENZ_ERROR;
  const size_t length = strlen(name);
  if (length == 5) {
    if (memcmp(name, "TRACE", 5) == 0) return QUENZ_TRACE;
    if (memcmp(name, "DEBUG", 5) == 0) return QUENZ_DEBUG;
  } else if (length == 4) {
    if (memcmp(name, "WARN", 4) == 0) return QUENZ_WARN;
    if (memcmp(name, "INFO", 4) == 0) return QUENZ_INFO;
  }
  return QUENZ_ERROR;  // "ERROR" and every unknown name
}

extern "C" QUENZ_API void quenz_set_level_str(const char* name) {
  quenz_set_level(quenz_get_level_str(name));
}

// The one test every logging call makes first: a single signed comparison.
extern "C" QUENZ_API int quenz_is_active(quenz_level_t level) {
  return static_cast<int32_t>(level) <= s_quenz_level.load(std::memory_order_relaxed);
}

extern "C" QUENZ_API int quenz_is_color(void) {
  return s_quenz_color.load(std::memory_order_relaxed) ? 1 : 0;
}

extern "C" QUENZ_API void quenz_set_color(int enabled) {
  s_quenz_color.store(enabled != 0, std::memory_order_relaxed);
}

extern "C" QUENZ_API void quenz_set_color_str(const char* text) {
  const bool off = text != nullptr && strlen(text) == 3 && memcmp(text, "OFF", 3) == 0;
  quenz_set_color(off ? 0 : 1);
}

extern "C" QUENZ_API const char* quenz_color(quenz_level_t level) {
  return is_named_level(level) ? kLevelColor[level] : "";
}

extern "C" QUENZ_API const char* quenz_get_file(void) {
  return s_quenz_file.load(std::memory_order_relaxed);
}

extern "C" QUENZ_API void quenz_set_file(const char* path) {
  std::lock_guard<std::mutex> lock(s_quenz_file_mutex);
  s_quenz_file.store(path, std::memory_order_relaxed);
  // The old stream is closed first even when the path is the same, so the file is reopened.
  if (FILE* old = s_quenz_file_handle.exchange(nullptr, std::memory_order_relaxed)) fclose(old);
  if (path != nullptr) s_quenz_file_handle.store(fopen(path, "a"), std::memory_order_relaxed);
}

extern "C" QUENZ_API int quenz_dist_global_rank(void) { return s_quenz_global_rank; }
extern "C" QUENZ_API int quenz_dist_global_size(void) { return s_quenz_global_size; }
extern "C" QUENZ_API int quenz_dist_local_rank(void) { return s_quenz_local_rank; }
extern "C" QUENZ_API int quenz_dist_local_size(void) { return s_quenz_local_size; }

// ==== Start-up and shut-down ==================================================================

namespace {

// Numbers from the environment read like strtol base 10 with no end pointer: leading blanks,
// a sign, digits up to the first other byte, 0 when there are none, saturated at 64 bits.
long read_number(const char* text) { return strtol(text, nullptr, 10); }

// Ranks and sizes keep the low 32 bits.
int32_t read_rank(const char* text) {
  return static_cast<int32_t>(static_cast<uint32_t>(read_number(text)));
}

struct RankGroup {
  const char* local_rank;
  const char* local_size;
  const char* global_rank;
  const char* global_size;
};

// Tried in this order; the first group whose four names are all present wins.
constexpr RankGroup kRankGroups[] = {
    {"ZARP_LOCAL_RANK_DEVICE", "MPISIZE", "MPIRANK", "MPISIZE"},
    {"LOCAL_RANK", "LOCAL_WORLD_SIZE", "RANK", "WORLD_SIZE"},
    {"OMPI_COMM_WORLD_LOCAL_RANK", "OMPI_COMM_WORLD_LOCAL_SIZE", "OMPI_COMM_WORLD_RANK",
     "OMPI_COMM_WORLD_SIZE"},
};

void read_ranks() {
  for (const RankGroup& group : kRankGroups) {
    const char* local_rank = getenv(group.local_rank);
    if (local_rank == nullptr) continue;
    const char* local_size = getenv(group.local_size);
    if (local_size == nullptr) continue;
    const char* global_rank = getenv(group.global_rank);
    if (global_rank == nullptr) continue;
    const char* global_size = getenv(group.global_size);
    if (global_size == nullptr) continue;
    s_quenz_local_rank = read_rank(local_rank);
    s_quenz_local_size = read_rank(local_size);
    s_quenz_global_rank = read_rank(global_rank);
    s_quenz_global_size = read_rank(global_size);
    return;
  }
}

// Runs when the library is loaded: before main for a linked host, inside dlopen otherwise.
__attribute__((constructor)) void quenz_init() {
  if (const char* level = getenv("QUENZ_LOG")) quenz_set_level_str(level);

  // The first load in a process tree publishes its start so that children and later loads
  // count elapsed time from the same moment.
  if (const char* start = getenv("QUENZ_TIME")) {
    s_quenz_start = static_cast<uint64_t>(read_number(start));
  } else {
    s_quenz_start = now_ms();
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits - 1, s_quenz_start);
    *result.ptr = '\0';
    setenv("QUENZ_TIME", digits, 1);
  }

  read_ranks();

  if (const char* color = getenv("QUENZ_COLOR")) quenz_set_color_str(color);
  // The path stays in the environment, borrowed like any other.
  if (const char* path = getenv("QUENZ_FILE")) quenz_set_file(path);
}

// Runs when the library is unloaded or the process exits normally (not on abort).
__attribute__((destructor)) void quenz_fini() {
  std::lock_guard<std::mutex> lock(s_quenz_file_mutex);
  if (FILE* stream = s_quenz_file_handle.exchange(nullptr, std::memory_order_relaxed)) {
    fflush(stream);
    fclose(stream);
  }
}

}  // namespace

// ==== Header ==================================================================================

namespace {

// A byte buffer that lives in storage the caller provides (the stack, for ordinary messages)
// and moves to the heap only for long ones, so that a message allocates nothing in the common
// case.
class TextBuffer {
 public:
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  ~TextBuffer() {
    if (data_ != storage_) ::operator delete(data_);
  }

  void append(const char* bytes, size_t count) {
    if (count > capacity_ - size_) grow(count);
    memcpy(data_ + size_, bytes, count);
    size_ += count;
  }
  void push_back(char byte) {
    if (size_ == capacity_) grow(1);
    data_[size_++] = byte;
  }
  void append_spaces(size_t count) {
    if (count > capacity_ - size_) grow(count);
    memset(data_ + size_, ' ', count);
    size_ += count;
  }
  // Copies text that becomes part of a printf format, so every '%' is doubled to print once.
  void append_literal(const char* bytes, size_t count) {
    for (;;) {
      const char* percent = static_cast<const char*>(memchr(bytes, '%', count));
      if (percent == nullptr) return append(bytes, count);
      const size_t through_percent = static_cast<size_t>(percent - bytes) + 1;
      append(bytes, through_percent);
      push_back('%');
      bytes += through_percent;
      count -= through_percent;
    }
  }
  // The bytes as a C string; valid until the next change.
  const char* c_str() {
    push_back('\0');
    --size_;
    return data_;
  }
  const char* data() const { return data_; }
  size_t size() const { return size_; }

 protected:
  TextBuffer(char* storage, size_t capacity)
      : storage_(storage), data_(storage), capacity_(capacity) {}

 private:
  void grow(size_t extra) {
    size_t capacity = capacity_ * 2;
    while (capacity - size_ < extra) capacity *= 2;
    char* data = static_cast<char*>(::operator new(capacity));  // throws std::bad_alloc
    memcpy(data, data_, size_);
    if (data_ != storage_) ::operator delete(data_);
    data_ = data;
    capacity_ = capacity;
  }

  char* const storage_;
  char* data_;
  size_t size_ = 0;
  size_t capacity_;
};

template <size_t kInline>
class StackText : public TextBuffer {
 public:
  StackText() : TextBuffer(storage_, kInline) {}

 private:
  char storage_[kInline];
};

// Room for any header short of a tag or file name full of '%' (both are doubled).
using HeaderText = StackText<512>;
// Room for an ordinary message with its headers.
using MessageText = StackText<4096>;

// The header comes in two forms: with its escape codes (standard output with colour on) and
// without (colour off, and the log file). Both are written side by side so neither has to be
// stripped afterwards; the plain one equals remove_color applied to the coloured one.
struct HeaderPair {
  TextBuffer* colored;  // null when not wanted
  TextBuffer* plain;    // null when not wanted

  void code(const char* escape, size_t length) {
    if (colored) colored->append(escape, length);
  }
  void text(const char* bytes, size_t count) {
    if (colored) colored->append(bytes, count);
    if (plain) plain->append(bytes, count);
  }
  void spaces(size_t count) {
    if (colored) colored->append_spaces(count);
    if (plain) plain->append_spaces(count);
  }
  // Caller-supplied bytes (tag, file name): '%' doubled, escape codes stripped in the plain form.
  void literal(const char* bytes, size_t count);
};

using Columns = int64_t;  // signed: a crowded header can overrun its budget

constexpr Columns kHeaderBudget = 40;
constexpr size_t kTagShownWhole = 20;  // a longer tag shows its first 17 bytes and "..."
constexpr size_t kTagCutTo = 17;

// Decimal text of n; a minus sign is a column like a digit, so negative values keep the width.
struct Decimal {
  char digits[12];
  size_t length;
  explicit Decimal(int32_t n) {
    length = static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits);
  }
};

// Seconds since the start with two decimals, right-aligned in six columns (wider when needed).
// The milliseconds go through single precision first, so 5 ms shows 0.00 and 45 ms 0.05. A
// start later than now (clocks of different hosts) shows a small negative time, not a wrapped
// one of about 1.8e16 s. The digits do not depend on the host's locale.
size_t format_elapsed(char* out, uint64_t now, uint64_t start) {
  const bool negative = now < start;
  const float seconds = static_cast<float>(negative ? start - now : now - start) / 1000.0f;
  // A float times 100 is exact in double, and nearbyint rounds as printf's %.2f does (to
  // nearest, ties to even, honouring the current rounding mode).
  const auto cents = static_cast<uint64_t>(std::nearbyint(static_cast<double>(seconds) * 100.0));
  char text[32];
  char* end = text + sizeof text;
  char* begin = end;
  *--begin = static_cast<char>('0' + cents % 10);
  *--begin = static_cast<char>('0' + cents / 10 % 10);
  *--begin = '.';
  uint64_t whole = cents / 100;
  do {
    *--begin = static_cast<char>('0' + whole % 10);
    whole /= 10;
  } while (whole != 0);
  if (negative) *--begin = '-';
  const size_t length = static_cast<size_t>(end - begin);
  const size_t pad = length < 6 ? 6 - length : 0;
  memset(out, ' ', pad);
  memcpy(out + pad, begin, length);
  return pad + length;
}

// A text view of one caller string, measured once.
struct View {
  const char* data;
  size_t size;
};

// The file name of a path: after the last '/', up to the last '.' after that.
View file_name(View path) {
  const char* slash = static_cast<const char*>(memrchr(path.data, '/', path.size));
  const char* begin = slash ? slash + 1 : path.data;
  const char* path_end = path.data + path.size;
  const char* dot =
      static_cast<const char*>(memrchr(begin, '.', static_cast<size_t>(path_end - begin)));
  const char* end = dot ? dot : path_end;
  return {begin, static_cast<size_t>(end - begin)};
}

// Builds the header of one message into one or both forms. The 40-column budget is settled
// before anything is written so that the file name gets whatever the line, rank and tag leave.
void quenz_format(int32_t level, View tag, View path, int32_t line, HeaderPair out) {
  Columns space = kHeaderBudget;

  const Decimal line_text(line);
  if (line != 0) space -= static_cast<Columns>(line_text.length) + 3;  // " (" and ")"

  const int32_t size = s_quenz_global_size;
  const bool show_rank = size > 1;
  const Decimal rank_text(s_quenz_global_rank);
  const Decimal size_text(size);
  if (show_rank) space -= static_cast<Columns>(rank_text.length + size_text.length) + 3;

  const bool tag_cut = tag.size > kTagShownWhole;
  const size_t tag_shown = tag_cut ? kTagCutTo : tag.size;
  if (tag.size == 0) {
    space -= 1;  // a single space stands for the missing tag
  } else {
    space -= static_cast<Columns>(tag_shown) + 3 + (tag_cut ? 3 : 0);
  }

  // The name keeps its beginning when cut. With fewer than three columns left (a crowded
  // header) only the "..." marker is shown and the header grows by what it lacks.
  const View name = file_name(path);
  bool name_cut = false;
  size_t name_shown = name.size;
  if (name.size != 0 && static_cast<Columns>(name.size) > space) {
    name_cut = true;
    name_shown = space > 3 ? static_cast<size_t>(space - 3) : 0;
    space = 0;
  } else {
    space -= static_cast<Columns>(name.size);
  }

  if (show_rank) {
    out.text("[", 1);
    out.code(kBold, 4);
    out.text(rank_text.digits, rank_text.length);
    out.text("/", 1);
    out.text(size_text.digits, size_text.length);
    out.code(kReset, 4);
    out.text("]", 1);
  }

  out.text("[", 1);
  if (is_named_level(level)) {
    const char* level_text = kLevelText[level];
    out.code(level_text, kColorCodeLength);
    out.text(level_text + kColorCodeLength, 5);
    out.code(level_text + kColorCodeLength + 5, kResetLength);
  }
  char elapsed[40];
  elapsed[0] = ']';
  elapsed[1] = '[';
  size_t elapsed_length = 2 + format_elapsed(elapsed + 2, now_ms(), s_quenz_start);
  elapsed[elapsed_length++] = ']';
  out.text(elapsed, elapsed_length);

  if (tag.size == 0) {
    out.text(" ", 1);
  } else {
    out.text("[", 1);
    out.code(kBold, 4);
    out.literal(tag.data, tag_shown);
    if (tag_cut) out.text("...", 3);
    out.code(kReset, 4);
    out.text("] ", 2);
  }

  out.code(kBold, 4);
  if (name_cut) out.text("...", 3);
  out.literal(name.data, name_shown);
  out.code(kReset, 4);

  if (line != 0) {
    out.text(" (", 2);
    out.code(kBold, 4);
    out.text(line_text.digits, line_text.length);
    out.code(kReset, 4);
    out.text(")", 1);
  }

  if (space > 0) out.spaces(static_cast<size_t>(space));
}

}  // namespace

// ==== Rendering and output ====================================================================

namespace {

// Removes every colour sequence: ESC, one or more of '[', digits and ';', then 'm'. Because
// 'm' is not in that set, a greedy run either ends at 'm' (a match) or there is no match at
// this ESC at all, so one left-to-right pass finds the same leftmost non-overlapping matches
// as a regular-expression replace would. Stateless, so it also serves messages logged during
// process exit. Appends the result to `out`.
void remove_color(const char* bytes, size_t count, TextBuffer& out) {
  const char* const end = bytes + count;
  for (;;) {
    const char* escape =
        static_cast<const char*>(memchr(bytes, '\033', static_cast<size_t>(end - bytes)));
    if (escape == nullptr) return out.append(bytes, static_cast<size_t>(end - bytes));
    const char* run = escape + 1;
    while (run != end && (*run == '[' || *run == ';' || (*run >= '0' && *run <= '9'))) ++run;
    const bool match = run != escape + 1 && run != end && *run == 'm';
    if (match) {
      out.append(bytes, static_cast<size_t>(escape - bytes));
      bytes = run + 1;
    } else {
      out.append(bytes, static_cast<size_t>(escape + 1 - bytes));
      bytes = escape + 1;
    }
  }
}

void HeaderPair::literal(const char* bytes, size_t count) {
  if (colored) colored->append_literal(bytes, count);
  if (plain) {
    if (memchr(bytes, '\033', count) == nullptr) {
      plain->append_literal(bytes, count);
    } else {
      StackText<256> stripped;
      remove_color(bytes, count, stripped);
      plain->append_literal(stripped.data(), stripped.size());
    }
  }
}

// The colour around each line's text. INFO and TRACE lines stay uncoloured.
const char* line_color(int32_t level) {
  switch (level) {
    case QUENZ_ERROR:
    case QUENZ_WARN:
    case QUENZ_DEBUG:
      return kLevelColor[level];
    default:
      return nullptr;
  }
}

// Puts the header and the line colour around every line of `fmt`. A final line feed opens no
// extra line; a line ending in a carriage return gets no line feed so that the next output
// overwrites it. Lines are split on the format, so a line feed inside an argument is not.
void assemble(const char* fmt, const char* open, const TextBuffer& header, TextBuffer& out,
              bool plain) {
  const char* position = fmt;
  const char* const end = fmt + strlen(fmt);
  while (position < end) {
    const char* feed =
        static_cast<const char*>(memchr(position, '\n', static_cast<size_t>(end - position)));
    const char* line_end = feed ? feed : end;
    const size_t length = static_cast<size_t>(line_end - position);
    out.append(header.data(), header.size());
    if (plain) {
      remove_color(position, length, out);
    } else {
      if (open) out.append(open, kColorCodeLength);
      out.append(position, length);
      if (open) out.append(kReset, kResetLength);
    }
    if (length == 0 || position[length - 1] != '\r') out.push_back('\n');
    position = feed ? feed + 1 : end;
  }
}

void write_log_file(const char* text, va_list args) {
  std::lock_guard<std::mutex> lock(s_quenz_file_mutex);
  if (FILE* stream = s_quenz_file_handle.load(std::memory_order_relaxed)) {
    va_list copy;
    va_copy(copy, args);
    vfprintf(stream, text, copy);
    va_end(copy);
  }
}

// The body of every logging call. The decorated text is the format that the C library expands
// against the arguments, once per sink, each sink from its own copy of the argument list.
void quenz_log_impl(quenz_level_t level, const char* tag, const char* file, int line,
                    const char* fmt, va_list args) {
  if (fmt == nullptr || !quenz_is_active(level)) return;
  if (*fmt == '\0') return;  // an empty format writes nothing, not even a header
  if (tag == nullptr) tag = "";
  if (file == nullptr) file = "";

  // Read once, so that both sinks of one message see the same settings.
  const bool color = s_quenz_color.load(std::memory_order_relaxed);
  const bool to_file = s_quenz_file_handle.load(std::memory_order_relaxed) != nullptr;

  HeaderText colored_header;
  HeaderText plain_header;
  quenz_format(level, {tag, strlen(tag)}, {file, strlen(file)}, line,
               {color ? &colored_header : nullptr, !color || to_file ? &plain_header : nullptr});

  if (color) {
    MessageText text;
    assemble(fmt, line_color(level), colored_header, text, false);
    va_list copy;
    va_copy(copy, args);
    vfprintf(stdout, text.c_str(), copy);
    va_end(copy);
  }
  if (!color || to_file) {
    MessageText text;
    assemble(fmt, line_color(level), plain_header, text, true);
    if (!color) {
      va_list copy;
      va_copy(copy, args);
      vfprintf(stdout, text.c_str(), copy);
      va_end(copy);
    }
    if (to_file) write_log_file(text.c_str(), args);
  }
}

}  // namespace

extern "C" QUENZ_API void quenz_vlog(quenz_level_t level, const char* tag, const char* file,
                                     int line, const char* fmt, va_list args) {
  quenz_log_impl(level, tag, file, line, fmt, args);
}

extern "C" QUENZ_API void quenz_log(quenz_level_t level, const char* tag, const char* file,
                                    int line, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  quenz_log_impl(level, tag, file, line, fmt, args);
  va_end(args);
}

// ==== Fatal path ==============================================================================

extern "C" QUENZ_API void quenz_vthrow(const char* tag, const char* file, int line, const char* fmt,
                                       va_list args) {
  // A fatal call must end the process whatever happens while the message is built, so even
  // running out of memory there does not unwind into a caller that declared this noreturn.
  try {
    quenz_log_impl(QUENZ_ERROR, tag, file, line, fmt, args);
  } catch (...) {
  }
  // abort runs no exit handlers: write out every stream, the log file and the host's own.
  fflush(nullptr);
  __assert_fail("false", __FILE__, __LINE__, __PRETTY_FUNCTION__);
}

extern "C" QUENZ_API void quenz_throw(const char* tag, const char* file, int line, const char* fmt,
                                      ...) {
  va_list args;
  va_start(args, fmt);
  quenz_vthrow(tag, file, line, fmt, args);
}
