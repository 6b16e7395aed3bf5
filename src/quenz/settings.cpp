// Settings and levels: the threshold, the per-tag levels, the colour flag, the process's place in
// the job and the job's start, with the accessors a host reads and changes them through.
//
// Invariant: any thread may call any accessor at any time. The threshold and the colour flag
// are relaxed atomics; the ranks, sizes and start are written once, by the start-up, before
// host code runs.
#include <dlfcn.h>
#include <stdlib.h>  // getenv
#include <time.h>

#include "quenz/internal.h"

namespace quenz {

std::atomic<int32_t> s_quenz_level{QUENZ_WARN};
std::atomic<bool> s_quenz_color{true};

int32_t s_quenz_global_rank = 0;
int32_t s_quenz_global_size = 1;
int32_t s_quenz_local_rank = 0;
int32_t s_quenz_local_size = 1;
uint64_t s_quenz_start = 0;
bool s_quenz_stdout_rank = true;
uint32_t s_quenz_stdout_every_rank = 1u << QUENZ_ERROR;

// A static link takes only the objects a host refers to, and nothing refers to the start-up:
// this reference keeps it (environment.cpp).
// NOLINTNEXTLINE(cppcoreguidelines-interfaces-global-init): an address, known at link time
__attribute__((used)) const bool* const s_quenz_keep_start_up = &s_quenz_start_up_linked;

TagLevel s_quenz_tag_levels[kTagLevelMaxCount];
std::atomic<int> s_quenz_tag_level_count{0};
std::atomic<int32_t> s_quenz_most_verbose{QUENZ_WARN};
int32_t s_quenz_tag_levels_most_verbose = INT32_MIN;

int32_t threshold_of_tag(const char* tag) {
  if (tag != nullptr && *tag != '\0') {
    const int count = s_quenz_tag_level_count.load(std::memory_order_relaxed);
    for (int i = 0; i < count; ++i) {
      // The first byte settles most misses; strncmp stops at the caller's NUL, so tag[length]
      // is read only when the tag is at least that long.
      const TagLevel& entry = s_quenz_tag_levels[i];
      if (entry.tag[0] == *tag && strncmp(entry.tag, tag, entry.length) == 0 &&
          tag[entry.length] == '\0') {
        return entry.level;
      }
    }
  }
  return s_quenz_level.load(std::memory_order_relaxed);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): set once, at load
ClockReader s_quenz_read_clock = &clock_gettime;

namespace {
// Found at load. A host's own constructors may run before this in a static build: they find
// the C library's reader above.
const bool s_quenz_clock_found = [] {
  void* kernel = dlopen("linux-vdso.so.1", RTLD_LAZY | RTLD_NOLOAD);
  void* reader = kernel != nullptr ? dlsym(kernel, "__vdso_clock_gettime") : nullptr;
  if (reader != nullptr) s_quenz_read_clock = reinterpret_cast<ClockReader>(reader);
  return true;
}();
}  // namespace

uint64_t now_us() {
  timespec ts;
  s_quenz_read_clock(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t now_ms() {
  timespec ts;
  s_quenz_read_clock(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t monotonic_us() {
  timespec ts;
  s_quenz_read_clock(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace quenz

using quenz::s_quenz_color;
using quenz::s_quenz_level;

extern "C" QUENZ_API quenz_level_t quenz_get_level(void) {
  return static_cast<quenz_level_t>(s_quenz_level.load(std::memory_order_relaxed));
}

extern "C" QUENZ_API void quenz_set_level(quenz_level_t level) {
  const auto threshold = static_cast<int32_t>(level);
  s_quenz_level.store(threshold, std::memory_order_relaxed);
  const int32_t tags = quenz::s_quenz_tag_levels_most_verbose;
  quenz::s_quenz_most_verbose.store(threshold > tags ? threshold : tags, std::memory_order_relaxed);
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

extern "C" QUENZ_API int quenz_is_active_tag(quenz_level_t level, const char* tag) {
  return quenz::is_active(static_cast<int32_t>(level), tag) ? 1 : 0;
}

extern "C" QUENZ_API int quenz_is_color(void) {
  return s_quenz_color.load(std::memory_order_relaxed) ? 1 : 0;
}

extern "C" QUENZ_API void quenz_set_color(int enabled) {
  s_quenz_color.store(enabled != 0, std::memory_order_relaxed);
}

// "AUTO": colour only when the terminal stream is a terminal and NO_COLOR asks for none.
extern "C" QUENZ_API void quenz_set_color_str(const char* text) {
  if (text != nullptr && strcmp(text, "AUTO") == 0) {
    const char* no_color = getenv("NO_COLOR");
    quenz_set_color(quenz::terminal_is_a_tty() && (no_color == nullptr || *no_color == '\0') ? 1
                                                                                              : 0);
    return;
  }
  const bool off = text != nullptr && strlen(text) == 3 && memcmp(text, "OFF", 3) == 0;
  quenz_set_color(off ? 0 : 1);
}

extern "C" QUENZ_API const char* quenz_color(quenz_level_t level) {
  return quenz::is_named_level(level) ? quenz::kLevelColor[level] : "";
}

extern "C" QUENZ_API int quenz_dist_global_rank(void) { return quenz::s_quenz_global_rank; }
extern "C" QUENZ_API int quenz_dist_global_size(void) { return quenz::s_quenz_global_size; }
extern "C" QUENZ_API int quenz_dist_local_rank(void) { return quenz::s_quenz_local_rank; }
extern "C" QUENZ_API int quenz_dist_local_size(void) { return quenz::s_quenz_local_size; }
