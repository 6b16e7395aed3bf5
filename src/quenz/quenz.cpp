// quenz: the whole library in one unit, in the order data flows through it:
// settings, start-up and shut-down, header, rendering and output, fatal path.

// The fatal path calls the C library's assertion-failure routine whatever NDEBUG says, and
// <assert.h> declares it only when assertions are compiled in.
#undef NDEBUG
#include "quenz/quenz.h"

#include <assert.h>
#include <errno.h>
#include <pthread.h>  // pthread_atfork
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>  // write

#ifdef __SSE2__
#include <emmintrin.h>  // _mm_cvtsd_si64: round to an integer in the current rounding mode
#endif

#include <atomic>    // settings shared between threads
#include <charconv>  // locale-independent numbers in the header
#include <cmath>     // std::nearbyint where the processor's conversion is not at hand
#include <cstdint>
#include <memory>  // std::unique_ptr for a message longer than the log file's buffer
#include <mutex>   // keeps the log-file stream alive while a message is written to it
#include <new>     // std::bad_alloc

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

// Every rank of a job may append to the same file. stdio would flush its buffer wherever it
// fills, mid-line, and another process's bytes would land inside the line. So the library
// keeps its own buffer of whole messages and hands it to write(2) in one piece: on a file
// opened for appending, each such write lands whole at the end. Guarded by the mutex above.
constexpr size_t kFileBufferSize = 16384;
char s_quenz_file_buffer[kFileBufferSize];
size_t s_quenz_file_buffered = 0;

// Written once by the start-up, before any host code can log.
int32_t s_quenz_global_rank = 0;
int32_t s_quenz_global_size = 1;
int32_t s_quenz_local_rank = 0;
int32_t s_quenz_local_size = 1;
uint64_t s_quenz_start = 0;  // milliseconds since the Unix epoch

constexpr const char* kReset = "\033[0m";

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

