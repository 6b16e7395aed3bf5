// quenz: the whole library in one unit, in the order data flows through it:
// settings, start-up and shut-down, header, rendering and output, fatal path.

// The fatal path calls the C library's assertion-failure routine whatever NDEBUG says, and
// <assert.h> declares it only when assertions are compiled in.
#undef NDEBUG
#include "quenz/quenz.h"

#include <assert.h>
#include <errno.h>
#include <fcntl.h>    // open: the log file's descriptor
#include <pthread.h>  // pthread_atfork, the per-thread text buffers' key
#include <stdio.h>
#include <stdio_ext.h>  // __fpending, __fbufsize: whole messages into stdio buffers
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
#include <mutex>  // orders whole messages into the two sinks
#include <new>    // std::nothrow, std::bad_alloc

namespace {

// ==== Settings ================================================================================

// Settings are relaxed atomics: any thread may change them while others log, and a reader only
// needs some recent value. The values below are in force from the moment the library is mapped.
std::atomic<int32_t> s_quenz_level{QUENZ_WARN};
std::atomic<bool> s_quenz_color{true};
std::atomic<const char*> s_quenz_file{nullptr};  // borrowed from the caller, never copied

// Whether messages below ERROR go to standard output on this rank (QUENZ_STDOUT_RANKS).
// Written once by the start-up.
bool s_quenz_stdout_rank = true;

// The log file. Its descriptor is the library's own: 3 or above (a program started with
// stdout closed must not get its log file on fd 1) and close-on-exec. Over it sits a stdio
// stream whose buffer the library fills with whole messages only, so that a host's
// fflush(NULL) writes the log out as it writes every stream, and every write(2) holds whole
// lines: on a file opened for appending each such write lands whole, even when every rank of a
// job appends to the same file.
constexpr size_t kFileBufferSize = 16384;
struct LogFile {
  FILE* stream = nullptr;
  int fd = -1;
  bool cut = false;  // the last write stopped mid-line (a full disk)
  char buffer[kFileBufferSize];
};

// Writers hold s_quenz_output_mutex while they use the log file, so that quenz_set_file and
// the shut-down never close it under a message. The descriptor is also published on its own
// for the re-entrant path, which takes no lock.
std::atomic<LogFile*> s_quenz_file_handle{nullptr};
std::atomic<int> s_quenz_file_fd{-1};
std::mutex s_quenz_output_mutex;  // constant-initialised and trivially destroyed: usable at exit

// Non-zero while this thread runs inside the library (a logging call, a file switch, a fork).
// A signal handler, a printf conversion handler or a fork handler that logs from there must
// not wait for a lock its own thread holds: it takes the direct path. initial-exec keeps the
// variable in the static TLS block even when the library is opened with dlopen, so reading it
// never allocates (the thread may be inside malloc).
__thread unsigned s_quenz_depth __attribute__((tls_model("initial-exec")));

class InsideLibrary {
 public:
  InsideLibrary() { ++s_quenz_depth; }
  ~InsideLibrary() { --s_quenz_depth; }
  InsideLibrary(const InsideLibrary&) = delete;
  InsideLibrary& operator=(const InsideLibrary&) = delete;
  InsideLibrary(InsideLibrary&&) = delete;
  InsideLibrary& operator=(InsideLibrary&&) = delete;
  static bool already() { return s_quenz_depth != 0; }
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

// Writes all of `bytes`, going on after a partial write, and returns how many were written.
size_t write_all(int fd, const char* bytes, size_t count) {
  size_t written = 0;
  while (written < count) {
    const ssize_t step = write(fd, bytes + written, count - written);
    if (step < 0 && errno == EINTR) continue;
    if (step <= 0) break;
    written += static_cast<size_t>(step);
  }
  return written;
}

// Hands whole messages to the log file. After a write that stopped mid-line, the next one
// starts with a line feed, so that no message is glued onto the cut line.
void write_to_file(LogFile& file, const char* bytes, size_t count) {
  if (count == 0) return;
  if (file.cut) {
    if (write_all(file.fd, "\n", 1) != 1) return;
    file.cut = false;
  }
  const size_t written = write_all(file.fd, bytes, count);
  if (written > 0 && written < count && bytes[written - 1] != '\n') file.cut = true;
}

// The stream's only way out. A failed write is not reported back to stdio, where it would
// stick: the next message simply tries again.
ssize_t write_file_stream(void* cookie, const char* bytes, size_t count) {
  write_to_file(*static_cast<LogFile*>(cookie), bytes, count);
  return static_cast<ssize_t>(count);
}

// Opens `path` for appending like fopen's "a", or returns null. A FIFO without a reader fails
// at once instead of blocking the program (the open is non-blocking; writes are not).
LogFile* open_log_file(const char* path) {
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) return nullptr;
  if (fd < 3) {
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    if (moved < 0) return nullptr;
    fd = moved;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  auto* file = new (std::nothrow) LogFile;
  if (file != nullptr) {
    file->fd = fd;
    file->stream = fopencookie(file, "w", {nullptr, write_file_stream, nullptr, nullptr});
  }
  if (file == nullptr || file->stream == nullptr) {
    delete file;
    close(fd);
    return nullptr;
  }
  setvbuf(file->stream, file->buffer, _IOFBF, kFileBufferSize);
  return file;
}

// Writes out what the stream still holds and closes it.
void close_log_file(LogFile* file) {
  if (file == nullptr) return;
  fclose(file->stream);
  close(file->fd);
  delete file;
}

// Makes `opened` (or none) the log file and closes the one it replaces.
void replace_log_file(LogFile* opened) {
  std::lock_guard<std::mutex> lock(s_quenz_output_mutex);
  LogFile* old = s_quenz_file_handle.exchange(opened, std::memory_order_relaxed);
  s_quenz_file_fd.store(opened != nullptr ? opened->fd : -1, std::memory_order_relaxed);
  close_log_file(old);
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
  const ErrnoKept errno_kept;
  const InsideLibrary inside;
  s_quenz_file.store(path, std::memory_order_relaxed);
  // The new file is open before the old one is closed, so a message that another thread logs
  // meanwhile lands whole in one of the two, never in neither. The same path is reopened too.
  replace_log_file(path != nullptr ? open_log_file(path) : nullptr);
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

bool read_rank_group(const RankGroup& group) {
  const char* local_rank = getenv(group.local_rank);
  if (local_rank == nullptr) return false;
  const char* local_size = getenv(group.local_size);
  if (local_size == nullptr) return false;
  const char* global_rank = getenv(group.global_rank);
  if (global_rank == nullptr) return false;
  const char* global_size = getenv(group.global_size);
  if (global_size == nullptr) return false;
  s_quenz_local_rank = read_rank(local_rank);
  s_quenz_local_size = read_rank(local_size);
  s_quenz_global_rank = read_rank(global_rank);
  s_quenz_global_size = read_rank(global_size);
  return true;
}

// A count of at most 32 bits; advances `text` past its digits.
bool parse_count(const char*& text, uint64_t& count) {
  if (*text < '0' || *text > '9') return false;
  count = 0;
  while (*text >= '0' && *text <= '9') {
    count = count * 10 + static_cast<uint64_t>(*text++ - '0');
    if (count > UINT32_MAX) return false;
  }
  return true;
}

// This node's entry of a compressed task list such as "2(x3),1" (nodes 0 to 2 run two tasks,
// node 3 one). A list that does not parse, or a node beyond it, gives 1.
int32_t tasks_on_node(const char* list, int64_t node) {
  int64_t first_node = 0;
  uint64_t found = 0;  // 0: not yet (an entry of 0 tasks is not a real one either)
  for (const char* at = list;;) {
    uint64_t tasks = 0;
    uint64_t repeat = 1;
    if (!parse_count(at, tasks)) return 1;
    if (at[0] == '(' && at[1] == 'x') {
      at += 2;
      if (!parse_count(at, repeat) || *at++ != ')') return 1;
    }
    if (node >= first_node && node < first_node + static_cast<int64_t>(repeat)) found = tasks;
    first_node += static_cast<int64_t>(repeat);
    if (*at == '\0') break;
    if (*at++ != ',') return 1;
  }
  return found != 0 ? static_cast<int32_t>(static_cast<uint32_t>(found)) : 1;
}

// Slurm's direct launch (srun). Only the tasks of a job step have SLURM_STEP_ID and the
// step's task list; the shell of a batch script or of salloc has the job's variables but is a
// single process. SLURM_NODEID counts the nodes of the step, which the task list describes.
bool read_slurm_step() {
  const char* rank = getenv("SLURM_PROCID");
  const char* local_rank = getenv("SLURM_LOCALID");
  const char* size = getenv("SLURM_STEP_NUM_TASKS");
  if (size == nullptr) size = getenv("SLURM_NTASKS");
  const char* tasks_per_node = getenv("SLURM_STEP_TASKS_PER_NODE");
  const char* node = getenv("SLURM_NODEID");
  if (rank == nullptr || local_rank == nullptr || size == nullptr || tasks_per_node == nullptr ||
      node == nullptr || getenv("SLURM_STEP_ID") == nullptr) {
    return false;
  }
  s_quenz_global_rank = read_rank(rank);
  s_quenz_global_size = read_rank(size);
  s_quenz_local_rank = read_rank(local_rank);
  s_quenz_local_size = tasks_on_node(tasks_per_node, read_number(node));
  return true;
}

void read_ranks() {
  for (const RankGroup& group : kRankGroups) {
    if (read_rank_group(group)) return;
  }
  // Tried last, so that an MPI launcher inside an allocation keeps its own ranks.
  read_slurm_step();
}

// Defined with the output: the fork handlers and the per-thread text buffers.
void start_output();
void stop_output();

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One decimal number of at most 32 bits, blanks around it allowed; no sign.
bool parse_list_number(const char*& text, uint64_t& number) {
  while (is_blank(*text)) ++text;
  if (*text < '0' || *text > '9') return false;
  number = 0;
  while (*text >= '0' && *text <= '9') {
    number = number * 10 + static_cast<uint64_t>(*text++ - '0');
    if (number > UINT32_MAX) return false;
  }
  while (is_blank(*text)) ++text;
  return true;
}

// Whether `rank` is in a list such as "0", "0,3" or "0-7,12". Returns false, leaving `listed`
// alone, when the text does not parse as a whole.
bool rank_in_list(const char* text, int64_t rank, bool& listed) {
  bool found = false;
  for (;;) {
    uint64_t first = 0;
    uint64_t last = 0;
    if (!parse_list_number(text, first)) return false;
    last = first;
    if (*text == '-') {
      ++text;
      if (!parse_list_number(text, last) || last < first) return false;
    }
    if (rank >= 0 && static_cast<uint64_t>(rank) >= first && static_cast<uint64_t>(rank) <= last)
      found = true;
    if (*text == '\0') break;
    if (*text++ != ',') return false;
  }
  listed = found;
  return true;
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
  start_output();
  // A list that does not parse leaves every rank on standard output.
  if (const char* ranks = getenv("QUENZ_STDOUT_RANKS")) {
    rank_in_list(ranks, s_quenz_global_rank, s_quenz_stdout_rank);
  }

  if (const char* color = getenv("QUENZ_COLOR")) {
    quenz_set_color_str(color);
  } else if (const char* no_color = getenv("NO_COLOR")) {
    if (*no_color != '\0') quenz_set_color(0);  // the common convention; QUENZ_COLOR wins
  }
  // The path stays in the environment, borrowed like any other.
  if (const char* path = getenv("QUENZ_FILE")) quenz_set_file(path);
}

// Runs when the library is unloaded or the process exits normally (not on abort).
__attribute__((destructor)) void quenz_fini() {
  const InsideLibrary inside;
  replace_log_file(nullptr);
  stop_output();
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
  auto cents = static_cast<uint64_t>(_mm_cvtsd_si64(_mm_set_sd(hundredths)));
#else
  auto cents = static_cast<uint64_t>(std::nearbyint(hundredths));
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
  uint64_t now = 0;                  // the clock read of this message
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
  bool any_escape = false;
  bool any_percent = false;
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
  h.now = now_ms();
  format_elapsed(h.elapsed, h.now, s_quenz_start);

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
// carries its escape codes; the plain form is what stripping them leaves. As part of a format
// (as_format) every '%' of the tag and the name is doubled.
template <bool kColored>
size_t render_header(const HeaderLayout& h, char* const header, bool as_format) {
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
    out = put_literal(out, kColored ? h.tag : h.plain_tag, as_format && h.tag_percent);
    if (h.tag_cut) out = put(out, "...");
    if (kColored) out = put(out, "\033[0m");
    out = put(out, "] ");
  }

  if (kColored) out = put(out, "\033[1m");
  if (h.name_cut) out = put(out, "...");
  out = put_literal(out, kColored ? h.name : h.plain_name, as_format && h.name_percent);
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

// A byte buffer for message texts. The library's own buffers live on the heap, one set per
// thread, and keep their size from message to message, so a message allocates nothing once
// its thread has seen one as long. The re-entrant path lends it fixed storage instead, which
// never grows: extend() then returns null when the room is used up. One byte is always kept
// for the terminating NUL of c_str().
class TextBuffer {
 public:
  TextBuffer() = default;
  TextBuffer(char* storage, size_t room) : data_(storage), room_(room), fixed_(true) {}
  ~TextBuffer() { release(); }
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  TextBuffer(TextBuffer&&) = delete;
  TextBuffer& operator=(TextBuffer&&) = delete;

  // Room for `count` more bytes, to be filled by the caller; null when fixed storage is full.
  char* extend(size_t count) {
    if (count >= room_ - size_) {
      if (fixed_) return nullptr;
      reserve(size_ + count);
    }
    char* end = data_ + size_;
    size_ += count;
    return end;
  }
  void trim(size_t count) { size_ -= count; }
  void clear() { size_ = 0; }
  char* data() { return data_; }
  [[nodiscard]] const char* data() const { return data_; }
  [[nodiscard]] size_t size() const { return size_; }
  void set_size(size_t size) { size_ = size; }
  // How many bytes fit before the NUL.
  [[nodiscard]] size_t capacity() const { return room_ == 0 ? 0 : room_ - 1; }
  const char* c_str() {
    if (room_ == 0) reserve(0);
    data_[size_] = '\0';
    return data_;
  }

  // Makes room for `count` bytes and the NUL (heap buffers only); keeps the contents.
  void reserve(size_t count) {
    if (count < room_) return;
    size_t room = room_ < kFirstRoom ? kFirstRoom : room_;
    while (room <= count) room *= 2;
    char* data = static_cast<char*>(::operator new(room));  // throws std::bad_alloc
    if (size_ > 0) memcpy(data, data_, size_);
    release();
    data_ = data;
    room_ = room;
  }

  // A buffer that one very long message grew is given back rather than kept for the thread.
  void shrink_to(size_t limit) {
    if (!fixed_ && room_ > limit) {
      release();
      size_ = 0;
    }
  }

 private:
  static constexpr size_t kFirstRoom = 4096;

  void release() {
    if (fixed_) return;
    ::operator delete(data_);
    data_ = nullptr;
    room_ = 0;
  }

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t room_ = 0;
  bool fixed_ = false;
};

// Each thread's message texts: the decorated format, and what it expands to for each sink.
// Heap memory, not stack: a message may be long, and a thread's stack or a signal handler's
// alternate stack small.
struct ThreadTexts {
  TextBuffer format, line, colored, plain;
};
constexpr size_t kKeptPerBuffer = size_t{256} * 1024;

// initial-exec like the depth marker: no allocation behind the library's back on first use.
__thread ThreadTexts* s_quenz_thread_texts __attribute__((tls_model("initial-exec")));
pthread_key_t s_quenz_thread_texts_key;  // frees a thread's texts when it exits
bool s_quenz_thread_texts_key_made = false;

void free_thread_texts(void* texts) {
  delete static_cast<ThreadTexts*>(texts);
  s_quenz_thread_texts = nullptr;
}

ThreadTexts& thread_texts() {
  ThreadTexts* texts = s_quenz_thread_texts;
  if (texts == nullptr) {
    texts = new ThreadTexts;  // throws std::bad_alloc like any other growth
    s_quenz_thread_texts = texts;
    if (s_quenz_thread_texts_key_made) pthread_setspecific(s_quenz_thread_texts_key, texts);
  }
  return *texts;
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
// overwrites it. Lines are split on the format, so a line feed inside an argument is not. The
// plain form strips each line of the format as it goes: no colour sequence spans a line or
// the codes around it, so that equals stripping the whole coloured text. Returns false when
// fixed storage ran out; the text then holds the whole lines that fitted.
template <bool kColored>
bool assemble(const char* fmt, const char* open, const HeaderLayout& layout, TextBuffer& out) {
  // The first line's header is rendered in place at the start of the text; later lines copy it.
  const size_t start = out.size();
  size_t header_size = 0;
  const size_t codes = kColored && open != nullptr ? kColorCodeLength + kResetLength : 0;

  // One pass over the format: each search stops at a line feed or at the terminating NUL.
  for (const char* position = fmt; *position != '\0';) {
    const char* line_end = strchrnul(position, '\n');
    const auto length = static_cast<size_t>(line_end - position);
    const bool feed_after = length == 0 || position[length - 1] != '\r';
    const size_t body = codes + length + feed_after;
    char* to;
    if (out.size() == start) {
      char* room = out.extend(kHeaderRoom + body);
      if (room == nullptr) return false;
      header_size = render_header<kColored>(layout, room, true);
      out.trim(kHeaderRoom - header_size);
      to = room + header_size;
    } else {
      char* room = out.extend(header_size + body);  // may move the text: copy afterwards
      if (room == nullptr) return false;
      memcpy(room, out.data() + start, header_size);
      to = room + header_size;
    }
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
  return true;
}

// Expands `format` against the caller's arguments into `out`, once. Each sink expands its own
// copy of the list, from where the caller's list stood, with the caller's errno for "%m".
void expand(const char* format, size_t format_size, va_list args, int caller_errno,
            TextBuffer& out) {
  // Room for what the arguments usually add, so that the buffer rarely grows mid-message.
  out.clear();
  out.reserve(format_size + 1024);
  va_list copy;
  va_copy(copy, args);
  errno = caller_errno;
  const int length = vsnprintf(out.data(), out.capacity() + 1, format, copy);
  va_end(copy);
  if (length < 0) return;
  if (static_cast<size_t>(length) > out.capacity()) {
    out.reserve(static_cast<size_t>(length));
    va_copy(copy, args);
    errno = caller_errno;
    vsnprintf(out.data(), out.capacity() + 1, format, copy);
    va_end(copy);
  }
  out.set_size(static_cast<size_t>(length));
}

// When a sink's buffer is written out. A message that finds the sink idle (nothing handed to
// it for kIdleMs) goes out at once, so sparse logging is live; during a burst messages stay
// batched, and what has been held for kIdleMs goes out with the next message. There is no
// timer: the tail of a burst waits for the next call, quenz_flush, fflush(NULL) or exit. The
// clock is the header's own read; a clock set back counts as idle, so it never holds a message
// back for long.
constexpr int64_t kIdleMs = 100;

struct SinkTimes {
  // Atomic only because standard output's times are guarded by its stdio lock, which thread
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
SinkTimes s_quenz_stdout_times;  // guarded by stdout's lock
SinkTimes s_quenz_file_times;    // guarded by s_quenz_output_mutex

// Set by the fork handler while it holds the library's lock. Standard output's writers hold
// only stdout's own lock, which cannot be held across a fork, so they check this under it and
// wait for the fork to pass before adding a message the child would write again.
std::atomic<bool> s_quenz_forking{false};

// A stdout buffer not yet allocated takes at least this much; a first message longer than
// that is written on its own.
constexpr size_t kSmallestStdioBuffer = 512;

// Hands one whole message to standard output. stdio's fwrite flushes wherever its buffer
// fills, so a message that does not fit in what is left goes after a flush, and one larger
// than the buffer goes out in one write(2) of its own. On a pipe the kernel keeps a write of up
// to 4096 bytes whole. The caller holds stdout's lock.
void put_stdout(const TextBuffer& text) {
  const size_t capacity = __fbufsize(stdout);
  const size_t pending = __fpending(stdout);
  const size_t size = text.size();
  if (capacity == 0 ? size > kSmallestStdioBuffer : size > capacity - pending) {
    if (pending > 0) fflush_unlocked(stdout);
    if (capacity == 0 || size > capacity) {
      write_all(fileno(stdout), text.data(), size);
      return;
    }
  }
  fwrite_unlocked(text.data(), 1, size, stdout);
}

// The same for the log file's stream, whose buffer is the library's own. The caller holds the
// stream's lock.
void put_file(LogFile& file, const TextBuffer& text) {
  const size_t pending = __fpending(file.stream);
  const size_t size = text.size();
  if (size > kFileBufferSize - pending) {
    if (pending > 0) fflush_unlocked(file.stream);
    if (size > kFileBufferSize) {
      write_to_file(file, text.data(), size);
      return;
    }
  }
  fwrite_unlocked(text.data(), 1, size, file.stream);
}

// Writes one message to its sinks; either text may be null.
void write_message(const TextBuffer* to_stdout, const TextBuffer* to_file, uint64_t now,
                   bool write_out) {
  if (to_stdout != nullptr) {
    flockfile(stdout);
    while (s_quenz_forking.load(std::memory_order_acquire)) {
      funlockfile(stdout);
      { const std::lock_guard<std::mutex> wait_for_the_fork(s_quenz_output_mutex); }
      flockfile(stdout);
    }
    put_stdout(*to_stdout);
    if (s_quenz_stdout_times.write_out_due(now, write_out)) fflush_unlocked(stdout);
    funlockfile(stdout);
  }
  if (to_file != nullptr) {
    const std::lock_guard<std::mutex> lock(s_quenz_output_mutex);
    // Read again under the lock: the file may have been replaced since the text was made.
    if (LogFile* file = s_quenz_file_handle.load(std::memory_order_relaxed)) {
      flockfile(file->stream);  // a host's fflush(NULL) on another thread takes it too
      put_file(*file, *to_file);
      if (s_quenz_file_times.write_out_due(now, write_out)) fflush_unlocked(file->stream);
      funlockfile(file->stream);
    }
  }
}

// Whether a message of `level` goes to standard output: ERROR always does, so that an error
// on a quiet rank is never silent.
bool stdout_takes(int32_t level) { return s_quenz_stdout_rank || level == QUENZ_ERROR; }

// Whether any sink takes a message of `level`; when none does it costs no formatting.
bool any_sink_takes(int32_t level) {
  return stdout_takes(level) || s_quenz_file_handle.load(std::memory_order_relaxed) != nullptr;
}

// The re-entrant path: this thread is already inside the library (a signal handler, a printf
// conversion handler, a fork handler), so the locks and buffers may be held by the call it
// interrupted. The message is made in fixed storage on the stack and written straight to both
// descriptors; a message longer than that is cut and ends its line. Nothing here allocates.
constexpr size_t kDirectFormatRoom = 1024;
constexpr size_t kDirectTextRoom = 2048;

void write_direct(int fd, const char* format, va_list args, int caller_errno) {
  char text[kDirectTextRoom];
  va_list copy;
  va_copy(copy, args);
  errno = caller_errno;
  const int expanded = vsnprintf(text, sizeof text, format, copy);
  va_end(copy);
  if (expanded <= 0) return;
  auto length = static_cast<size_t>(expanded);
  if (length >= sizeof text) {
    length = sizeof text - 1;
    text[length - 1] = '\n';
  }
  write_all(fd, text, length);
}

__attribute__((noinline)) void log_direct(int32_t level, const HeaderLayout& layout,
                                          const char* fmt, va_list args, int caller_errno) {
  char storage[kDirectFormatRoom];
  const char* open = line_color(level);
  const bool color = s_quenz_color.load(std::memory_order_relaxed);
  if (stdout_takes(level)) {
    TextBuffer format(storage, sizeof storage);
    if (color) {
      assemble<true>(fmt, open, layout, format);
    } else {
      assemble<false>(fmt, open, layout, format);
    }
    write_direct(fileno(stdout), format.c_str(), args, caller_errno);
  }
  const int file_fd = s_quenz_file_fd.load(std::memory_order_relaxed);
  if (file_fd >= 0) {
    TextBuffer format(storage, sizeof storage);
    assemble<false>(fmt, open, layout, format);
    write_direct(file_fd, format.c_str(), args, caller_errno);
  }
}

// What the fast paths learn of a format in their one pass.
struct FormatShape {
  bool simple = false;             // nothing to strip (no escape byte) and no %n
  bool single_line = false;        // simple, one line (a final line feed aside), no final CR
  bool plain_conversions = false;  // only %%, %d %i %u %x (with l, ll or z), %c and %s
  size_t length = 0;               // of the first line, without its line feed
};

// Length modifiers and letters of the conversions written by hand below.
bool is_plain_conversion(const char* after_percent, const char* end) {
  const auto length = static_cast<size_t>(end - after_percent);
  const char letter = end[-1];
  if (length == 1)
    return letter == 'd' || letter == 'i' || letter == 'u' || letter == 'x' || letter == 'c' ||
           letter == 's';
  const bool integer = letter == 'd' || letter == 'i' || letter == 'u' || letter == 'x';
  if (length == 2) return integer && (after_percent[0] == 'l' || after_percent[0] == 'z');
  return length == 3 && integer && after_percent[0] == 'l' && after_percent[1] == 'l';
}

bool is_conversion_prefix(char c) {
  switch (c) {
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
    case '$':
    case '#':
    case '-':
    case '+':
    case ' ':
    case '\'':
    case '.':
    case '*':
    case 'I':
    case 'h':
    case 'l':
    case 'L':
    case 'q':
    case 'j':
    case 'z':
    case 'Z':
    case 't':
      return true;
    default:
      return false;
  }
}

// One pass over `fmt`: whether a fast path can take it, and whether its conversions are the
// few that are written by hand. An escape byte (something to strip) or %n (which would count
// from the line, not from the header) takes the full path.
FormatShape shape_of(const char* fmt) {
  FormatShape shape;
  bool plain = true;
  const char* first_feed = nullptr;
  const char* at = fmt;
  for (;;) {
    const char c = *at;
    if (c == '\0') break;
    if (c == '\033') return shape;
    if (c == '\n' && first_feed == nullptr) first_feed = at;
    ++at;
    if (c != '%') continue;
    if (*at == '%') {
      ++at;
      continue;
    }
    const char* after_percent = at;
    while (is_conversion_prefix(*at)) ++at;
    if (*at == '\0' || *at == 'n') return shape;
    ++at;
    plain = plain && is_plain_conversion(after_percent, at);
  }
  shape.simple = true;
  shape.plain_conversions = plain;
  const char* line_end = first_feed != nullptr ? first_feed : at;
  shape.length = static_cast<size_t>(line_end - fmt);
  shape.single_line = (first_feed == nullptr || first_feed[1] == '\0') && shape.length > 0 &&
                      fmt[shape.length - 1] != '\r';
  return shape;
}

// Appends `length` bytes of a format whose conversions are all plain (see FormatShape) as
// printf would expand them, taking the arguments from `args` onwards, without the C library's
// machinery, which costs more than the rest of a short message.
void append_plain(const char* fmt, size_t length, va_list* args, TextBuffer& out) {
  va_list& copy = *args;
  const char* const end = fmt + length;
  const char* at = fmt;
  while (at != end) {
    const char* percent = static_cast<const char*>(memchr(at, '%', static_cast<size_t>(end - at)));
    const char* run_end = percent != nullptr ? percent : end;
    memcpy(out.extend(static_cast<size_t>(run_end - at)), at, static_cast<size_t>(run_end - at));
    if (percent == nullptr) break;
    at = percent + 1;
    if (*at == '%') {
      *out.extend(1) = '%';
      ++at;
      continue;
    }
    int longs = 0;
    bool size = false;
    for (; *at == 'l'; ++at) ++longs;
    if (*at == 'z') {
      size = true;
      ++at;
    }
    const char letter = *at++;
    if (letter == 's') {
      const char* text = va_arg(copy, const char*);
      if (text == nullptr) text = "(null)";
      const size_t count = strlen(text);
      memcpy(out.extend(count), text, count);
    } else if (letter == 'c') {
      *out.extend(1) = static_cast<char>(static_cast<unsigned char>(va_arg(copy, int)));
    } else {
      char* digits = out.extend(24);
      char* digits_end;
      if (letter == 'd' || letter == 'i') {
        const long long value = size         ? va_arg(copy, ssize_t)
                                : longs == 2 ? va_arg(copy, long long)
                                : longs == 1 ? va_arg(copy, long)
                                             : va_arg(copy, int);
        digits_end = std::to_chars(digits, digits + 24, value).ptr;
      } else {
        const unsigned long long value = size         ? va_arg(copy, size_t)
                                         : longs == 2 ? va_arg(copy, unsigned long long)
                                         : longs == 1 ? va_arg(copy, unsigned long)
                                                      : va_arg(copy, unsigned);
        digits_end = std::to_chars(digits, digits + 24, value, letter == 'x' ? 16 : 10).ptr;
      }
      out.trim(static_cast<size_t>(digits + 24 - digits_end));
    }
  }
}

// A message whose conversions are all plain, made line by line without a decorated format:
// the header and the line colour around each line of the format, each line's conversions
// written in place from one argument list. The bytes are those of the decorated format
// expanded.
void make_plain_lines(const HeaderLayout& layout, const char* open, const char* fmt, va_list args,
                      bool colored, TextBuffer& out) {
  out.clear();
  va_list copy;
  va_copy(copy, args);
  const size_t codes = colored && open != nullptr ? kColorCodeLength + kResetLength : 0;
  size_t header_size = 0;
  for (const char* position = fmt; *position != '\0';) {
    const char* line_end = strchrnul(position, '\n');
    const auto length = static_cast<size_t>(line_end - position);
    const bool feed_after = length == 0 || position[length - 1] != '\r';
    if (out.size() == 0) {
      char* room = out.extend(kHeaderRoom);
      if (room == nullptr) break;  // fixed storage only; the library's buffers grow
      header_size = colored ? render_header<true>(layout, room, false)
                            : render_header<false>(layout, room, false);
      out.trim(kHeaderRoom - header_size);
    } else {
      char* room = out.extend(header_size);  // may move the text: copy afterwards
      memcpy(room, out.data(), header_size);
    }
    if (codes != 0) memcpy(out.extend(kColorCodeLength), open, kColorCodeLength);
    append_plain(position, length, &copy, out);
    if (codes != 0) memcpy(out.extend(kResetLength), kReset, kResetLength);
    if (feed_after) *out.extend(1) = '\n';
    position = *line_end == '\n' ? line_end + 1 : line_end;
  }
  va_end(copy);
}

// A message of one line, made without putting the header into a format: the caller's format
// alone is expanded, once for both sinks, and the header and colours are copied around it.
// The bytes are the same as expanding the decorated format.
void make_single_line(const HeaderLayout& layout, const char* open, const TextBuffer& line,
                      bool colored, TextBuffer& out) {
  out.clear();
  const size_t codes = colored && open != nullptr ? kColorCodeLength + kResetLength : 0;
  char* const start = out.extend(kHeaderRoom + codes + line.size() + 1);
  if (start == nullptr) return;  // fixed storage only; the library's buffers grow
  char* to = start + (colored ? render_header<true>(layout, start, false)
                              : render_header<false>(layout, start, false));
  if (codes != 0) {
    memcpy(to, open, kColorCodeLength);
    to += kColorCodeLength;
  }
  memcpy(to, line.data(), line.size());
  to += line.size();
  if (codes != 0) {
    memcpy(to, kReset, kResetLength);
    to += kResetLength;
  }
  *to++ = '\n';
  out.set_size(static_cast<size_t>(to - start));
}

// Any other message: the header and colours go around every line of the format, and the C
// library expands the whole decorated text, once per form that a sink needs.
void assemble_and_expand(const char* fmt, const char* open, const HeaderLayout& layout,
                         bool colored, bool plain, va_list args, int caller_errno,
                         ThreadTexts& texts) {
  if (colored) {
    texts.format.clear();
    assemble<true>(fmt, open, layout, texts.format);
    expand(texts.format.c_str(), texts.format.size(), args, caller_errno, texts.colored);
  }
  // With colour off, standard output and the file share the one plain expansion.
  if (plain) {
    texts.format.clear();
    assemble<false>(fmt, open, layout, texts.format);
    expand(texts.format.c_str(), texts.format.size(), args, caller_errno, texts.plain);
  }
}

// The body of a logging call whose level is active and which some sink takes. Each sink gets
// the message made for its form: by a fast path where the format allows, else the decorated
// format expanded by the C library.
void log_message(quenz_level_t level, const char* tag, const char* file, int line, const char* fmt,
                 va_list args) {
  if (fmt == nullptr || *fmt == '\0') return;  // an empty format writes nothing, not a header
  if (tag == nullptr) tag = "";
  if (file == nullptr) file = "";
  const ErrnoKept errno_kept;

  // A tag is never shown past its 20th byte, so a longer one need not be measured.
  HeaderLayout layout;
  quenz_format(level, {tag, strnlen(tag, kTagShownWhole + 1)}, {file, strlen(file)}, line, layout);

  if (InsideLibrary::already()) {
    log_direct(level, layout, fmt, args, errno_kept.value());
    return;
  }
  const InsideLibrary inside;

  // Read once, so that both sinks of one message see the same settings.
  const bool color = s_quenz_color.load(std::memory_order_relaxed);
  const bool to_stdout = stdout_takes(level);
  const bool to_file = s_quenz_file_handle.load(std::memory_order_relaxed) != nullptr;

  ThreadTexts& texts = thread_texts();
  const char* open = line_color(level);
  const FormatShape shape = shape_of(fmt);
  if (shape.simple && shape.plain_conversions) {
    if (color && to_stdout) make_plain_lines(layout, open, fmt, args, true, texts.colored);
    if (!color || to_file) make_plain_lines(layout, open, fmt, args, false, texts.plain);
  } else if (shape.single_line) {
    expand(fmt, shape.length, args, errno_kept.value(), texts.line);
    if (fmt[shape.length] == '\n') texts.line.trim(1);  // the header's line feed ends the line
    if (color && to_stdout) make_single_line(layout, open, texts.line, true, texts.colored);
    if (!color || to_file) make_single_line(layout, open, texts.line, false, texts.plain);
  } else {
    assemble_and_expand(fmt, open, layout, color && to_stdout, !color || to_file, args,
                        errno_kept.value(), texts);
  }
  const TextBuffer& stdout_text = color ? texts.colored : texts.plain;
  // An ERROR is on both sinks before the call returns.
  write_message(to_stdout ? &stdout_text : nullptr, to_file ? &texts.plain : nullptr, layout.now,
                level == QUENZ_ERROR);

  texts.format.shrink_to(kKeptPerBuffer);
  texts.line.shrink_to(kKeptPerBuffer);
  texts.colored.shrink_to(kKeptPerBuffer);
  texts.plain.shrink_to(kKeptPerBuffer);
}

// The body of every logging call: the level test, then the message.
void quenz_log_impl(quenz_level_t level, const char* tag, const char* file, int line,
                    const char* fmt, va_list args) {
  if (fmt == nullptr || !quenz_is_active(level) || !any_sink_takes(level)) return;
  log_message(level, tag, file, line, fmt, args);
}

// Writes out both sinks. The caller is not inside the library already.
void flush_sinks() {
  flockfile(stdout);
  fflush_unlocked(stdout);
  s_quenz_stdout_times.written_out();
  funlockfile(stdout);
  const std::lock_guard<std::mutex> lock(s_quenz_output_mutex);
  if (LogFile* file = s_quenz_file_handle.load(std::memory_order_relaxed)) {
    fflush(file->stream);
    s_quenz_file_times.written_out();
  }
}

// A child must not inherit buffered messages that its parent writes as well: both sinks are
// written out before the fork, and the library's lock is held across it so that no other
// thread adds a message meanwhile. A log call from another fork handler on this thread takes
// the direct path instead of waiting for that lock.
void before_fork() {
  ++s_quenz_depth;
  s_quenz_output_mutex.lock();
  s_quenz_forking.store(true, std::memory_order_release);
  // Waits for a message being written to stdout; later ones see the flag and wait.
  flockfile(stdout);
  fflush_unlocked(stdout);
  funlockfile(stdout);
  if (LogFile* file = s_quenz_file_handle.load(std::memory_order_relaxed)) fflush(file->stream);
}

void after_fork() {
  s_quenz_forking.store(false, std::memory_order_release);
  s_quenz_output_mutex.unlock();
  --s_quenz_depth;
}

void start_output() {
  s_quenz_thread_texts_key_made =
      pthread_key_create(&s_quenz_thread_texts_key, free_thread_texts) == 0;
  pthread_atfork(before_fork, after_fork, after_fork);
}

void stop_output() {
  // After an unload the key's destructor would point into unmapped code.
  if (s_quenz_thread_texts_key_made) pthread_key_delete(s_quenz_thread_texts_key);
  s_quenz_thread_texts_key_made = false;
  free_thread_texts(s_quenz_thread_texts);
}

}  // namespace

extern "C" QUENZ_API void quenz_vlog(quenz_level_t level, const char* tag, const char* file,
                                     int line, const char* fmt, va_list args) {
  quenz_log_impl(level, tag, file, line, fmt, args);
}

extern "C" QUENZ_API void quenz_log(quenz_level_t level, const char* tag, const char* file,
                                    int line, const char* fmt, ...) {
  // Tested before the argument list is set up, so an inactive message costs one comparison.
  if (!quenz_is_active(level) || !any_sink_takes(level)) return;
  va_list args;
  va_start(args, fmt);
  log_message(level, tag, file, line, fmt, args);
  va_end(args);
}

extern "C" QUENZ_API void quenz_flush(void) {
  // Inside a call of this thread the lock is taken, and the direct path holds nothing back.
  if (InsideLibrary::already()) return;
  const ErrnoKept errno_kept;
  const InsideLibrary inside;
  flush_sinks();
}

// ==== Fatal path ==============================================================================

namespace {

// The C library's assertion-failure line, written without it: on the re-entrant path its
// routine could wait for a lock or for memory that the interrupted call holds.
void write_assertion_failure(unsigned line, const char* function) {
  char text[512];
  char number[12];
  const size_t digits =
      static_cast<size_t>(std::to_chars(number, number + sizeof number, line).ptr - number);
  TextBuffer out(text, sizeof text);
  const auto add = [&out](const char* bytes, size_t count) {
    if (char* to = out.extend(count)) memcpy(to, bytes, count);
  };
  const auto add_text = [&add](const char* bytes) { add(bytes, strlen(bytes)); };
  if (program_invocation_short_name[0] != '\0') {
    add_text(program_invocation_short_name);
    add_text(": ");
  }
  add_text(__FILE__);
  add_text(":");
  add(number, digits);
  add_text(": ");
  add_text(function);
  add_text(": Assertion `false' failed.\n");
  write_all(2, out.data(), out.size());
}

}  // namespace

extern "C" QUENZ_API void quenz_vthrow(const char* tag, const char* file, int line, const char* fmt,
                                       va_list args) {
  if (InsideLibrary::already()) {
    // Interrupting this thread's own call: no lock, no flush, no allocation; straight out.
    quenz_log_impl(QUENZ_ERROR, tag, file, line, fmt, args);
    write_assertion_failure(__LINE__, __PRETTY_FUNCTION__);
    abort();
  }
  // A fatal call must end the process whatever happens while the message is built, so even
  // running out of memory there does not unwind into a caller that declared this noreturn.
  try {
    quenz_log_impl(QUENZ_ERROR, tag, file, line, fmt, args);
  } catch (...) {
  }
  // abort runs no exit handlers: write out every stream, the log file and the host's own too.
  fflush(nullptr);
  __assert_fail("false", __FILE__, __LINE__, __PRETTY_FUNCTION__);
}

extern "C" QUENZ_API void quenz_throw(const char* tag, const char* file, int line, const char* fmt,
                                      ...) {
  va_list args;
  va_start(args, fmt);
  quenz_vthrow(tag, file, line, fmt, args);
}
