// What a message costs, each case next to its floor: one read of the wall clock and one
// vfprintf of the identical final text per sink, which is the least any such logger must do.
//
// Standard output (fd 1) goes to /dev/null; the report goes to where fd 1 pointed before.
// Run through the bench_table target for medians of repetitions and the table of ratios.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <quenz/quenz.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ext/stdio_filebuf.h>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#ifdef QUENZ_BENCH_SPDLOG
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

// ---- Heap allocations, counted by interposing the C allocator ------------------------------
// Every operator new ends in malloc, so counting the malloc family counts both.

namespace {
std::atomic<uint64_t> g_allocations{0};
}

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(pointer, size);
}
void* memalign(size_t alignment, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
  *out = memalign(alignment, size);
  return *out ? 0 : 12;  // ENOMEM
}
void free(void* pointer) { __libc_free(pointer); }
}

namespace {

// ---- The lines measured ---------------------------------------------------------------------

const char* const kLogPath = "/tmp/quenz-bench.log";
const char* const kPeerPath = "/tmp/quenz-bench-peer.log";

std::string spaces(size_t count) { return std::string(count, ' '); }

// The decorated formats quenz hands to vfprintf for the measured calls, time field "  0.00".
// The sanity check below proves them equal to what the library really writes.
const std::string kColoredLine =
    "[\033[1;33mWARN \033[0m][  0.00][\033[1mnet\033[0m] "
    "\033[1msocket\033[0m (\033[1m42\033[0m)" +
    spaces(23) + "\033[1;33mvalue %d\033[0m\n";
const std::string kPlainLine = "[WARN ][  0.00][net] socket (42)" + spaces(23) + "value %d\n";
const std::string kColoredHeader =
    "[\033[1;33mWARN \033[0m][  0.00][\033[1mnet\033[0m] \033[1msocket\033[0m (\033[1m42\033[0m)" +
    spaces(23);
const std::string kThreeLines = kColoredHeader + "\033[1;33mvalue %d\033[0m\n" + kColoredHeader +
                                "\033[1;33mstep %d\033[0m\n" + kColoredHeader +
                                "\033[1;33mdone\033[0m\n";
const char* const kLongTag = "a-rather-long-subsystem-tag";
const char* const kLongPath = "/home/user/project/src/distributed/collective_reduce_scatter.cpp";
const std::string kCutLine =
    "[\033[1;33mWARN \033[0m][  0.00][\033[1ma-rather-long-sub...\033[0m] "
    "\033[1m...collectiv\033[0m (\033[1m42\033[0m)\033[1;33mvalue %d\033[0m\n";

// Long messages: 100 lines of 80 bytes, each with a conversion, and one line of 64 KiB.
constexpr int kLongLines = 100;
const std::string kEighty = std::string(74, 'x') + " %03d\n";  // 80 bytes once expanded
const std::string kPlainHeader = "[WARN ][  0.00][net] socket (42)" + spaces(23);
std::string repeat_lines(const std::string& prefix, const std::string& open, const char* close) {
  std::string text;
  for (int line = 0; line < kLongLines; ++line) {
    text += prefix + open + kEighty.substr(0, kEighty.size() - 1) + close + "\n";
  }
  return text;
}
const std::string kLongFormat = [] {
  std::string text;
  for (int line = 0; line < kLongLines; ++line) text += kEighty;
  return text;
}();
const std::string kLongColored = repeat_lines(kColoredHeader, "\033[1;33m", "\033[0m");
const std::string kLongPlain = repeat_lines(kPlainHeader, "", "");

// Long messages of one line: the text as a "%s" argument, or as the format itself (a
// literal-heavy format), and the floors' formats for each.
struct LongCase {
  std::string text;           // the argument, or the format
  std::string colored_floor;  // what the floor hands to vfprintf for standard output
  std::string plain_floor;    // and for the file
};
const LongCase& long_case(bool literal, size_t size) {
  static std::map<std::pair<bool, size_t>, LongCase> cases;
  LongCase& c = cases[{literal, size}];
  if (c.text.empty()) {
    c.text.assign(size, 'y');
    const std::string body = literal ? c.text : "%s";
    c.colored_floor = kColoredHeader + "\033[1;33m" + body + "\033[0m\n";
    c.plain_floor = kPlainHeader + body + "\n";
  }
  return c;
}

void floor_write(FILE* stream, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vfprintf(stream, fmt, args);
  va_end(args);
}

uint64_t floor_clock() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Every case starts from the library's defaults and, where it writes one, an empty log file.
void settings(bool color, bool file) {
  quenz_set_level(QUENZ_WARN);
  quenz_set_color(color);
  quenz_set_file(nullptr);
  if (file) {
    truncate(kLogPath, 0);
    quenz_set_file(kLogPath);
  }
}

FILE* open_floor_file() {
  truncate(kLogPath, 0);
  return fopen(kLogPath, "a");
}

// ---- Floors ---------------------------------------------------------------------------------

void BM_Floor_Stdout(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(floor_clock());
    floor_write(stdout, kColoredLine.c_str(), ++i);
  }
}