// Writes all of `bytes`, going on after a partial write; errors are ignored.
void write_all(int fd, const char* bytes, size_t count) {
  while (count > 0) {
    const ssize_t written = write(fd, bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes += written;
    count -= static_cast<size_t>(written);
  }
}

// Writes out the messages buffered for `stream`. The caller holds s_quenz_file_mutex.
void flush_file_buffer(FILE* stream) {
  if (stream != nullptr && s_quenz_file_buffered > 0) {
    write_all(fileno(stream), s_quenz_file_buffer, s_quenz_file_buffered);
  }
  s_quenz_file_buffered = 0;
}

// Writes out and closes the log file, if one is open. The caller holds s_quenz_file_mutex.
void close_log_file() {
  FILE* stream = s_quenz_file_handle.exchange(nullptr, std::memory_order_relaxed);
  flush_file_buffer(stream);
  if (stream != nullptr) fclose(stream);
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
  // The old file is closed first even when the path is the same, so the file is reopened.
  close_log_file();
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

// Tried in this order; the first group whose four names are all present wins. The last one is
// what the Hydra launcher publishes; it comes after the others so that they keep their meaning.
constexpr RankGroup kRankGroups[] = {
    {"ZARP_LOCAL_RANK_DEVICE", "MPISIZE", "MPIRANK", "MPISIZE"},
    {"LOCAL_RANK", "LOCAL_WORLD_SIZE", "RANK", "WORLD_SIZE"},
    {"OMPI_COMM_WORLD_LOCAL_RANK", "OMPI_COMM_WORLD_LOCAL_SIZE", "OMPI_COMM_WORLD_RANK",
     "OMPI_COMM_WORLD_SIZE"},
    {"MPI_LOCALRANKID", "MPI_LOCALNRANKS", "PMI_RANK", "PMI_SIZE"},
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

  // A child must not inherit buffered messages that its parent writes as well: the buffer is
  // written out before fork, under the lock that the child then finds released.
  pthread_atfork(
      [] {
        s_quenz_file_mutex.lock();
        flush_file_buffer(s_quenz_file_handle.load(std::memory_order_relaxed));
      },
      [] { s_quenz_file_mutex.unlock(); }, [] { s_quenz_file_mutex.unlock(); });

  if (const char* color = getenv("QUENZ_COLOR")) quenz_set_color_str(color);
  // The path stays in the environment, borrowed like any other.
  if (const char* path = getenv("QUENZ_FILE")) quenz_set_file(path);
}

// Runs when the library is unloaded or the process exits normally (not on abort).
__attribute__((destructor)) void quenz_fini() {
  std::lock_guard<std::mutex> lock(s_quenz_file_mutex);
  close_log_file();
}

}  // namespace

// ==== Header ==================================================================================

namespace {

// Colour sequences are ESC, one or more of '[', digits and ';', then 'm'. Because 'm' is not in
// that set, a greedy run either ends at 'm' (a match) or there is no match at this ESC at all,
// so one left-to-right pass finds the same leftmost non-overlapping matches as a regular
// expression replace would. The scan keeps no state, so it also serves messages logged during
// process exit, after every static object of the library is gone.
//
// remove_color copies `count` bytes less their colour sequences to `out` (room for `count`
// bytes, not overlapping) and returns how many it wrote.
size_t remove_color(const char* bytes, size_t count, char* out) {
  const char* const end = bytes + count;
  char* written = out;
  for (;;) {
    const char* escape =
        static_cast<const char*>(memchr(bytes, '\033', static_cast<size_t>(end - bytes)));
    if (escape == nullptr) {
      memcpy(written, bytes, static_cast<size_t>(end - bytes));
      return static_cast<size_t>(written - out) + static_cast<size_t>(end - bytes);
    }
    const char* run = escape + 1;
    while (run != end && (*run == '[' || *run == ';' || (*run >= '0' && *run <= '9'))) ++run;
    const bool match = run != escape + 1 && run != end && *run == 'm';
    const char* kept_end = match ? escape : escape + 1;
    memcpy(written, bytes, static_cast<size_t>(kept_end - bytes));
    written += kept_end - bytes;
    bytes = match ? run + 1 : escape + 1;
  }
}

using Columns = int64_t;  // signed: a crowded header can overrun its budget

constexpr Columns kHeaderBudget = 40;
constexpr size_t kTagShownWhole = 20;  // a longer tag shows its first 17 bytes and "..."
constexpr size_t kTagCutTo = 17;
constexpr size_t kMaxPadding = kHeaderBudget;

// A text view of one caller string, measured once.
struct View {
  const char* data;
  size_t size;
};

// Decimal text of n; a minus sign is a column like a digit, so negative values keep the width.
// Written in place (set) rather than copied: a copy right after the byte-wise writes of the
// digits would stall on store forwarding.
struct Decimal {
  char digits[12];
  size_t length = 0;
  void set(int32_t n) {
    length = static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits);
  }
};

// Seconds since the start with two decimals, right-aligned in six columns (wider when needed).
// The milliseconds go through single precision first, so 5 ms shows 0.00 and 45 ms 0.05. A
// start later than now (clocks of different hosts) shows a small negative time, not a wrapped
// one of about 1.8e16 s. The digits do not depend on the host's locale.
struct Elapsed {
  char text[64];      // the field ends at text + 32; fixed-size copies may read on to the end
  const char* begin;  // where the field starts
  size_t length;
};

void format_elapsed(Elapsed& out, uint64_t now, uint64_t start) {
  const bool negative = now < start;
  const float seconds = static_cast<float>(negative ? start - now : now - start) / 1000.0f;
  // A float times 100 is exact in double, and below 2^61 however far the clocks are apart.
  // Rounding it to an integer as printf's %.2f would (to nearest, ties to even, in the current
  // rounding mode) is what the processor's own conversion does.
  const double hundredths = static_cast<double>(seconds) * 100.0;
#ifdef __SSE2__
  uint64_t cents = static_cast<uint64_t>(_mm_cvtsd_si64(_mm_set_sd(hundredths)));
#else
  uint64_t cents = static_cast<uint64_t>(std::nearbyint(hundredths));
#endif

  memset(out.text, ' ', sizeof out.text);
  char* const end = out.text + 32;
  char* begin = end;
  *--begin = static_cast<char>('0' + cents % 10);
  cents /= 10;
  *--begin = static_cast<char>('0' + cents % 10);
  cents /= 10;
  *--begin = '.';
  do {
    *--begin = static_cast<char>('0' + cents % 10);
    cents /= 10;
  } while (cents != 0);
  if (negative) *--begin = '-';
  if (end - begin < 6) begin = end - 6;  // the spaces are there already
  out.begin = begin;
  out.length = static_cast<size_t>(end - begin);
}

// The file name of a path: after the last '/', up to the last '.' after it, in one backward pass
// over the name alone.
View file_name(View path) {
  const char* const path_end = path.data + path.size;
  const char* name_end = path_end;
  const char* begin = path_end;
  while (begin != path.data && begin[-1] != '/') {
    --begin;
    if (*begin == '.' && name_end == path_end) name_end = begin;
  }
  return {begin, static_cast<size_t>(name_end - begin)};
}

// Room for one header. The longest possible is under 300 bytes (a tag of 17 and a name of 40
// bytes that are all '%', which are doubled); the rest is room for fixed-size copies.
constexpr size_t kHeaderRoom = 384;

// Everything a header shows, settled before any byte is written.
struct HeaderLayout {
  bool show_rank = false;
  Decimal rank, size;
  const char* level_text = nullptr;  // null for levels outside 1..5
  Elapsed elapsed;
  View tag{"", 0};  // the part shown
  bool tag_cut = false;
  View name{"", 0};  // the part shown
  bool name_cut = false;
  bool show_line = false;
  Decimal line;
  size_t padding = 0;
  bool tag_percent = false, name_percent = false;  // '%' in the shown part
  // The tag and name less colour sequences, for the plain form; usually the same bytes.
  View plain_tag{"", 0}, plain_name{"", 0};
  char plain_tag_bytes[kTagShownWhole];
  char plain_name_bytes[kHeaderBudget];
};

// Whether a shown tag or name (a few dozen bytes at most) holds an ESC or a '%'.
void scan_special(View text, bool& escape, bool& percent) {
  bool any_escape = false, any_percent = false;
  for (size_t i = 0; i < text.size; ++i) {
    any_escape |= text.data[i] == '\033';
    any_percent |= text.data[i] == '%';
  }
  escape = any_escape;
  percent = any_percent;
}

// Settles the header of one message. The 40-column budget is worked out before anything is
// written, so that the file name gets whatever the line, rank and tag fields leave.
void quenz_format(int32_t level, View tag, View path, int32_t line, HeaderLayout& h) {
  Columns space = kHeaderBudget;

  h.show_line = line != 0;
  if (h.show_line) {
    h.line.set(line);
    space -= static_cast<Columns>(h.line.length) + 3;  // " (" and ")"
  }

  const int32_t size = s_quenz_global_size;
  h.show_rank = size > 1;
  if (h.show_rank) {
    h.rank.set(s_quenz_global_rank);
    h.size.set(size);
    space -= static_cast<Columns>(h.rank.length + h.size.length) + 3;  // "[", "/" and "]"
  }

  if (is_named_level(level)) h.level_text = kLevelText[level];
  format_elapsed(h.elapsed, now_ms(), s_quenz_start);

  h.tag_cut = tag.size > kTagShownWhole;
  h.tag = {tag.data, h.tag_cut ? kTagCutTo : tag.size};
  if (tag.size == 0) {
    space -= 1;  // a single space stands for the missing tag
  } else {
    space -= static_cast<Columns>(h.tag.size) + 3 + (h.tag_cut ? 3 : 0);
  }

  // The name keeps its beginning when cut. With fewer than three columns left (a crowded
  // header) only the "..." marker is shown and the header grows by what it lacks.
  const View name = file_name(path);
  h.name = name;
  if (name.size != 0 && static_cast<Columns>(name.size) > space) {
    h.name_cut = true;
    h.name.size = space > 3 ? static_cast<size_t>(space - 3) : 0;
    space = 0;
  } else {
    space -= static_cast<Columns>(name.size);
  }
  h.padding = space > 0 ? static_cast<size_t>(space) : 0;

  bool tag_escape;
  scan_special(h.tag, tag_escape, h.tag_percent);
  h.plain_tag = h.tag;
  if (tag_escape) {
    h.plain_tag = {h.plain_tag_bytes, remove_color(h.tag.data, h.tag.size, h.plain_tag_bytes)};
  }
  bool name_escape;
  scan_special(h.name, name_escape, h.name_percent);
  h.plain_name = h.name;
  if (name_escape) {
    h.plain_name = {h.plain_name_bytes, remove_color(h.name.data, h.name.size, h.plain_name_bytes)};
  }
}

template <size_t N>
char* put(char* out, const char (&text)[N]) {
  memcpy(out, text, N - 1);
  return out + N - 1;
}

char* put(char* out, const Decimal& number) {
  memcpy(out, number.digits, sizeof number.digits);  // fixed size: the header has room
  return out + number.length;
}

// The tag and the file name become part of a printf format: every '%' is doubled so that it
// prints once and consumes no argument.
char* put_literal(char* out, View text, bool has_percent) {
  if (!has_percent) {
    memcpy(out, text.data, text.size);
    return out + text.size;
  }
  for (size_t i = 0; i < text.size; ++i) {
    *out++ = text.data[i];
    if (text.data[i] == '%') *out++ = '%';
  }
  return out;
}

// Writes the header into `out` (kHeaderRoom bytes) and returns its size. The header always
// carries its escape codes; the plain form is what stripping them leaves.
template <bool kColored>
size_t render_header(const HeaderLayout& h, char* const header) {
  char* out = header;
  if (h.show_rank) {
    *out++ = '[';
    if (kColored) out = put(out, "\033[1m");
    out = put(out, h.rank);
    *out++ = '/';
    out = put(out, h.size);
    if (kColored) out = put(out, "\033[0m");
    *out++ = ']';
  }

  *out++ = '[';
  if (h.level_text != nullptr) {
    if (kColored) {
      memcpy(out, h.level_text, kLevelTextLength);
      out += kLevelTextLength;
    } else {
      memcpy(out, h.level_text + kColorCodeLength, 5);
      out += 5;
    }
  }
  out = put(out, "][");
  memcpy(out, h.elapsed.begin, 32);  // fixed size: both sides have room
  out += h.elapsed.length;
  *out++ = ']';

  if (h.tag.size == 0) {
    *out++ = ' ';
  } else {
    *out++ = '[';
    if (kColored) out = put(out, "\033[1m");
    out = put_literal(out, kColored ? h.tag : h.plain_tag, h.tag_percent);
    if (h.tag_cut) out = put(out, "...");
    if (kColored) out = put(out, "\033[0m");
    out = put(out, "] ");
  }

  if (kColored) out = put(out, "\033[1m");
  if (h.name_cut) out = put(out, "...");
  out = put_literal(out, kColored ? h.name : h.plain_name, h.name_percent);
  if (kColored) out = put(out, "\033[0m");

  if (h.show_line) {
    out = put(out, " (");
    if (kColored) out = put(out, "\033[1m");
    out = put(out, h.line);
    if (kColored) out = put(out, "\033[0m");
    *out++ = ')';
  }

  memset(out, ' ', kMaxPadding);  // fixed size: the header has room
  out += h.padding;
  return static_cast<size_t>(out - header);
}

}  // namespace

