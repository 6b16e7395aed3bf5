// The start-up from the environment and the shut-down: the threshold, the job's start, the
// process's place in the job (the launchers' rank variables, Slurm's task list), the ranks
// that write standard output, the colour flag and the log file.
//
// Invariant: the start-up runs once per load, before any host code can log, and sets the
// threshold, colour and file through the same setters a host calls; every number it reads goes
// through read_digits, and a value that does not parse has one fixed outcome.
#include <stdlib.h>

#include <charconv>  // the start time written into QUENZ_TIME
#include <climits>

#include "quenz/frames.h"
#include "quenz/internal.h"

namespace quenz {

Digits read_digits(const char*& text) {
  Digits digits{0, 0, false};
  for (; *text >= '0' && *text <= '9'; ++text, ++digits.count) {
    const auto digit = static_cast<uint64_t>(*text - '0');
    if (digits.value > (UINT64_MAX - digit) / 10) {
      digits.saturated = true;
      digits.value = UINT64_MAX;
    } else if (!digits.saturated) {
      digits.value = digits.value * 10 + digit;
    }
  }
  return digits;
}

// Like strtol in base 10 with no end pointer: leading white space, one sign, digits up to the
// first other byte, 0 when there are none, saturated at the 64-bit limits.
long read_number(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  const Digits digits = read_digits(text);
  const auto limit = static_cast<uint64_t>(LONG_MAX);
  if (negative) {
    return digits.value > limit ? LONG_MIN : -static_cast<long>(digits.value);
  }
  return digits.value > limit ? LONG_MAX : static_cast<long>(digits.value);
}

namespace {

// Ranks and sizes keep the low 32 bits.
int32_t read_rank(const char* text) {
  return static_cast<int32_t>(static_cast<uint32_t>(read_number(text)));
}

// A count of at most 32 bits, nothing before it.
bool read_count(const char*& text, uint64_t& count) {
  const Digits digits = read_digits(text);
  count = digits.value;
  return digits.count > 0 && digits.value <= UINT32_MAX;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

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

// One number of a rank list: at most 32 bits, blanks around it allowed, no sign.
bool read_list_number(const char*& text, uint64_t& number) {
  while (is_blank(*text)) ++text;
  if (!read_count(text, number)) return false;
  while (is_blank(*text)) ++text;
  return true;
}

}  // namespace

int32_t tasks_on_node(const char* list, int64_t node) {
  int64_t first_node = 0;
  uint64_t found = 0;  // 0: not yet (an entry of 0 tasks is not a real one either)
  for (const char* at = list;;) {
    uint64_t tasks = 0;
    uint64_t repeat = 1;
    if (!read_count(at, tasks)) return 1;
    if (at[0] == '(' && at[1] == 'x') {
      at += 2;
      if (!read_count(at, repeat) || *at++ != ')') return 1;
    }
    if (node >= first_node && node < first_node + static_cast<int64_t>(repeat)) found = tasks;
    first_node += static_cast<int64_t>(repeat);
    if (*at == '\0') break;
    if (*at++ != ',') return 1;
  }
  return found != 0 ? static_cast<int32_t>(static_cast<uint32_t>(found)) : 1;
}

bool rank_in_list(const char* text, int64_t rank, int64_t local_rank, bool& listed) {
  bool found = false;
  for (;;) {
    uint64_t first = 0;
    uint64_t last = 0;
    // "local:" names local ranks, for its own item only.
    while (is_blank(*text)) ++text;
    int64_t compared = rank;
    if (strncmp(text, "local:", 6) == 0) {
      text += 6;
      compared = local_rank;
    }
    if (!read_list_number(text, first)) return false;
    last = first;
    if (*text == '-') {
      ++text;
      if (!read_list_number(text, last) || last < first) return false;
    }
    if (compared >= 0 && static_cast<uint64_t>(compared) >= first &&
        static_cast<uint64_t>(compared) <= last) {
      found = true;
    }
    if (*text == '\0') break;
    if (*text++ != ',') return false;
  }
  listed = found;
  return true;
}

namespace {

// [begin, end) without the blanks around it.
void trim_blanks(const char*& begin, const char*& end) {
  while (begin < end && is_blank(*begin)) ++begin;
  while (end > begin && is_blank(end[-1])) --end;
}

// The level of exactly "ERROR", "INFO", "WARN", "DEBUG" or "TRACE"; 0 for any other word, which
// here is a mistake, not a request for ERROR.
int32_t level_named(const char* name, const char* end) {
  char word[6] = {};
  if (end - name > 5) return 0;
  memcpy(word, name, static_cast<size_t>(end - name));
  const int32_t level = quenz_get_level_str(word);
  return level != QUENZ_ERROR || strcmp(word, "ERROR") == 0 ? level : 0;
}

}  // namespace

void read_tag_levels(const char* text) {
  int count = 0;
  while (*text != '\0') {
    const char* end = strchr(text, ',');
    if (end == nullptr) end = text + strlen(text);
    const auto* equals =
        static_cast<const char*>(memchr(text, '=', static_cast<size_t>(end - text)));
    if (equals != nullptr) {  // one entry, "tag=LEVEL"
      const char* tag = text;
      const char* tag_end = equals;
      const char* name = equals + 1;
      const char* name_end = end;
      trim_blanks(tag, tag_end);
      trim_blanks(name, name_end);
      const auto tag_length = static_cast<size_t>(tag_end - tag);
      const int32_t level = level_named(name, name_end);
      if (level != 0 && tag_length > 0 && tag_length <= kTagLevelMaxLength) {
        int slot = 0;  // a tag listed again takes its last level
        while (slot < count && (s_quenz_tag_levels[slot].length != tag_length ||
                                memcmp(s_quenz_tag_levels[slot].tag, tag, tag_length) != 0)) {
          ++slot;
        }
        if (slot < kTagLevelMaxCount) {
          TagLevel& entry = s_quenz_tag_levels[slot];
          memcpy(entry.tag, tag, tag_length);
          entry.tag[tag_length] = '\0';
          entry.length = tag_length;
          entry.level = level;
          if (slot == count) ++count;
        }
      }
    }
    text = *end == ',' ? end + 1 : end;
  }
  int32_t most_verbose = INT32_MIN;
  for (int i = 0; i < count; ++i) {
    if (s_quenz_tag_levels[i].level > most_verbose) most_verbose = s_quenz_tag_levels[i].level;
  }
  s_quenz_tag_levels_most_verbose = most_verbose;
  quenz_set_level(quenz_get_level());  // the most verbose level follows
  s_quenz_tag_level_count.store(count, std::memory_order_release);
}

namespace {

// QUENZ_STDOUT_EVERY_RANK: the levels every rank writes to the terminal stream, by the names
// QUENZ_LOG takes, comma-separated. QUENZ_LOG's reader takes an unknown name for ERROR, which is
// always among them anyway: so the name is ignored.
void read_every_rank_levels(const char* text) {
  uint32_t levels = 1u << QUENZ_ERROR;
  for (const char* at = text;;) {
    const char* end = strchr(at, ',');
    if (end == nullptr) end = at + strlen(at);
    const char* begin = at;
    const char* const item_end = end;
    trim_blanks(begin, end);
    char name[8];  // the longest level name fits; a longer item is no level
    const auto size = static_cast<size_t>(end - begin);
    if (size < sizeof name) {
      memcpy(name, begin, size);
      name[size] = '\0';
      levels |= 1u << quenz_get_level_str(name);
    }
    if (*item_end == '\0') break;
    at = item_end + 1;
  }
  s_quenz_stdout_every_rank = levels;
}

}  // namespace

// Referred to from settings.cpp, which every host links, so that a static link keeps this file
// and with it the start-up and the shut-down below.
extern const bool s_quenz_start_up_linked = true;

namespace {

// Runs when the library is loaded: before main for a linked host, inside dlopen otherwise.
__attribute__((constructor)) void quenz_init() {
  start_under_run();
  if (const char* level = getenv("QUENZ_LOG")) quenz_set_level_str(level);
  if (const char* tags = getenv("QUENZ_LOG_TAGS")) read_tag_levels(tags);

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
  // A list that does not parse leaves every rank on standard output.
  if (const char* ranks = getenv("QUENZ_STDOUT_RANKS")) {
    rank_in_list(ranks, s_quenz_global_rank, s_quenz_local_rank, s_quenz_stdout_rank);
  }
  if (const char* levels = getenv("QUENZ_STDOUT_EVERY_RANK")) read_every_rank_levels(levels);
  // Each sink reads its own variable (QUENZ_STREAM, QUENZ_FILE, QUENZ_JSON) and opens.
  start_sinks();

  if (const char* color = getenv("QUENZ_COLOR")) {
    quenz_set_color_str(color);
  } else if (const char* no_color = getenv("NO_COLOR")) {
    if (*no_color != '\0') quenz_set_color(0);  // the common convention; QUENZ_COLOR wins
  }
  find_interpreter();
  if (inside_run_tool()) return;  // quenz-run: the reports and the write-outs are its program's
  // The stack report's signal first: a signal named for it is not taken for a crash report.
  if (const char* name = getenv("QUENZ_STACKS_SIGNAL")) install_stacks_signal(read_signal(name));
  // Opt-in, with no other value: a crash report changes how a process dies.
  if (const char* crash = getenv("QUENZ_CRASH")) {
    if (strcmp(crash, "ON") == 0) install_crash_report();
  }
  start_companion(getenv("QUENZ_STACKS_QUIET"), getenv("QUENZ_WRITE_OUT"));
}

// Runs when the library is unloaded or the process exits normally (not on abort).
__attribute__((destructor)) void quenz_fini() {
  stop_companion();
  remove_stacks_signals();
  remove_crash_report();
  stop_sinks();
}

}  // namespace

}  // namespace quenz