void BM_Floor_StdoutPlain(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(floor_clock());
    floor_write(stdout, kPlainLine.c_str(), ++i);
  }
}

void BM_Floor_StdoutAndFile(benchmark::State& state) {
  FILE* file = open_floor_file();
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(floor_clock());
    ++i;
    floor_write(stdout, kColoredLine.c_str(), i);
    floor_write(file, kPlainLine.c_str(), i);
  }
  fclose(file);
}

void BM_Floor_ThreeLines(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(floor_clock());
    floor_write(stdout, kThreeLines.c_str(), i, i + 1);
    ++i;
  }
}

void BM_Floor_CutTagAndPath(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(floor_clock());
    floor_write(stdout, kCutLine.c_str(), ++i);
  }
}

// The same for long messages, each line of the 100 taking its own number.
#define HUNDRED(i)                                                                            \
  i, i + 1, i + 2, i + 3, i + 4, i + 5, i + 6, i + 7, i + 8, i + 9, i + 10, i + 11, i + 12,   \
      i + 13, i + 14, i + 15, i + 16, i + 17, i + 18, i + 19, i + 20, i + 21, i + 22, i + 23, \
      i + 24, i + 25, i + 26, i + 27, i + 28, i + 29, i + 30, i + 31, i + 32, i + 33, i + 34, \
      i + 35, i + 36, i + 37, i + 38, i + 39, i + 40, i + 41, i + 42, i + 43, i + 44, i + 45, \
      i + 46, i + 47, i + 48, i + 49, i + 50, i + 51, i + 52, i + 53, i + 54, i + 55, i + 56, \
      i + 57, i + 58, i + 59, i + 60, i + 61, i + 62, i + 63, i + 64, i + 65, i + 66, i + 67, \
      i + 68, i + 69, i + 70, i + 71, i + 72, i + 73, i + 74, i + 75, i + 76, i + 77, i + 78, \
      i + 79, i + 80, i + 81, i + 82, i + 83, i + 84, i + 85, i + 86, i + 87, i + 88, i + 89, \
      i + 90, i + 91, i + 92, i + 93, i + 94, i + 95, i + 96, i + 97, i + 98, i + 99

// The file of the long cases is emptied now and then (every 16 MiB or so), untimed, so that
// both write to a file of the same size: a file of gigabytes costs the kernel more per write.
void empty_now_and_then(benchmark::State& state, int64_t& count, size_t message = 64 * 1024) {
  const int64_t every = std::max<int64_t>(1, static_cast<int64_t>((16 << 20) / message));
  if (++count % every != 0) return;
  state.PauseTiming();
  truncate(kLogPath, 0);
  state.ResumeTiming();
}

void BM_Floor_LongLinesAndFile(benchmark::State& state) {
  FILE* file = open_floor_file();
  int i = 0;
  int64_t count = 0;
  for (auto _ : state) {
    empty_now_and_then(state, count);
    benchmark::DoNotOptimize(floor_clock());
    i = (i + 1) % 800;
    floor_write(stdout, kLongColored.c_str(), HUNDRED(i));
    floor_write(file, kLongPlain.c_str(), HUNDRED(i));
  }
  fclose(file);
}

