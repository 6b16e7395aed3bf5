// The level model and the settings a logging call tests first (settings.cpp defines them): the
// levels' colours and texts, and the level tests, inline on purpose, since they are the whole
// cost of an inactive call.
#ifndef QUENZ_LEVELS_H_
#define QUENZ_LEVELS_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "quenz/quenz.h"

namespace quenz {

// Relaxed atomics: any thread may change them while others log, and a reader only needs some
// recent value. The values are those in force from the moment the library is mapped.
extern std::atomic<int32_t> s_quenz_level;
extern std::atomic<bool> s_quenz_color;

// Written once by the start-up, before any host code can log; only read afterwards.
extern int32_t s_quenz_global_rank;
extern int32_t s_quenz_global_size;
extern int32_t s_quenz_local_rank;
extern int32_t s_quenz_local_size;
extern uint64_t s_quenz_start;  // milliseconds since the Unix epoch
// Whether every message goes to the terminal stream on this rank (QUENZ_STDOUT_RANKS).
extern bool s_quenz_stdout_rank;
// The levels (a bit each) that every rank writes to the terminal stream whatever the list says
// (QUENZ_STDOUT_EVERY_RANK): ERROR always.
extern uint32_t s_quenz_stdout_every_rank;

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

// Whether a message of `level` goes to the terminal stream: ERROR always does, so that an
// error on a quiet rank is never silent, and so do the levels QUENZ_STDOUT_EVERY_RANK names.
inline bool stdout_takes(int32_t level) {
  return s_quenz_stdout_rank ||
         (static_cast<uint32_t>(level) < 32u && ((s_quenz_stdout_every_rank >> level) & 1u) != 0);
}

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
// The most verbose level that the global threshold or any listed tag lets through; kept with
// the threshold by quenz_set_level.
extern std::atomic<int32_t> s_quenz_most_verbose;
extern int32_t s_quenz_tag_levels_most_verbose;  // of the listed tags alone, set at load

// Reads "net=DEBUG,io=ERROR" into the table; an entry that does not parse is left out.
void read_tag_levels(const char* text);

// The threshold that applies to messages of `tag`: its own level when listed, else the global one.
// Kept out of line so that the logging calls' first test stays a few instructions.
__attribute__((noinline)) int32_t threshold_of_tag(const char* tag);

// The test of a logging call that has a tag: without per-tag levels, the plain comparison.
inline bool is_active(int32_t level, const char* tag) {
  if (__builtin_expect(s_quenz_tag_level_count.load(std::memory_order_relaxed) != 0, 0)) {
    // Beyond what the global threshold and every listed tag allow: one comparison says no.
    if (level > s_quenz_most_verbose.load(std::memory_order_relaxed)) return false;
    return level <= threshold_of_tag(tag);
  }
  return is_active(level);
}

}  // namespace quenz

#endif  // QUENZ_LEVELS_H_
