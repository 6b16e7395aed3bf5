// Many processes on one log file, and fork: every line whole, the lines of one message
// together, nothing lost or written twice.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"

namespace {

using quenz_test::read_file;
using quenz_test::temp_path;

// Starts the probe with `args` as rank `rank` of `size`, standard output to /dev/null.
pid_t start_rank(int rank, int size, const std::string& file, std::vector<std::string> args) {
  // posix_spawn gets this list as the child's whole environment, so QUENZ_* or rank variables set
  // in the shell running the tests cannot reach the probe. All ranks share one machine, so the
  // local rank and size repeat the global ones.
  std::vector<std::string> env = {"RANK=" + std::to_string(rank),
                                  "WORLD_SIZE=" + std::to_string(size),
                                  "LOCAL_RANK=" + std::to_string(rank),
                                  "LOCAL_WORLD_SIZE=" + std::to_string(size),
                                  "QUENZ_FILE=" + file,
                                  "QUENZ_COLOR=OFF",
                                  "QUENZ_TIME=0"};
  args.insert(args.begin(), QUENZ_PROBE);
  // These pointers reach into the strings of args and env, so they are taken only after the
  // program name is inserted: a later insertion could move the strings and leave them dangling.
  // Both arrays must end with a null pointer.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, QUENZ_PROBE, &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

TEST(Processes, ManyRanksAppendWholeMessagesToOneFile) {
  constexpr int kRanks = 8;
  constexpr int kMessages = 20000;
  const std::string path = temp_path("shared.log");
  std::vector<pid_t> ranks;
  for (int rank = 0; rank < kRanks; ++rank) {
    // Every rank is started before the first wait, so that their writes to the file can overlap.
    ranks.push_back(start_rank(rank, kRanks, path, {"many", std::to_string(kMessages)}));
  }
  for (pid_t pid : ranks) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // [r/8][WARN ][elapsed][many] probe (m)<padding>@r<r> m<m> <k>/<n>
  const std::regex whole(
      "\\[([0-7])/8\\]\\[WARN \\]\\[ *[0-9]+\\.[0-9][0-9]\\]\\[many\\] probe( \\(([0-9]+)\\))? +"
      "@r([0-7]) m([0-9]+) ([1-3])/([13])");
  std::istringstream lines(read_file(path));
  std::map<std::pair<int, int>, int> messages;  // (rank, message) -> times seen whole
  std::map<int, std::string> open_message;      // a multi-line message must not be interrupted
  size_t total = 0, torn = 0, apart = 0;
  std::string line, previous;
  std::smatch match;
  while (std::getline(lines, line)) {
    ++total;
    // The rank in the prefix must equal the one in the text. A line spliced from two ranks, such
    // as [2/8] followed by @r5, could fit the pattern and still counts as torn.
    if (!std::regex_match(line, match, whole) || match[1] != match[4]) {
      ++torn;
      continue;
    }
    const int rank = std::stoi(match[4]), message = std::stoi(match[5]);
    const int part = std::stoi(match[6]), parts = std::stoi(match[7]);
    const std::string id = match[4].str() + " " + match[5].str();
    // Part 2 of message 17 from rank 3 needs "3 17 1" as the last whole line before it; a line
    // from another rank in between makes it apart.
    if (part > 1 && previous != id + " " + std::to_string(part - 1)) ++apart;
    previous = id + " " + std::to_string(part);
    // A message is counted at its last part, so 1/1 counts at once and a three-line one at 3/3.
    if (part == parts) ++messages[{rank, message}];
  }
  EXPECT_EQ(torn, 0u) << "torn lines: " << torn << " of " << total;
  EXPECT_EQ(apart, 0u) << "lines of a message apart: " << apart;
  // The size, 8 * 20000 = 160000 distinct pairs, exposes lost messages; the loop below exposes
  // repeated ones and stops at the first.
  EXPECT_EQ(messages.size(), static_cast<size_t>(kRanks * kMessages));
  for (const auto& [id, count] : messages) {
    ASSERT_EQ(count, 1) << "rank " << id.first << " message " << id.second;
  }
}

TEST(Processes, ForkDoesNotWriteBufferedLinesTwice) {
  const std::string path = temp_path("fork.log");
  const pid_t pid = start_rank(0, 1, path, {"fork"});
  int status = 0;
  waitpid(pid, &status, 0);
  const std::string text = read_file(path);
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  };
  // A buffer copied by fork and written by both processes would make this 2.
  EXPECT_EQ(count("before the fork"), 1u) << text;
  EXPECT_EQ(count("after the fork in the child"), 1u) << text;
  EXPECT_EQ(count("after the fork in the parent"), 1u) << text;
}

}  // namespace