// Arguments: literal (0: the text as "%s", 1: the text as the format), and the size.
void BM_Floor_LongAndFile(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(1));
  const LongCase& c = long_case(state.range(0) != 0, size);
  FILE* file = open_floor_file();
  int64_t count = 0;
  for (auto _ : state) {
    empty_now_and_then(state, count, size);
    benchmark::DoNotOptimize(floor_clock());
    floor_write(stdout, c.colored_floor.c_str(), c.text.c_str());
    floor_write(file, c.plain_floor.c_str(), c.text.c_str());
  }
  fclose(file);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

// Page faults per message, a sign of memory handed back to the system and taken again.
void count_page_faults(benchmark::State& state, long before) {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  state.counters["faults_per_msg"] =
      static_cast<double>(usage.ru_minflt - before) / static_cast<double>(state.iterations());
}

long page_faults() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// ---- quenz ----------------------------------------------------------------------------------

void log_one(int i) { quenz_log(QUENZ_WARN, "net", "src/net/socket.cpp", 42, "value %d", i); }

void BM_Quenz_Stdout(benchmark::State& state) {
  if (state.thread_index() == 0) settings(true, false);
  int i = 0;
  for (auto _ : state) log_one(++i);
}

void BM_Quenz_ColorOff(benchmark::State& state) {
  settings(false, false);
  int i = 0;
  for (auto _ : state) log_one(++i);
  settings(true, false);
}

void BM_Quenz_StdoutAndFile(benchmark::State& state) {
  settings(true, true);
  int i = 0;
  for (auto _ : state) log_one(++i);
  settings(true, false);
}

void BM_Quenz_ThreeLines(benchmark::State& state) {
  settings(true, false);
  int i = 0;
  for (auto _ : state) {
    quenz_log(QUENZ_WARN, "net", "src/net/socket.cpp", 42, "value %d\nstep %d\ndone", i, i + 1);
    ++i;
  }
}

void BM_Quenz_CutTagAndPath(benchmark::State& state) {
  settings(true, false);
  int i = 0;
  for (auto _ : state) quenz_log(QUENZ_WARN, kLongTag, kLongPath, 42, "value %d", ++i);
}

void BM_Quenz_Inactive(benchmark::State& state) {
  settings(true, false);
  int i = 0;
  for (auto _ : state) quenz_log(QUENZ_DEBUG, "net", "src/net/socket.cpp", 42, "value %d", ++i);
}

void BM_Quenz_InactiveMacro(benchmark::State& state) {
  settings(true, false);
  int i = 0;
  for (auto _ : state) QUENZ_LOG_DEBUG("net", "value %d", ++i);
}

// A site of QUENZ_LOG_EVERY_N that is active but skips: the count's atomic add and a modulo.
void BM_Quenz_EveryNSkipped(benchmark::State& state) {
  settings(true, false);
  int i = 0;
  for (auto _ : state) QUENZ_LOG_EVERY_N(QUENZ_WARN, 1000000000, "net", "value %d", ++i);
}

void BM_Quenz_LongLinesAndFile(benchmark::State& state) {
  settings(true, true);
  quenz_log(QUENZ_WARN, "net", "src/net/socket.cpp", 42, kLongFormat.c_str(), HUNDRED(0));
  const long before = page_faults();
  int i = 0;
  int64_t count = 0;
  for (auto _ : state) {
    empty_now_and_then(state, count);
    i = (i + 1) % 800;
    quenz_log(QUENZ_WARN, "net", "src/net/socket.cpp", 42, kLongFormat.c_str(), HUNDRED(i));
  }
  count_page_faults(state, before);
  settings(true, false);
}

void log_long(const LongCase& c, bool literal) {
  if (literal) {
    quenz_log(QUENZ_WARN, "net", "src/net/socket.cpp", 42, c.text.c_str());
  } else {
    quenz_log(QUENZ_WARN, "net", "src/net/socket.cpp", 42, "%s", c.text.c_str());
  }
}

