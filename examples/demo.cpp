// A four-rank job on one machine. Started by hand, the demo is its own launcher: it starts four
// copies of itself with the rank variables a launcher publishes (RANK, WORLD_SIZE, LOCAL_RANK,
// LOCAL_WORLD_SIZE) and a shared log file, waits for them and shows the file. Each copy is a
// rank that logs a little work.
#include <quenz/quenz.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kRanks = 4;
constexpr const char* kLogFile = "quenz-demo.log";

void sleep_ms(long ms) {
  timespec pause{ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&pause, nullptr);
}

int run_rank() {
  const int rank = quenz_dist_global_rank();
  sleep_ms(20 * rank);  // keep the ranks' lines apart for the reader
  quenz_log(QUENZ_INFO, "init", __FILE__, __LINE__, "rank %d of %d up, local rank %d", rank,
            quenz_dist_global_size(), quenz_dist_local_rank());
  sleep_ms(100);
  quenz_log(QUENZ_DEBUG, "data", __FILE__, __LINE__, "loaded shard %d: %d rows", rank,
            1000 * (rank + 1));
  if (rank == 2) {
    quenz_log(QUENZ_WARN, "net", "src/net/socket.cpp", 42, "slow peer %d\nretrying in %d ms", 3,
              250);
  }
  sleep_ms(100);
  if (rank == 3) quenz_log(QUENZ_ERROR, "io", "src/io/checkpoint.cpp", 128, "disk %s", "full");
  quenz_log(QUENZ_TRACE, "loop", __FILE__, __LINE__, "never shown under DEBUG");
  quenz_log(QUENZ_INFO, "done", __FILE__, __LINE__, "%.1f%% of the work", 100.0);
  return 0;
}

int launch() {
  remove(kLogFile);  // the library appends; start each demo with a fresh file
  // This program's own path (also right under a tool such as valgrind, which /proc/self/exe
  // itself would name).
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
  std::vector<pid_t> children;
  for (int rank = 0; rank < kRanks; ++rank) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("RANK=" + std::to_string(rank));
    env.push_back("WORLD_SIZE=" + std::to_string(kRanks));
    env.push_back("LOCAL_RANK=" + std::to_string(rank));
    env.push_back("LOCAL_WORLD_SIZE=" + std::to_string(kRanks));
    env.push_back("QUENZ_LOG=DEBUG");
    env.push_back(std::string("QUENZ_FILE=") + kLogFile);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    char* argv[] = {self, nullptr};
    pid_t pid;
    if (posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()) == 0) {
      children.push_back(pid);
    }
  }
  int failed = 0;
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  printf("\n--- %s, the same lines without colour ---\n", kLogFile);
  fflush(stdout);
  if (FILE* file = fopen(kLogFile, "r")) {
    char chunk[4096];
    size_t count;
    while ((count = fread(chunk, 1, sizeof chunk, file)) > 0) fwrite(chunk, 1, count, stdout);
    fclose(file);
  }
  return failed == 0 && children.size() == kRanks ? 0 : 1;
}

}  // namespace

int main() { return getenv("RANK") != nullptr ? run_rank() : launch(); }
