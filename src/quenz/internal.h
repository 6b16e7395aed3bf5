// What the stages of the library share. The stages, in the order a message flows through them:
//
//   settings.cpp     levels, settings and their accessors
//   environment.cpp  the start-up from the environment, the shut-down
//   header.cpp       the header's layout and its rendering, colour stripping
//   message.cpp      per-thread buffers, the line walk, the conversion parser, expansion
//   sinks.cpp        the log file, whole-message placement, write-out, flush, fork, threads
//   reentrant.cpp    calls made while the same thread is already inside the library
//   crash.cpp        the crash report: the signals that end a process (QUENZ_CRASH=ON)
//   quenz.cpp        the exported logging, fatal and log-file functions
//
// Nothing here is exported: the version script leaves only the public functions visible.
#ifndef QUENZ_INTERNAL_H_
#define QUENZ_INTERNAL_H_

#include <errno.h>
#include <pthread.h>  // pthread_t
#include <stdarg.h>   // va_list
#include <stddef.h>
#include <stdint.h>
#include <string.h>  // memcpy in the buffers below

#include <atomic>

#include "quenz/quenz.h"

namespace quenz {

// ==== Settings (settings.cpp) ================================================================

// Relaxed atomics: any thread may change them while others log, and a reader only needs some
// recent value. The values are those in force from the moment the library is mapped.
extern std::atomic<int32_t> s_quenz_level;
extern std::atomic<bool> s_quenz_color;
// The log file's path, borrowed from the caller. Written only together with the open file,
// under the sinks' lock, so that quenz_get_file() always names the file messages go to.
extern std::atomic<const char*> s_quenz_file;

// Written once by the start-up, before any host code can log; only read afterwards.
extern int32_t s_quenz_global_rank;
extern int32_t s_quenz_global_size;
extern int32_t s_quenz_local_rank;
extern int32_t s_quenz_local_size;
extern uint64_t s_quenz_start;  // milliseconds since the Unix epoch
// Whether messages below ERROR go to standard output on this rank (QUENZ_STDOUT_RANKS).
extern bool s_quenz_stdout_rank;

inline constexpr const char kReset[] = "\033[0m";
inline constexpr size_t kResetLength = 4;
inline constexpr size_t kColorCodeLength = 7;
inline constexpr size_t kLevelTextLength = 16;
// Indexed by level 1..5: the colour code, and the level text (code, five columns, reset).
inline constexpr const char* kLevelColor[6] = {"",           "\033[1;31m", "\033[1;32m",
                                               "\033[1;33m", "\033[0;36m", "\033[0;37m"};
inline constexpr const char* kLevelText[6] = {
    "",
    "\033[1;31mERROR\033[0m",
    "\033[1;32mINFO \033[0m",
    "\033[1;33mWARN \033[0m",
    "\033[0;36mDEBUG\033[0m",
    "\033[0;37mTRACE\033[0m",
};

inline bool is_named_level(int32_t level) { return level >= QUENZ_ERROR && level <= QUENZ_TRACE; }

// The colour around each line's text: ERROR, WARN and DEBUG only; null for the others.
inline const char* line_color(int32_t level) {
  return level == QUENZ_ERROR || level == QUENZ_WARN || level == QUENZ_DEBUG ? kLevelColor[level]
                                                                             : nullptr;
}

// Whether a message of `level` goes to standard output: ERROR always does, so that an error on
// a quiet rank is never silent.
inline bool stdout_takes(int32_t level) { return s_quenz_stdout_rank || level == QUENZ_ERROR; }

// The level test every logging call makes first: one signed comparison.
inline bool is_active(int32_t level) {
  return level <= s_quenz_level.load(std::memory_order_relaxed);
}

// Per-tag levels (QUENZ_LOG_TAGS): filled once by the start-up, before host code runs, and only
// read afterwards. A listed tag is compared whole, up to kTagLevelMaxLength bytes.
inline constexpr size_t kTagLevelMaxLength = 63;
inline constexpr int kTagLevelMaxCount = 32;
struct TagLevel {
  char tag[kTagLevelMaxLength + 1];
  size_t length;
  int32_t level;
};
extern TagLevel s_quenz_tag_levels[kTagLevelMaxCount];
extern std::atomic<int> s_quenz_tag_level_count;

// Reads "net=DEBUG,io=ERROR" into the table; an entry that does not parse is left out.
void read_tag_levels(const char* text);

// The threshold that applies to messages of `tag`: its own level when listed, else the global one.
// Kept out of line so that the logging calls' first test stays a few instructions.
__attribute__((noinline)) int32_t threshold_of_tag(const char* tag);

// The test of a logging call that has a tag: without per-tag levels, the plain comparison.
inline bool is_active(int32_t level, const char* tag) {
  if (__builtin_expect(s_quenz_tag_level_count.load(std::memory_order_relaxed) != 0, 0)) {
    return level <= threshold_of_tag(tag);
  }
  return is_active(level);
}

// Milliseconds since the Unix epoch, from the real-time clock.
uint64_t now_ms();

// ==== Environment (environment.cpp) ===========================================================

// Decimal digits, read up to the first other byte.
struct Digits {
  uint64_t value;  // saturated at UINT64_MAX
  size_t count;    // how many digits there were
  bool saturated;
};
Digits read_digits(const char*& text);

// Like strtol in base 10 with no end pointer.
long read_number(const char* text);

// This node's entry of a compressed task list such as "2(x3),1" (nodes 0 to 2 run two tasks,
// node 3 one). A list that does not parse, or a node beyond it, gives 1.
int32_t tasks_on_node(const char* list, int64_t node);

// Whether `rank` is in a list such as "0", "0,3" or "0-7,12". Returns false, leaving `listed`
// alone, when the text does not parse as a whole.
bool rank_in_list(const char* text, int64_t rank, bool& listed);

// ==== Numbers =================================================================================

// Writes `value` in decimal at `out` (room for 20 bytes, 21 with a sign) and returns the end.
// Inline on purpose: the header's line number and most %d go through it, and the C++ library's
// to_chars is not always inlined across the stages. The digits are counted first and written
// in place: copying them from a scratch array right after writing them would stall on store
// forwarding.
inline char* write_decimal(char* out, uint64_t value) {
  size_t count = 1;
  for (uint64_t power = 10; count < 20 && value >= power; power *= 10) ++count;
  char* const end = out + count;
  char* at = end;
  do {
    *--at = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return end;
}

inline char* write_decimal(char* out, int64_t value) {
  if (value >= 0) return write_decimal(out, static_cast<uint64_t>(value));
  *out++ = '-';
  return write_decimal(out, 0 - static_cast<uint64_t>(value));  // INT64_MIN too
}

// ==== Where this thread is in the library (sinks.cpp) =========================================

// What the outermost call of this thread is doing. A call made while the thread is already
// inside (a signal handler, a printf conversion handler, a fork handler) reads it to know which
// sink it may touch: the interrupted call may hold that sink's lock or be half-way through a
// write to it.
enum class Phase : uint8_t {
  kIdle,           // not inside the library, or inside without any sink
  kFile,           // holding the log file, its buffer consistent
  kFileWriting,    // holding the log file, inside a write(2) to it
  kStdout,         // holding standard output, its buffer consistent
  kStdoutWriting,  // holding standard output, inside a write(2) to it
};

struct ThreadState {
  // Nesting of calls into the library on this thread. Only this thread writes it (so a load
  // and a store make an increment); the unload reads it to know which threads are outside.
  std::atomic<unsigned> depth;
  Phase phase;     // of the outermost call
  size_t writing;  // the size of the write(2) under way, in the phases kFileWriting, kStdoutWriting
};

// initial-exec keeps it in the static TLS block even when the library is opened with dlopen,
// so reading it never allocates (the thread may be inside malloc).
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

// Set when a log-file switch was asked for by a call made inside the library (sinks.cpp).
extern std::atomic<bool> s_quenz_switch_deferred;
void apply_deferred_log_file_switch();

// Marks this thread as inside the library for the lifetime of the object. The outermost one
// applies, on its way out, a log-file switch that was asked for while a thread was inside.
class InsideLibrary {
 public:
  InsideLibrary() { enter_library(); }
  ~InsideLibrary() {
    if (leave_library() && s_quenz_switch_deferred.load(std::memory_order_relaxed)) {
      apply_deferred_log_file_switch();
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

// ==== Header (header.cpp) ====================================================================

// A view of one caller string, measured once.
struct View {
  const char* data;
  size_t size;
};

inline constexpr int64_t kHeaderBudget = 40;
inline constexpr size_t kTagShownWhole = 20;  // a longer tag shows its first 17 bytes and "..."
inline constexpr size_t kTagCutTo = 17;
// Room for one header. The longest is under 300 bytes (a tag of 17 and a name of 40 bytes that
// are all '%', doubled in a format); the rest is room for the renderer's fixed-size copies.
inline constexpr size_t kHeaderRoom = 384;

// A decimal number, written once.
struct Decimal {
  char digits[12];
  size_t length = 0;
  void set(int32_t n);
};

// The elapsed-time field: seconds with two decimals, right-aligned in six columns.
struct Elapsed {
  char text[64];      // the field ends at text + 32; fixed-size copies may read on to the end
  const char* begin;  // where the field starts
  size_t length;
};

// Everything a header shows, settled before any byte of it is written.
struct HeaderLayout {
  bool show_rank = false;
  Decimal rank, size;
  const char* level_text = nullptr;  // null for levels outside 1..5
  uint64_t now = 0;                  // the clock read of this message
  Elapsed elapsed;
  View tag{"", 0};  // the part shown
  bool tag_cut = false;
  View name{"", 0};  // the part shown
  bool name_cut = false;
  bool show_line = false;
  Decimal line;
  size_t padding = 0;
};

// Settles the header of one message: the 40-column budget, the clock read, the cuts.
void quenz_format(int32_t level, View tag, View path, int32_t line, HeaderLayout& layout);

// Writes the header into `out` (kHeaderRoom bytes) and returns its size: with its colour codes
// or without them (the plain form), and, as part of a printf format, with every '%' of the tag
// and the name doubled so that it prints once and consumes no argument.
size_t render_header(const HeaderLayout& layout, bool colored, bool as_format, char* out);

void format_elapsed(Elapsed& out, uint64_t now, uint64_t start);
View file_name(View path);

// Colour sequences are ESC, one or more of '[', digits and ';', then 'm'. Returns the length of
// the sequence that starts at `escape` (an ESC byte) and ends before `end`, or 0 for none.
inline size_t color_sequence_at(const char* escape, const char* end) {
  const char* run = escape + 1;
  while (run != end && (*run == '[' || *run == ';' || (*run >= '0' && *run <= '9'))) ++run;
  return run != escape + 1 && run != end && *run == 'm' ? static_cast<size_t>(run + 1 - escape) : 0;
}

// Copies `count` bytes less their colour sequences to `out` (room for `count` bytes, not
// overlapping) and returns how many it wrote.
size_t remove_color(const char* bytes, size_t count, char* out);

// ==== Message building (message.cpp) ==========================================================

// A byte buffer for message texts: on the heap, one set per thread kept from message to message,
// or over fixed storage (the re-entrant path's stack). It never throws: when it cannot grow,
// extend() returns null and the message is cut there. kEndRoom bytes always stay free beyond
// what extend() hands out, so that a cut message can still end its line, and c_str() its text.
class TextBuffer {
 public:
  static constexpr size_t kEndRoom = kResetLength + 2;  // a reset, a line feed, the NUL

  TextBuffer() = default;
  TextBuffer(char* storage, size_t room) : data_(storage), room_(room), fixed_(true) {}
  ~TextBuffer() { release(); }
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  TextBuffer(TextBuffer&&) = delete;
  TextBuffer& operator=(TextBuffer&&) = delete;

  // Room for `count` more bytes, to be filled by the caller; null when there is none.
  char* extend(size_t count) {
    if (room_ < kEndRoom || count > room_ - kEndRoom - size_) {
      if (!grow(count)) return nullptr;
    }
    char* end = data_ + size_;
    size_ += count;
    return end;
  }
  bool append(const char* bytes, size_t count) {
    char* to = extend(count);
    if (to == nullptr) return false;
    memcpy(to, bytes, count);
    return true;
  }
  // As much of `bytes` as there is room for; true when that was all of them.
  bool append_what_fits(const char* bytes, size_t count) {
    if (append(bytes, count)) return true;
    const size_t fitting = spare();
    memcpy(data_ + size_, bytes, fitting);
    size_ += fitting;
    return false;
  }
  // How many bytes extend() can hand out without growing.
  [[nodiscard]] size_t spare() const { return room_ < kEndRoom ? 0 : room_ - kEndRoom - size_; }
  // Makes spare() at least `count`; false when that is not possible.
  bool reserve(size_t count) { return spare() >= count || grow(count); }

  void trim(size_t count) { size_ -= count; }
  void clear() {
    size_ = 0;
    references_ = 0;
    referred_ = 0;
  }
  void set_size(size_t size) { size_ = size; }
  char* data() { return data_; }
  [[nodiscard]] const char* data() const { return data_; }
  [[nodiscard]] size_t size() const { return size_; }
  [[nodiscard]] size_t room() const { return room_; }
  [[nodiscard]] bool empty() const { return size_ == 0 && referred_ == 0; }

  // A long run of the caller's bytes — a format's text, a %s argument — need not be copied: the
  // buffer can note where it is, between its own bytes, and the sinks write it from there
  // (while the logging call lasts, which is as long as a message lives). False when this buffer
  // takes no more references (fixed storage, or kReferences already): the caller copies.
  static constexpr size_t kReferences = 4;
  static constexpr size_t kReferenceAbove = 16384;
  struct Reference {
    size_t at;  // before which of the buffer's own bytes it goes
    const char* data;
    size_t size;
  };
  bool refer(const char* bytes, size_t count) {
    if (fixed_ || references_ == kReferences || count < kReferenceAbove) return false;
    reference_[references_++] = {size_, bytes, count};
    referred_ += count;
    return true;
  }
  bool append_or_refer(const char* bytes, size_t count) {
    return refer(bytes, count) || append_what_fits(bytes, count);
  }
  [[nodiscard]] size_t references() const { return references_; }
  [[nodiscard]] const Reference& reference(size_t i) const { return reference_[i]; }
  // The whole message: the buffer's own bytes and the runs it refers to.
  [[nodiscard]] size_t total_size() const { return size_ + referred_; }
  // Calls `take(bytes, count)` for each piece of the message in order.
  template <typename Take>
  void for_each_piece(Take take) const {
    size_t from = 0;
    for (size_t i = 0; i < references_; ++i) {
      if (reference_[i].at > from) take(data_ + from, reference_[i].at - from);
      take(reference_[i].data, reference_[i].size);
      from = reference_[i].at;
    }
    if (size_ > from) take(data_ + from, size_ - from);
  }

  // The text with a NUL after it (null when no memory could be had at all).
  const char* c_str();
  // Ends a message that was cut mid-line: a reset where colours may be open, and a line feed.
  void end_cut_line(bool colored);
  // A buffer that one very long message grew is given back rather than kept for the thread.
  void shrink_to(size_t limit) {
    if (!fixed_ && room_ > limit) {
      release();
      clear();
    }
  }

 private:
  bool grow(size_t count);
  void release();

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t room_ = 0;
  bool fixed_ = false;
  Reference reference_[kReferences] = {};
  size_t references_ = 0;
  size_t referred_ = 0;
};

// What a thread keeps per buffer between messages; a longer message's buffer is given back.
inline constexpr size_t kKeptPerBuffer = size_t{4} << 20;

// Standard output text that a re-entrant call could not write because the interrupted call of
// the same thread was in the middle of writing standard output. The interrupted call writes it
// right after its own message. Only this thread touches it, from a handler or after one, so a
// single atomic size orders it.
struct DeferredText {
  static constexpr size_t kRoom = 2048;
  std::atomic<size_t> size{0};
  char bytes[kRoom];
};

// One thread's message buffers: the two forms of a message, and the decorated format that the
// C library expands when the walk cannot take a format. Linked into a list of every thread's,
// so that unloading the library frees them all.
struct ThreadTexts {
  TextBuffer colored, plain, format;
  DeferredText deferred;
  // The owning thread, for the list of every thread's buffers (sinks.cpp).
  pthread_t owner{};
  ThreadState* owner_state = nullptr;
  std::atomic<ThreadTexts*>* owner_slot = nullptr;
  ThreadTexts* previous = nullptr;
  ThreadTexts* next = nullptr;
};

// This thread's buffers (sinks.cpp). Atomic only so that the unload may clear it from
// another thread.
extern __thread std::atomic<ThreadTexts*> s_quenz_thread_texts
    __attribute__((tls_model("initial-exec")));

// This thread's buffers, made on its first message; null when no memory could be had.
ThreadTexts* thread_texts();

// The argument a conversion takes, as the C library reads it.
enum class Arg : uint8_t {
  kNone,  // %m
  kInt,
  kLong,
  kLongLong,
  kIntMax,
  kSize,
  kPtrdiff,
  kDouble,
  kLongDouble,
  kPointer,
  kString,
  kWideString,
  kWideChar,
};

// One conversion of a format, read as the C library reads it, and the route it takes.
struct Conversion {
  enum class Route : uint8_t {
    kPercent,  // "%%"
    kHand,     // d i u x with no modifier, l, ll or z; c and s: no flag, width or precision
    kLibrary,  // any other conversion of a known argument: the C library expands it alone
    kWhole,    // one the walk cannot take: the C library expands the whole decorated format
  };
  Route route = Route::kWhole;
  const char* end = nullptr;  // just past the conversion
  char letter = 0;
  Arg arg = Arg::kNone;
  uint8_t stars = 0;  // '*' width and precision: int arguments before the value
};

// Reads the conversion that starts at `percent` (a '%'). The walk writes with what this says,
// so the route a conversion takes and the bytes it gets come from the same reading.
Conversion parse_conversion(const char* percent);

// How building a message ended.
enum class Built : uint8_t {
  kWhole,  // every line
  kCut,    // room or memory ran out, or a conversion failed: the text ends its last line there
};

// Makes the message of `fmt` in the forms asked for (either may be null): the header and the
// line colour around every line of the format, and the caller's arguments expanded, in the bytes
// that the decorated format expanded by the C library gives. `scratch` holds that decorated
// format when the walk cannot take a format; without one, fixed storage on the stack does.
Built build_message(const HeaderLayout& layout, int32_t level, const char* fmt, va_list args,
                    int caller_errno, TextBuffer* colored, TextBuffer* plain, TextBuffer* scratch);

// The route through the C library, in its two steps: the decorated format of one form (false
// when fixed storage cut it: it then stops before any conversion it could not hold whole), and
// its expansion (false when room ran out or a conversion failed: the text is what the C library
// wrote up to there, its last line ended).
bool build_decorated_format(const HeaderLayout& layout, int32_t level, const char* fmt,
                            bool colored, TextBuffer& out);
bool expand_decorated(TextBuffer& format, va_list args, int caller_errno, bool colored,
                      TextBuffer& out);

// ==== Sinks (sinks.cpp) ======================================================================

// A message that finds its sink idle (nothing handed to it for kIdleMs) goes out at once, so
// sparse logging is live; during a burst messages stay batched, and what has been held for
// kIdleMs goes out with the next message. There is no timer: the tail of a burst waits for the
// next call, quenz_flush, fflush(NULL) or exit. The clock is the header's own read; a clock set
// back counts as idle, so it never holds a message back for long.
inline constexpr uint64_t kIdleMs = 100;

struct SinkTimes {
  // Atomic only because standard output's are guarded by its stdio lock, which thread
  // checkers do not see; every access is under one lock or the other.
  std::atomic<uint64_t> last_handed{0};  // long ago: the first message goes out at once
  std::atomic<uint64_t> held_since{0};   // when the oldest message held back came; 0: none

  // Records a message handed to the sink at `now`; true when the sink is to be written out.
  bool write_out_due(uint64_t now, bool forced) {
    const uint64_t last = last_handed.load(std::memory_order_relaxed);
    const uint64_t held = held_since.load(std::memory_order_relaxed);
    last_handed.store(now, std::memory_order_relaxed);
    const bool idle = now < last || now - last >= kIdleMs;
    if (forced || idle || (held != 0 && (now < held || now - held >= kIdleMs))) {
      held_since.store(0, std::memory_order_relaxed);
      return true;
    }
    if (held == 0) held_since.store(now, std::memory_order_relaxed);
    return false;
  }
  void written_out() { held_since.store(0, std::memory_order_relaxed); }
};

// The open log file, or null. Replaced only under the sinks' lock.
struct LogFile;
extern std::atomic<LogFile*> s_quenz_file_handle;

inline bool file_is_open() {
  return s_quenz_file_handle.load(std::memory_order_relaxed) != nullptr;
}

// Writes one message to its sinks, each whole: the log file first, then standard output.
// Either text may be null. `forced` writes both sinks out before returning (an ERROR).
void write_message(const TextBuffer* to_file, const TextBuffer* to_stdout, uint64_t now,
                   bool forced);

// Writes out both sinks. The caller is not inside the library already.
void flush_sinks();

// Opens `path` (none when null) and makes it the log file, then closes the one it replaces.
void switch_log_file(const char* path);

// Asks for a log-file switch that the outermost call of a thread applies when it leaves.
void defer_log_file_switch(const char* path);

void start_sinks();
void stop_sinks();

// For the re-entrant path, which takes no lock and never waits. A sink that another thread
// holds is tried again for a short while, then skipped; one that this thread holds is written
// out directly. Returns a set of kStdoutSink/kFileSink for the sinks that could not be.
inline constexpr unsigned kStdoutSink = 1;
inline constexpr unsigned kFileSink = 2;
unsigned write_out_without_waiting();

// The log file's descriptor, held against closing until the object goes; -1 when there is
// none. The re-entrant path writes through it without a lock.
class DirectFile {
 public:
  DirectFile();
  ~DirectFile();
  DirectFile(const DirectFile&) = delete;
  DirectFile& operator=(const DirectFile&) = delete;
  DirectFile(DirectFile&&) = delete;
  DirectFile& operator=(DirectFile&&) = delete;
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] bool is_pipe() const { return is_pipe_; }

 private:
  int fd_ = -1;
  bool is_pipe_ = false;
};

// Whether a write of `size` bytes to a descriptor lands whole whatever signal comes: one to a
// regular file is not interrupted part-way, and one of up to PIPE_BUF bytes to a pipe is atomic.
bool write_stays_whole(int fd, size_t size);

// Defers `text` to be written to standard output by the interrupted call of this thread, after
// the message it is writing; false when there is no room for it.
bool defer_to_stdout(const TextBuffer& text);
// write(2)s all of `bytes` to a descriptor: short writes continued, EINTR retried, EAGAIN
// waited out. With `no_sigpipe` (a log file that is a pipe or socket) a reader that has gone
// gives EPIPE instead of SIGPIPE: the log file is not a reason to die.
size_t write_fully(int fd, const char* bytes, size_t count, bool no_sigpipe);

// ==== The re-entrant path (reentrant.cpp) ====================================================

// Logs from a call made while this thread is already inside the library: no lock, no
// allocation, fixed storage on the stack (or `storage`, for a longer message). A fatal call
// writes out what it can first.
void log_direct(int32_t level, const HeaderLayout& layout, const char* fmt, va_list args,
                int caller_errno, bool fatal);
void log_direct(int32_t level, const HeaderLayout& layout, const char* fmt, va_list args,
                int caller_errno, bool fatal, char* storage, size_t room);

// The C library's assertion-failure line, written without it, then abort().
[[noreturn]] void fail_assertion_directly(const char* file, unsigned line, const char* function);

// ==== The crash report (crash.cpp) =============================================================

// Set by the fatal entry points before they abort: that SIGABRT is theirs, reported already.
extern std::atomic<bool> s_quenz_aborting;

// Handlers for the signals that end a process, where the disposition at load is the default;
// removed at unload where they are still in place.
void install_crash_report();
void remove_crash_report();

}  // namespace quenz

#endif  // QUENZ_INTERNAL_H_