void BM_Quenz_LongAndFile(benchmark::State& state) {
  const bool literal = state.range(0) != 0;
  const auto size = static_cast<size_t>(state.range(1));
  const LongCase& c = long_case(literal, size);
  settings(true, true);
  log_long(c, literal);  // the thread's buffers grow once
  const long before = page_faults();
  int64_t count = 0;
  for (auto _ : state) {
    empty_now_and_then(state, count, size);
    log_long(c, literal);
  }
  count_page_faults(state, before);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
  settings(true, false);
}

// A rank kept off standard output by QUENZ_STDOUT_RANKS, which is read at load: a second copy
// of the library, loaded with the variable set, serves these cases.
using LogFunction = void (*)(quenz_level_t, const char*, const char*, int, const char*, ...);
using SetFileFunction = void (*)(const char*);
struct FilteredCopy {
  LogFunction log = nullptr;
  SetFileFunction set_file = nullptr;
};

// A copy of the library loaded with `env` set while it starts (its variables are read then).
FilteredCopy load_copy(const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& env) {
  FilteredCopy loaded;
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&quenz_log), &info) == 0) return loaded;
  const std::string path = "/tmp/quenz-bench-" + name + ".so";
  const std::string command = std::string("cp '") + info.dli_fname + "' " + path;
  if (system(command.c_str()) != 0) return loaded;
  for (const auto& variable : env) setenv(variable.first.c_str(), variable.second.c_str(), 1);
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  for (const auto& variable : env) unsetenv(variable.first.c_str());
  unlink(path.c_str());
  if (library == nullptr) return loaded;
  loaded.log = reinterpret_cast<LogFunction>(dlsym(library, "quenz_log"));
  loaded.set_file = reinterpret_cast<SetFileFunction>(dlsym(library, "quenz_set_file"));
  return loaded;
}

FilteredCopy& filtered_copy() {
  // This single process is rank 0.
  static FilteredCopy copy = load_copy("filtered", {{"QUENZ_STDOUT_RANKS", "1"}});
  return copy;
}

void BM_Quenz_FilteredRank(benchmark::State& state) {
  FilteredCopy& copy = filtered_copy();
  if (copy.log == nullptr) {
    state.SkipWithError("no second copy of the library");
    return;
  }
  const bool file = state.range(0) != 0;
  if (file) {
    truncate(kLogPath, 0);
    copy.set_file(kLogPath);
  }
  int i = 0;
  for (auto _ : state) copy.log(QUENZ_WARN, "net", "src/net/socket.cpp", 42, "value %d", ++i);
  copy.set_file(nullptr);
}

// Per-tag levels (QUENZ_LOG_TAGS=io=DEBUG): a TRACE call, beyond what any tag allows, and a
// DEBUG call of a tag not listed, which must look the tag up.
void BM_Quenz_InactiveWithTagLevels(benchmark::State& state) {
  static FilteredCopy copy = load_copy("tags", {{"QUENZ_LOG_TAGS", "io=DEBUG"}});
  if (copy.log == nullptr) {
    state.SkipWithError("no second copy of the library");
    return;
  }
  const auto level = state.range(0) != 0 ? QUENZ_DEBUG : QUENZ_TRACE;
  int i = 0;
  for (auto _ : state) copy.log(level, "net", "src/net/socket.cpp", 42, "value %d", ++i);
}

// A site of QUENZ_LOG_EVERY_T whose interval has not passed.
void BM_Quenz_EveryTSkipped(benchmark::State& state) {
  settings(true, false);
  int i = 0;
  for (auto _ : state) QUENZ_LOG_EVERY_T(QUENZ_WARN, 1e9, "net", "value %d", ++i);
}

// One line to the log file alone, and the same to the JSON file alone (QUENZ_STREAM=none).
void BM_Quenz_FileOnly(benchmark::State& state) {
  static FilteredCopy copy = load_copy("file-only", {{"QUENZ_STREAM", "none"}});
  if (copy.log == nullptr) {
    state.SkipWithError("no second copy of the library");
    return;
  }
  truncate(kLogPath, 0);
  copy.set_file(kLogPath);
  int i = 0;
  for (auto _ : state) copy.log(QUENZ_WARN, "net", "src/net/socket.cpp", 42, "value %d", ++i);
  copy.set_file(nullptr);
}

