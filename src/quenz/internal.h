// What the stages of the library share, grouped by the file that defines it. The stages, in the
// order a message flows through them:
//
//   settings.cpp     levels, settings and their accessors
//   environment.cpp  the start-up from the environment, the shut-down
//   header.cpp       the header's layout and its rendering, colour stripping
//   text_buffer.cpp  the buffers a message is built in (text_buffer.h)
//   conversion.cpp   a format's conversions read as the C library reads them, and expanded
//   message.cpp      the line walk: the header and colours around every line of a format
//   threads.cpp      where each thread is in the library, its buffers (thread_state.h)
//   sinks.cpp        the sinks' table and what they share (sink.h), fork
//   file_sink.cpp    a file of whole messages (file_sink.h), under the two file sinks:
//   log_file.cpp     the log file, and the log-file functions of the interface
//   json_file.cpp    the JSON file
//   json_fields.cpp  the check of a caller's fields for the JSON file (quenz_log_fields)
//   terminal.cpp     the terminal stream
//   reentrant.cpp    calls made while the same thread is already inside the library
//   frames.cpp       a stack's frames written as text (frames.h), for the two reports:
//   crash_frames.cpp the crash report's frames, walked and named in a copy of the process
//   crash.cpp        the crash report: the signals that end a process (QUENZ_CRASH=ON)
//   task_list.cpp    the kernel's view of the threads, for the stack report (frames.h)
//   stacks.cpp       the stack report: every thread's stack (QUENZ_STACKS_*, quenz_log_stacks)
//   interpreter.cpp  a Python host's frames, for both reports (frames.h)
//   companion.cpp    the companion thread: quiet spells, timely write-outs (QUENZ_STACKS_QUIET,
//                    QUENZ_WRITE_OUT)
//   under_run.cpp    the library under quenz-run, and inside it
//   quenz.cpp        the exported logging, fatal and flush functions
//
// Beside it: levels.h (the level model and the inline level tests), decimal.h (digits written by
// hand), color.h (what a colour sequence is), sink.h (the sinks' table), file_sink.h, frames.h, text_buffer.h, thread_state.h.
//
// Nothing here is exported: the version script leaves only the public functions visible.
#ifndef QUENZ_INTERNAL_H_
#define QUENZ_INTERNAL_H_

#include <stdarg.h>  // va_list
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <array>
#include <atomic>

#include "quenz/color.h"
#include "quenz/decimal.h"
#include "quenz/levels.h"
#include "quenz/quenz.h"
#include "quenz/sink.h"
#include "quenz/text_buffer.h"
#include "quenz/thread_state.h"

