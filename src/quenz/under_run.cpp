// The library under quenz-run, and inside quenz-run itself. quenz-run captures a program's
// standard output and error and tells the library, through the environment, what it needs to
// keep the program's own quenz messages off that capture:
//   QUENZ_RUN_STDOUT, QUENZ_RUN_STDERR  "FD:DEV:INO", an inherited descriptor of the real
//                                       stream and the device and inode it must still show
//   QUENZ_RUN_ACTIVITY                  a descriptor of a shared page whose first word each
//                                       message sets, for quenz-run's quiet watch
// Inside quenz-run itself (it defines the symbol quenz_run_self) the variables that start
// something in a process (QUENZ_CRASH, QUENZ_STACKS_*, QUENZ_WRITE_OUT) are for its program.
//
// Invariant: read once at start-up, before the sinks start; a descriptor that no longer shows
// the file named with it is never written to (the terminal stream is then none).
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "quenz/internal.h"

namespace quenz {

namespace {

bool s_quenz_inside_run_tool = false;
std::atomic<std::atomic<uint32_t>*> s_quenz_run_activity{nullptr};

// The descriptor of "FD:DEV:INO" when it still shows that file; -1 when it does not, -2 when
// the variable is unset.
int inherited_stream(const char* variable) {
  const char* text = getenv(variable);
  if (text == nullptr) return -2;
  char* end = nullptr;
  const long fd = strtol(text, &end, 10);
  if (end == text || *end != ':' || fd < 0 || fd > 1 << 20) return -1;
  const unsigned long long device = strtoull(end + 1, &end, 10);
  if (*end != ':') return -1;
  const unsigned long long inode = strtoull(end + 1, &end, 10);
  if (*end != '\0') return -1;
  struct stat seen {};
  if (fstat(static_cast<int>(fd), &seen) != 0 || seen.st_dev != device || seen.st_ino != inode) {
    return -1;
  }
  return static_cast<int>(fd);
}

FILE* s_quenz_run_streams[2] = {nullptr, nullptr};
bool s_quenz_run_stream_lost[2] = {false, false};

}  // namespace

void start_under_run() {
  s_quenz_inside_run_tool = dlsym(RTLD_DEFAULT, "quenz_run_self") != nullptr;
  const char* names[2] = {"QUENZ_RUN_STDOUT", "QUENZ_RUN_STDERR"};
  for (int i = 0; i < 2; ++i) {
    const int fd = inherited_stream(names[i]);
    if (fd >= 0) s_quenz_run_streams[i] = fdopen(fd, "w");
    s_quenz_run_stream_lost[i] = fd == -1 || (fd >= 0 && s_quenz_run_streams[i] == nullptr);
  }
  if (getenv("QUENZ_RUN_STDOUT") != nullptr) {
    // The program's lines reach quenz-run as it prints them, so each is timed then; a stdout
    // the program pointed elsewhere itself is left as it is.
    struct stat out {};
    if (fstat(1, &out) == 0 && S_ISFIFO(out.st_mode)) setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  }
  if (const char* activity = getenv("QUENZ_RUN_ACTIVITY")) {
    char* end = nullptr;
    const long fd = strtol(activity, &end, 10);
    if (end != activity && *end == '\0' && fd >= 0) {
      void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, static_cast<int>(fd), 0);
      if (page != MAP_FAILED) {
        s_quenz_run_activity.store(static_cast<std::atomic<uint32_t>*>(page));
      }
    }
  }
}

bool inside_run_tool() { return s_quenz_inside_run_tool; }

FILE* run_stream(bool standard_error, bool& lost) {
  lost = s_quenz_run_stream_lost[standard_error ? 1 : 0];
  return s_quenz_run_streams[standard_error ? 1 : 0];
}

void note_run_activity() {
  // Read first: the page is written once per quiet check, not once per message.
  if (std::atomic<uint32_t>* mark = s_quenz_run_activity.load(std::memory_order_relaxed)) {
    if (mark->load(std::memory_order_relaxed) == 0) mark->store(1, std::memory_order_relaxed);
  }
}

}  // namespace quenz