void BM_Quenz_JsonOnly(benchmark::State& state) {
  static const char* const kJsonPath = "/tmp/quenz-bench.json";
  truncate(kJsonPath, 0);
  static FilteredCopy copy =
      load_copy("json-only", {{"QUENZ_STREAM", "none"}, {"QUENZ_JSON", kJsonPath}});
  if (copy.log == nullptr) {
    state.SkipWithError("no second copy of the library");
    return;
  }
  int i = 0;
  for (auto _ : state) copy.log(QUENZ_WARN, "net", "src/net/socket.cpp", 42, "value %d", ++i);
  truncate(kJsonPath, 0);
}

// Heap allocations per message once stream buffers exist, reported as a counter.
void BM_Allocations(benchmark::State& state) {
  const bool file = state.range(0) != 0;
  const bool large = state.range(1) != 0;
  settings(true, file);
  std::string big_format;
  for (int line = 0; line < 32; ++line) big_format += std::string(120, 'x') + " %d\n";
  const char* format = large ? big_format.c_str() : "value %d";
  quenz_log(QUENZ_WARN, "net", "src/net/socket.cpp", 42, "warm-up %d", 0);
  const uint64_t before = g_allocations.load();
  int i = 0;
  for (auto _ : state) {
    ++i;
    quenz_log(QUENZ_WARN, "net", "src/net/socket.cpp", 42, format, i, i, i, i, i, i, i, i, i, i, i,
              i, i, i, i, i, i, i, i, i, i, i, i, i, i, i, i, i, i, i, i, i);
  }
  state.counters["allocs_per_msg"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
  settings(true, false);
}

#ifdef QUENZ_BENCH_SPDLOG
void BM_Peer_File(benchmark::State& state) {
  truncate(kPeerPath, 0);
  auto logger = spdlog::basic_logger_mt("peer", kPeerPath);
  // The same line: level, a time, tag, call site, padding and the message.
  logger->set_pattern("[%l ][%E][net] socket (42)" + spaces(23) + "%v");
  int i = 0;
  for (auto _ : state) logger->warn("value {}", ++i);
  logger->flush();
  spdlog::drop("peer");
}
#endif

}  // namespace

BENCHMARK(BM_Floor_Stdout);
BENCHMARK(BM_Quenz_Stdout);
BENCHMARK(BM_Floor_StdoutPlain);
BENCHMARK(BM_Quenz_ColorOff);
BENCHMARK(BM_Floor_StdoutAndFile);
BENCHMARK(BM_Quenz_StdoutAndFile);
BENCHMARK(BM_Floor_ThreeLines);
BENCHMARK(BM_Quenz_ThreeLines);
BENCHMARK(BM_Floor_CutTagAndPath);
BENCHMARK(BM_Quenz_CutTagAndPath);
BENCHMARK(BM_Floor_LongLinesAndFile);
BENCHMARK(BM_Quenz_LongLinesAndFile);
BENCHMARK(BM_Floor_LongAndFile)
    ->ArgsProduct({{0, 1}, {64 << 10, 1 << 20}})
    ->ArgNames({"literal", "size"});
BENCHMARK(BM_Quenz_LongAndFile)
    ->ArgsProduct({{0, 1}, {64 << 10, 1 << 20}})
    ->ArgNames({"literal", "size"});
BENCHMARK(BM_Quenz_Inactive);
BENCHMARK(BM_Quenz_InactiveMacro);
BENCHMARK(BM_Quenz_EveryNSkipped);
BENCHMARK(BM_Quenz_FilteredRank)->Arg(0)->Arg(1)->ArgName("file");
BENCHMARK(BM_Quenz_InactiveWithTagLevels)->Arg(0)->Arg(1)->ArgName("looked_up");
BENCHMARK(BM_Quenz_EveryTSkipped);
BENCHMARK(BM_Quenz_FileOnly);
BENCHMARK(BM_Quenz_JsonOnly);
BENCHMARK(BM_Floor_Stdout)->Threads(2)->UseRealTime();
BENCHMARK(BM_Quenz_Stdout)->Threads(2)->UseRealTime();
#ifdef QUENZ_BENCH_SPDLOG
BENCHMARK(BM_Peer_File);
#endif
BENCHMARK(BM_Allocations)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"file", "4k"});