namespace quenz {

// ==== Settings (settings.cpp) ================================================================

// The threshold, colour, ranks, start and per-tag levels: levels.h, which the logging calls'
// first tests need inline.

// The kernel's own clock reader, called without the C library's wrapper once it is found at
// load; the C library's before that and where the kernel maps none.
using ClockReader = int (*)(clockid_t, timespec*);
extern ClockReader s_quenz_read_clock;

// Milliseconds and microseconds since the Unix epoch, from the real-time clock.
uint64_t now_ms();
uint64_t now_us();
// Milliseconds of CLOCK_MONOTONIC, for deadlines.
uint64_t monotonic_ms();
// Microseconds of CLOCK_MONOTONIC, through the kernel's reader: quiet spells.
uint64_t monotonic_us();

// ==== Environment (environment.cpp) ===========================================================

// Defined beside the start-up and referred to by the settings, so that a static link keeps both.
extern const bool s_quenz_start_up_linked;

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
bool rank_in_list(const char* text, int64_t rank, int64_t local_rank, bool& listed);

// ==== Header (header.cpp) ====================================================================

// A view of one caller string, measured once.
struct View {
  const char* data;
  size_t size;
};

inline constexpr int64_t kHeaderBudget = 40;
inline constexpr size_t kTagShownWhole = 20;  // a longer tag shows its first 17 bytes and "..."
inline constexpr size_t kTagCutTo = 17;
// Room for one header: the longest — every field at its widest with its colour codes, a tag
// and a name that are all '%', doubled in a format — and what the renderer's fixed-size copies
// write past a field's end (the padding's kHeaderBudget spaces, a number's 12 digits).
inline constexpr size_t kHeaderRoom = 384;
namespace header_room {
inline constexpr size_t kBold = 4;      // "\033[1m"
inline constexpr size_t kNumber = 11;   // a 32-bit number with its sign
inline constexpr size_t kReset = 4;     // "\033[0m"
inline constexpr size_t kElapsed = 32;  // the elapsed field at its widest
inline constexpr auto kBudget = static_cast<size_t>(kHeaderBudget);
inline constexpr size_t kLongest =
    (1 + kBold + kNumber + 1 + kNumber + kReset + 1)     // [rank/size]
    + (1 + kLevelTextLength + 2)                         // [LEVEL][
    + (kElapsed + 1)                                     // elapsed]
    + (1 + kBold + 2 * kTagShownWhole + 3 + kReset + 2)  // [tag...] with every '%' doubled
    + (kBold + 3 + 2 * kBudget + kReset)                 // ...name with every '%' doubled
    + (2 + kBold + kNumber + kReset + 1);                //  (line)
static_assert(kHeaderRoom >= kLongest + kBudget + 12, "a header must fit its room");
}  // namespace header_room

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

struct HeaderCache;

// Everything a header shows, settled before any byte of it is written.
struct HeaderLayout {
  bool show_rank = false;
  Decimal rank, size;
  const char* level_text = nullptr;  // null for levels outside 1..5
  uint64_t now = 0;                  // the clock read of this message, in milliseconds
  uint64_t now_us = 0;               // the same read, in microseconds since the Unix epoch
  Elapsed elapsed;
  View tag{"", 0};  // the part shown
  bool tag_cut = false;
  View name{"", 0};  // the part shown
  bool name_cut = false;
  bool show_line = false;
  Decimal line;
  size_t padding = 0;
  HeaderCache* cache = nullptr;  // the thread's cache this layout lives in; null: none
};

// A thread's last header, kept so that its next message with the same inputs copies it rather
// than settling and rendering it again: only the clock is read and the time patched in. Only a
// thread's outermost call uses it; a handler that logs on the same thread takes the re-entrant
// path, which settles a header of its own, so it never finds this one half-written.
struct HeaderCache {
  static constexpr size_t kPathRoom = 256;  // a longer path is settled every time
  bool valid = false;
  int32_t level = 0, line = 0, rank = 0, size = 0;
  size_t tag_size = 0;  // as measured for the layout: up to kTagShownWhole + 1 bytes, no NUL
  char tag[kTagShownWhole + 1];
  size_t path_size = 0;
  char path[kPathRoom];
  uint64_t elapsed_now = 0, elapsed_start = 0;  // what the elapsed field was made from
  HeaderLayout layout;                          // its views point into the copies above
  // The header as a line of a message begins with it (not as part of a format), coloured and
  // plain: its size (0: not rendered yet) and where its elapsed field starts.
  char rendered[2][kHeaderRoom];
  size_t rendered_size[2] = {0, 0};
  size_t elapsed_at[2] = {0, 0};
};

// The header of a message of this thread's outermost call, settled in its cache: copied when
// it has the same inputs as the one before, with the clock read anew.
const HeaderLayout& settle_cached_header(HeaderCache& cache, int32_t level, const char* tag,
                                         const char* path, int32_t line);

// Settles the header of one message: the 40-column budget, the clock read, the cuts.
void quenz_format(int32_t level, View tag, View path, int32_t line, HeaderLayout& layout);

// Writes the header into `out` (kHeaderRoom bytes) and returns its size: with its colour codes
// or without them (the plain form), and, as part of a printf format, with every '%' of the tag
// and the name doubled so that it prints once and consumes no argument.
size_t render_header(const HeaderLayout& layout, bool colored, bool as_format, char* out);

void format_elapsed(Elapsed& out, uint64_t now, uint64_t start);
View file_name(View path);

// What a colour sequence is: color.h.

// Copies `count` bytes less their colour sequences to `out` (room for `count` bytes, not
// overlapping) and returns how many it wrote.
size_t remove_color(const char* bytes, size_t count, char* out);

// ==== Message building (message.cpp) ==========================================================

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

// What stands before a conversion's letter, read once in the C library's order: an argument
// number, flags, a width, a precision, then one length modifier ("hh" and "ll" doubled).
struct ConversionPrefix {
  const char* letter = nullptr;  // where the letter stands; `end` when the text ends first
  bool positional = false;       // an argument number, or a width or precision "*N$"
  bool bare = true;              // no flag, width or precision
  bool library_only = false;     // the 'I' flag or a 'q' or 'Z' modifier: the C library's own
  uint8_t stars = 0;             // '*' width and precision: int arguments before the value
  char modifier = 0;             // h, l, j, z, t, L, q or Z; 0 for none
  bool doubled = false;          // "hh" or "ll"
};
// From just past the '%'. What follows the prefix is the letter, whatever it is: "%qq" is the
// conversion 'q' after the modifier 'q'. `end` bounds the text; null: the NUL does.
ConversionPrefix read_conversion_prefix(const char* at, const char* end);

// Reads the conversion that starts at `percent` (a '%'). The walk writes with what this says,
// so the route a conversion takes and the bytes it gets come from the same reading.
Conversion parse_conversion(const char* percent);

// How a conversion's expansion went.
enum class Written : uint8_t { kWhole, kNoRoom, kFailed };

// d i u x (with no modifier, l, ll or z), c and s, as printf writes them without flags, width
// or precision, by hand; false when room ran out.
bool write_by_hand(const Conversion& c, va_list* args, TextBuffer& out);
// Any other conversion of a known argument, by the C library on its own.
Written write_by_library(const Conversion& c, const char* percent, va_list* args, int caller_errno,
                         TextBuffer& out);

// The forms of a message to make (any may be null): coloured, plain, bare.
enum class FormKind : uint8_t { kColored, kPlain, kBare };
struct MessageForms {
  TextBuffer* colored = nullptr;
  TextBuffer* plain = nullptr;
  TextBuffer* bare = nullptr;
};

// Makes the message of `fmt` in the forms asked for: the header and the line colour around
// every line of the format (none of either in the bare form), and the caller's arguments
// expanded, in the bytes that the decorated format expanded by the C library gives. `scratch`
// holds that decorated format when the walk cannot take a format; without one, fixed storage on
// the stack does. A message that cannot be made whole is cut, and a decorated form ends its line.
void build_message(const HeaderLayout& layout, int32_t level, const char* fmt, va_list args,
                   int caller_errno, const MessageForms& wanted, TextBuffer* scratch);

// The route through the C library, in its two steps: the decorated format of one form (false
// when fixed storage cut it: it then stops before any conversion it could not hold whole), and
// its expansion (false when room ran out or a conversion failed: the text is what the C library
// wrote up to there, a decorated form's last line ended).
bool build_decorated_format(const HeaderLayout& layout, int32_t level, const char* fmt,
                            FormKind kind, TextBuffer& out);
bool expand_decorated(TextBuffer& format, va_list args, int caller_errno, FormKind kind,
                      TextBuffer& out);
// The same, the form named by whether it is coloured (coloured or plain).
bool build_decorated_format(const HeaderLayout& layout, int32_t level, const char* fmt,
                            bool colored, TextBuffer& out);
bool expand_decorated(TextBuffer& format, va_list args, int caller_errno, bool colored,
                      TextBuffer& out);

// ==== The terminal stream (terminal.cpp) ========================================================

// Whether the terminal sink writes to a terminal (for QUENZ_COLOR=AUTO): false with no stream.
bool terminal_is_a_tty();

// ==== The re-entrant path (reentrant.cpp) ====================================================

// Logs from a call made while this thread is already inside the library: no lock, no
// allocation, fixed storage on the stack (or `storage`, for a longer message). A fatal call
// writes out what it can first, unless the caller has (`written_out`). `message` names the
// call; its forms are made here. `rows`: the sinks it goes to.
void log_direct(const Message& message, const char* fmt, va_list args, int caller_errno, bool fatal,
                char* storage = nullptr, size_t room = 0, bool written_out = false,
                unsigned rows = kAllRows);

// The C library's assertion-failure line, written without it, then abort().
[[noreturn]] void fail_assertion_directly(const char* file, unsigned line, const char* function);

// ==== The crash report (crash.cpp) =============================================================

// Set by the fatal entry points before they abort: that SIGABRT is theirs, reported already.
extern std::atomic<bool> s_quenz_aborting;

// Handlers for the signals that end a process, where the disposition at load is the default;
// removed at unload where they are still in place.
void install_crash_report();
// Puts the handlers back in front of any installed since, which a fault is then handed on to.
void reclaim_crash_report();
// With the crash report on, a signal stack for this thread, where it has none (so that a stack
// overflow on it is still reported): its memory, or null when none was made. A thread's own
// exit lets it go (let_go_of_alternate_stack).
void* give_thread_an_alternate_stack();
void let_go_of_alternate_stack(void* memory);
void remove_crash_report();

// ==== The stack report (stacks.cpp) ============================================================

// Why a report is made, as its first line says.
struct StacksReason {
  enum Kind : uint8_t { kQuiet, kSignal, kCall };
  Kind kind = kCall;
  const char* quiet_text = "";    // kQuiet: the seconds, as set
  const char* signal_name = "";   // kSignal
  long sender = 0;                // kSignal: the sending process, 0 when the kernel sent it
  const void* context = nullptr;  // kSignal: the interrupted state; the frames start there
  const void* caller = nullptr;   // kCall: the return address into the host; the frames start there
};
// Logs every thread's stack (async-signal-safe; returns at once while another report is made).
void report_stacks(const StacksReason& why);
// A signal's number from "USR2", "SIGUSR2" (any case) or "12"; 0 for none.
int read_signal(const char* text);
// The stack report on signal `number`, where its disposition is the default.
void install_stacks_signal(int number);
void remove_stacks_signals();

// ==== A caller's JSON fields (json_fields.cpp) ===================================================

// Whether `text` is one JSON object in valid UTF-8, nested at most 64 deep.
bool is_json_object(const char* text, size_t size);

// ==== Under quenz-run (under_run.cpp) ============================================================

// Reads what quenz-run passed in the environment; first in the start-up.
void start_under_run();
// Whether this process is quenz-run itself: what starts something in a process is for its
// program then.
bool inside_run_tool();
// The stream quenz-run passed for the terminal sink's standard output or error, or null; `lost`
// when one was passed but the descriptor shows another file now (the stream is then none).
FILE* run_stream(bool standard_error, bool& lost);
// Marks a message for quenz-run's quiet watch.
void note_run_activity();

// ==== The companion thread (companion.cpp) =====================================================

// Set while the companion thread watches for quiet; a logging call then notes when it logged.
extern std::atomic<bool> s_quenz_watching_quiet;
// Microseconds of CLOCK_MONOTONIC: a quiet spell is not lengthened or cut by a clock set back or
// forward, and is never reported a moment early.
extern std::atomic<uint64_t> s_quenz_last_logged;
extern std::atomic<long> s_quenz_companion_thread;  // its kernel id, 0 for none; in no report
// Notes that a message was logged now, while the quiet is watched (a relaxed load otherwise).
void note_logged();
// Starts the companion thread when `quiet` (QUENZ_STACKS_QUIET) or `write_out`
// (QUENZ_WRITE_OUT) is a number of seconds; stops and joins it.
void start_companion(const char* quiet, const char* write_out);
void stop_companion();

}  // namespace quenz

#endif  // QUENZ_INTERNAL_H_