// ==== Rendering and output ====================================================================

namespace {

// A byte buffer that lives on the stack for ordinary messages and moves to the heap only for
// long ones, so that a message allocates nothing in the common case.
class MessageText {
 public:
  MessageText() = default;
  MessageText(const MessageText&) = delete;
  MessageText& operator=(const MessageText&) = delete;
  ~MessageText() {
    if (data_ != inline_) ::operator delete(data_);
  }

  // Room for `count` more bytes, to be filled by the caller.
  char* extend(size_t count) {
    if (count > capacity_ - size_) grow(count);
    char* end = data_ + size_;
    size_ += count;
    return end;
  }
  void trim(size_t count) { size_ -= count; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  void clear() { size_ = 0; }
  // The bytes as a C string; valid until the next change.
  const char* c_str() {
    *extend(1) = '\0';
    --size_;
    return data_;
  }

 private:
  void grow(size_t extra) {
    size_t capacity = capacity_ * 2;
    while (capacity - size_ < extra) capacity *= 2;
    char* data = static_cast<char*>(::operator new(capacity));  // throws std::bad_alloc
    memcpy(data, data_, size_);
    if (data_ != inline_) ::operator delete(data_);
    data_ = data;
    capacity_ = capacity;
  }

  char inline_[8192];  // a message of some 4 KiB with its headers
  char* data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = sizeof inline_;
};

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
// overwrites it. Lines are split on the format, so a line feed inside an argument is not. The
// plain form strips each line of the format as it goes: no colour sequence spans a line or
// the codes around it, so that equals stripping the whole coloured text.
template <bool kColored>
void assemble(const char* fmt, const char* open, const HeaderLayout& layout, MessageText& out) {
  // The first line's header is rendered in place at the start of the text; later lines copy it.
  const size_t start = out.size();
  size_t header_size = 0;

  // One pass over the format: each search stops at a line feed or at the terminating NUL.
  for (const char* position = fmt; *position != '\0';) {
    if (out.size() == start) {
      header_size = render_header<kColored>(layout, out.extend(kHeaderRoom));
      out.trim(kHeaderRoom - header_size);
    } else {
      char* to = out.extend(header_size);  // may move the text: read it afterwards
      memcpy(to, out.data() + start, header_size);
    }
    const char* line_end = strchrnul(position, '\n');
    const size_t length = static_cast<size_t>(line_end - position);
    const bool feed_after = length == 0 || position[length - 1] != '\r';
    const size_t codes = kColored && open != nullptr ? kColorCodeLength + kResetLength : 0;
    char* to = out.extend(codes + length + feed_after);
    if (kColored) {
      if (open != nullptr) {
        memcpy(to, open, kColorCodeLength);
        to += kColorCodeLength;
      }
      memcpy(to, position, length);
      to += length;
      if (open != nullptr) {
        memcpy(to, kReset, kResetLength);
        to += kResetLength;
      }
      if (feed_after) *to = '\n';
    } else {
      const size_t kept = remove_color(position, length, to);
      if (feed_after) to[kept] = '\n';
      out.trim(length - kept);
    }
    position = *line_end == '\n' ? line_end + 1 : line_end;
  }
}

// Each sink expands its own copy of the caller's list, from where the caller's list stood.
void write_stdout(const char* text, va_list args) {
  va_list copy;
  va_copy(copy, args);
  vfprintf(stdout, text, copy);
  va_end(copy);
}

// Appends the expanded message to the log file's buffer, writing the buffer out first when the
// message does not fit, so that every write(2) holds whole messages only.
void write_log_file(const char* text, va_list args) {
  std::lock_guard<std::mutex> lock(s_quenz_file_mutex);
  FILE* stream = s_quenz_file_handle.load(std::memory_order_relaxed);
  if (stream == nullptr) return;
  const size_t room = kFileBufferSize - s_quenz_file_buffered;
  va_list copy;
  va_copy(copy, args);
  const int length = vsnprintf(s_quenz_file_buffer + s_quenz_file_buffered, room, text, copy);
  va_end(copy);
  if (length < 0) return;
  if (static_cast<size_t>(length) < room) {
    s_quenz_file_buffered += static_cast<size_t>(length);
    return;
  }
  flush_file_buffer(stream);
  if (static_cast<size_t>(length) < kFileBufferSize) {
    va_copy(copy, args);
    vsnprintf(s_quenz_file_buffer, kFileBufferSize, text, copy);
    va_end(copy);
    s_quenz_file_buffered = static_cast<size_t>(length);
    return;
  }
  // Longer than the whole buffer: a write of its own.
  std::unique_ptr<char[]> message(new char[static_cast<size_t>(length) + 1]);
  va_copy(copy, args);
  vsnprintf(message.get(), static_cast<size_t>(length) + 1, text, copy);
  va_end(copy);
  write_all(fileno(stream), message.get(), static_cast<size_t>(length));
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
  const bool plain = !color || to_file;

  // A tag is never shown past its 20th byte, so a longer one need not be measured.
  HeaderLayout layout;
  quenz_format(level, {tag, strnlen(tag, kTagShownWhole + 1)}, {file, strlen(file)}, line, layout);

  // One buffer serves both forms in turn: standard output is written before the plain text
  // for the log file is assembled.
  const char* open = line_color(level);
  MessageText text;
  if (color) {
    assemble<true>(fmt, open, layout, text);
    write_stdout(text.c_str(), args);
  }
  if (plain) {
    text.clear();
    assemble<false>(fmt, open, layout, text);
    if (!color) write_stdout(text.c_str(), args);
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
  // Tested before the argument list is set up, so an inactive message costs one comparison.
  if (!quenz_is_active(level)) return;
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
  // abort runs no exit handlers: write out the log file and every stream, the host's own too.
  {
    std::lock_guard<std::mutex> lock(s_quenz_file_mutex);
    flush_file_buffer(s_quenz_file_handle.load(std::memory_order_relaxed));
  }
  fflush(nullptr);
  __assert_fail("false", __FILE__, __LINE__, __PRETTY_FUNCTION__);
}

extern "C" QUENZ_API void quenz_throw(const char* tag, const char* file, int line, const char* fmt,
                                      ...) {
  va_list args;
  va_start(args, fmt);
  quenz_vthrow(tag, file, line, fmt, args);
}