namespace {

// ---- Sanity check: the floors write exactly what the library writes ------------------------

std::string capture_stdout(void (*write)()) {
  fflush(stdout);
  const int saved = dup(1);
  FILE* capture = tmpfile();
  dup2(fileno(capture), 1);
  write();
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string text(1 << 20, '\0');
  rewind(capture);
  text.resize(fread(&text[0], 1, text.size(), capture));
  fclose(capture);
  return text;
}

// The time field is the only part that moves; give it the floors' value.
std::string with_zero_time(std::string text) {
  for (size_t at = text.find("]["); at != std::string::npos; at = text.find("][", at + 1)) {
    const size_t end = text.find(']', at + 2);
    if (end == at + 8 && text.find_first_not_of(" 0123456789.", at + 2) == end) {
      text.replace(at + 2, 6, "  0.00");
    }
  }
  return text;
}

bool check(const char* what, void (*library)(), void (*floor)()) {
  const std::string got = with_zero_time(capture_stdout(library));
  const std::string expected = capture_stdout(floor);
  if (got == expected) return true;
  fprintf(stderr, "sanity check failed for %s:\n  library: %s\n  floor:   %s\n", what, got.c_str(),
          expected.c_str());
  return false;
}

bool sanity_check() {
  bool ok = true;
  settings(true, false);
  ok &= check(
      "colour on", [] { log_one(7); }, [] { floor_write(stdout, kColoredLine.c_str(), 7); });
  ok &= check(
      "three lines",
      [] {
        quenz_log(QUENZ_WARN, "net", "src/net/socket.cpp", 42, "value %d\nstep %d\ndone", 1, 2);
      },
      [] { floor_write(stdout, kThreeLines.c_str(), 1, 2); });
  ok &= check(
      "cut tag and path", [] { quenz_log(QUENZ_WARN, kLongTag, kLongPath, 42, "value %d", 3); },
      [] { floor_write(stdout, kCutLine.c_str(), 3); });
  ok &= check(
      "100 lines",
      [] {
        quenz_log(QUENZ_WARN, "net", "src/net/socket.cpp", 42, kLongFormat.c_str(), HUNDRED(5));
      },
      [] { floor_write(stdout, kLongColored.c_str(), HUNDRED(5)); });
  ok &= check(
      "64 KiB", [] { log_long(long_case(false, 64 << 10), false); },
      [] {
        const LongCase& c = long_case(false, 64 << 10);
        floor_write(stdout, c.colored_floor.c_str(), c.text.c_str());
      });
  ok &= check(
      "64 KiB of format", [] { log_long(long_case(true, 64 << 10), true); },
      [] { floor_write(stdout, long_case(true, 64 << 10).colored_floor.c_str()); });
  settings(false, false);
  ok &= check(
      "colour off", [] { log_one(7); }, [] { floor_write(stdout, kPlainLine.c_str(), 7); });
  settings(true, false);
  return ok;
}

// ---- The table: medians, and each case against its floor and the peer ----------------------

struct Row {
  const char* name;
  const char* floor;
};
const Row kRows[] = {
    {"BM_Quenz_Stdout", "BM_Floor_Stdout"},
    {"BM_Quenz_ColorOff", "BM_Floor_StdoutPlain"},
    {"BM_Quenz_StdoutAndFile", "BM_Floor_StdoutAndFile"},
    {"BM_Quenz_ThreeLines", "BM_Floor_ThreeLines"},
    {"BM_Quenz_CutTagAndPath", "BM_Floor_CutTagAndPath"},
    {"BM_Quenz_Stdout/real_time/threads:2", "BM_Floor_Stdout/real_time/threads:2"},
    {"BM_Quenz_LongLinesAndFile", "BM_Floor_LongLinesAndFile"},
    {"BM_Quenz_LongAndFile/literal:0/size:65536", "BM_Floor_LongAndFile/literal:0/size:65536"},
    {"BM_Quenz_LongAndFile/literal:1/size:65536", "BM_Floor_LongAndFile/literal:1/size:65536"},
    {"BM_Quenz_LongAndFile/literal:0/size:1048576", "BM_Floor_LongAndFile/literal:0/size:1048576"},
    {"BM_Quenz_LongAndFile/literal:1/size:1048576", "BM_Floor_LongAndFile/literal:1/size:1048576"},
    {"BM_Quenz_Inactive", nullptr},
    {"BM_Quenz_FilteredRank/file:0", nullptr},
    {"BM_Quenz_FilteredRank/file:1", nullptr},
    {"BM_Quenz_InactiveMacro", nullptr},
    {"BM_Quenz_EveryNSkipped", nullptr},
    {"BM_Quenz_InactiveWithTagLevels/looked_up:0", nullptr},
    {"BM_Quenz_InactiveWithTagLevels/looked_up:1", nullptr},
    {"BM_Quenz_EveryTSkipped", nullptr},
    {"BM_Quenz_JsonOnly", "BM_Quenz_FileOnly"},
    {"BM_Peer_File", nullptr},
};

class TableReporter : public benchmark::ConsoleReporter {
 public:
  explicit TableReporter(bool color) : ConsoleReporter(color ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Iteration && ns_.count(name)) continue;  // prefer the median
      ns_[name] = run.GetAdjustedRealTime();
      for (const auto& counter : run.counters)
        counters_[name + " " + counter.first] = counter.second;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::ostream& out = GetOutputStream();
    char line[256];
    snprintf(line, sizeof line, "\n%-46s %10s %10s %8s %8s\n", "case", "ns/msg", "floor ns",
             "x floor", "x peer");
    out << line;
    const double peer = ns_.count("BM_Peer_File") ? ns_["BM_Peer_File"] : 0;
    for (const Row& row : kRows) {
      if (!ns_.count(row.name)) continue;
      const double ns = ns_[row.name];
      const double floor = row.floor && ns_.count(row.floor) ? ns_[row.floor] : 0;
      char floor_text[16] = "", ratio[16] = "", versus_peer[16] = "";
      if (floor > 0) {
        snprintf(floor_text, sizeof floor_text, "%.1f", floor);
        snprintf(ratio, sizeof ratio, "%.2f", ns / floor);
      }
      if (peer > 0) snprintf(versus_peer, sizeof versus_peer, "%.2f", ns / peer);
      snprintf(line, sizeof line, "%-46s %10.1f %10s %8s %8s\n", row.name, ns, floor_text, ratio,
               versus_peer);
      out << line;
    }
    // The two-thread process counts nothing: no heading over an empty list.
    if (!counters_.empty())
      out << "\nheap allocations and page faults per message (steady state):\n";
    for (const auto& counter : counters_) {
      snprintf(line, sizeof line, "  %-50s %.3f\n", counter.first.c_str(), counter.second.value);
      out << line;
    }
#ifndef QUENZ_BENCH_SPDLOG
    out << "(the peer case is left out: spdlog was not found at build time)\n";
#endif
    out.flush();
  }

 private:
  std::map<std::string, double> ns_;
  std::map<std::string, benchmark::Counter> counters_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!sanity_check()) return 1;

  // The library's standard output goes to /dev/null, the report to the original fd 1.
  fflush(stdout);
  const int report_fd = dup(1);
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 1);
  close(null_fd);
  __gnu_cxx::stdio_filebuf<char> report_buffer(report_fd, std::ios::out);
  std::ostream report(&report_buffer);

  TableReporter reporter(isatty(report_fd) != 0);
  reporter.SetOutputStream(&report);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  quenz_set_file(nullptr);
  unlink(kLogPath);
  unlink(kPeerPath);
  return 0;
}
