// What reaches the log file and standard output when things go wrong: a process that dies, a
// handler that logs while its thread is inside the library, a fork, a full disk, a standard
// output shared with other processes. Each case runs the probe host in a child process and
// reads what reached the file and the captured standard output afterwards.
#include <gtest/gtest.h>
#include <sys/auxv.h>
#include <sys/stat.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "child.h"

namespace {

using quenz_test::ChildRun;
using quenz_test::count_of;
using quenz_test::read_file;
using quenz_test::run_child;
using quenz_test::Stdout;
using quenz_test::temp_path;

std::vector<std::string> probe(std::vector<std::string> args) {
  args.insert(args.begin(), QUENZ_PROBE);
  return args;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The numbers of the "@m<n>" messages in `text`, each line checked whole: the header of the
// given tag (colour codes allowed) and nothing after the message but its own words.
std::multiset<int> messages(const std::string& text, const std::string& tag) {
  const std::regex whole("(\033\\[[0-9;]+m|[^\033])*\\[(\033\\[1m)?" + tag +
                         "(\033\\[0m)?\\] .*@m([0-9]+)( of [0-9]+)?(\033\\[0m)?");
  std::multiset<int> numbers;
  std::smatch match;
  for (const std::string& line : lines_of(text)) {
    if (line.rfind("level=", 0) == 0) continue;  // the probe's settings line
    EXPECT_TRUE(std::regex_match(line, match, whole)) << "not a whole line: " << line;
    if (!match.empty()) numbers.insert(std::stoi(match[4]));
  }
  return numbers;
}

std::multiset<int> zero_to(int count) {
  std::multiset<int> numbers;
  for (int m = 0; m < count; ++m) numbers.insert(m);
  return numbers;
}

// Which sanitizer this test was built with, if any (GCC and clang spell it differently).
#if defined(__SANITIZE_ADDRESS__)
#define QUENZ_TEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define QUENZ_TEST_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUENZ_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define QUENZ_TEST_TSAN 1
#endif
#endif

bool address_sanitized() {
#ifdef QUENZ_TEST_ASAN
  return true;
#else
  return false;
#endif
}

bool sanitized() {
#ifdef QUENZ_TEST_TSAN
  return true;
#else
  return address_sanitized();
#endif
}

// ---- Deaths ---------------------------------------------------------------------------------

struct Death {
  const char* how;
  int signal_number;  // 0: exits with status 1
};
const Death kDeaths[] = {{"kill", SIGKILL}, {"segv", SIGSEGV}, {"abort", SIGABRT}, {"exit", 0}};

// The last message is an ERROR, which writes out both sinks before its call returns, and so
// every message before it: all of them survive whatever kills the process next.
TEST(Durability, EveryMessageUpToTheLastErrorSurvivesEveryDeath) {
  for (const Death& death : kDeaths) {
    for (const Stdout out : {Stdout::kPipe, Stdout::kFile}) {
      for (const int count : {10, 1000}) {
        SCOPED_TRACE(std::string(death.how) + (out == Stdout::kPipe ? " pipe " : " file ") +
                     std::to_string(count));
        const std::string path = temp_path("crash.log");
        const ChildRun run = run_child(probe({"crash", death.how, std::to_string(count)}),
                                       {"QUENZ_FILE=" + path, "QUENZ_TIME=0"}, out);
        if (death.signal_number == SIGSEGV && sanitized()) {
          EXPECT_FALSE(run.exited_ok());  // the sanitizer reports the fault and exits
        } else if (death.signal_number != 0) {
          EXPECT_TRUE(run.killed_by(death.signal_number)) << run.status;
        } else {
          EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status;
        }
        EXPECT_EQ(messages(read_file(path), "crash"), zero_to(count));
        EXPECT_EQ(messages(run.out, "crash"), zero_to(count));
      }
    }
  }
}

// Without an ERROR, a burst may lose its tail to a kill, but never its first message (it found
// the sinks idle), and never half a line.
TEST(Durability, ABurstKilledLosesOnlyItsTailAndNoLineIsCut) {
  const std::string path = temp_path("burst.log");
  const ChildRun run =
      run_child(probe({"burst", "kill", "5000"}), {"QUENZ_FILE=" + path, "QUENZ_TIME=0"});
  EXPECT_TRUE(run.killed_by(SIGKILL));
  for (const std::string& text : {read_file(path), run.out}) {
    const std::multiset<int> got = messages(text, "burst");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got, zero_to(static_cast<int>(got.size()))) << "not a prefix of the burst";
  }
}

// ---- Live output, in this process --------------------------------------------------------

class Live : public testing::Test {
 protected:
  void SetUp() override {
    quenz_test::reset_settings();
    quenz_set_color(0);
    quenz_set_file(file_.c_str());
    fflush(stdout);
    saved_stdout_ = dup(1);
    const int fd = open(stdout_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    close(fd);
    usleep(120 * 1000);  // both sinks idle
  }
  void TearDown() override {
    fflush(stdout);
    dup2(saved_stdout_, 1);
    close(saved_stdout_);
    quenz_test::reset_settings();
  }
  static void log(quenz_level_t level, const char* text) {
    quenz_log(level, "live", "live.c", 1, "%s", text);
  }
  // Whether both sinks hold `text` now, without anything being flushed first.
  bool on_both_sinks(const std::string& text) const {
    return read_file(file_).find(text) != std::string::npos &&
           read_file(stdout_).find(text) != std::string::npos;
  }

  std::string file_ = temp_path("live.log");
  std::string stdout_ = temp_path("stdout.txt");
  int saved_stdout_ = -1;
};

TEST_F(Live, AMessageThatFindsItsSinksIdleIsWrittenOutAtOnce) {
  log(QUENZ_WARN, "first");
  EXPECT_TRUE(on_both_sinks("first\n"));
  log(QUENZ_WARN, "burst");  // may be held back
  usleep(120 * 1000);
  log(QUENZ_WARN, "after a pause");
  EXPECT_TRUE(on_both_sinks("burst\n"));
  EXPECT_TRUE(on_both_sinks("after a pause\n"));
}

TEST_F(Live, AnErrorWritesOutEverythingBeforeIt) {
  log(QUENZ_WARN, "first");
  for (int i = 0; i < 50; ++i) log(QUENZ_WARN, "held back");
  log(QUENZ_ERROR, "the error");
  EXPECT_EQ(count_of(read_file(file_), "held back\n"), 50u);
  EXPECT_EQ(count_of(read_file(stdout_), "held back\n"), 50u);
  EXPECT_TRUE(on_both_sinks("the error\n"));
}

TEST_F(Live, QuenzFlushAndTheHostsFflushWriteOutTheTailOfABurst) {
  log(QUENZ_WARN, "first");
  log(QUENZ_WARN, "tail one");
  quenz_flush();
  EXPECT_TRUE(on_both_sinks("tail one\n"));
  log(QUENZ_WARN, "tail two");
  fflush(nullptr);
  EXPECT_TRUE(on_both_sinks("tail two\n"));
}

TEST_F(Live, ErrnoIsKeptAndPercentMShowsTheCallersOnBothSinks) {
  errno = EACCES;
  quenz_log(QUENZ_ERROR, "live", "live.c", 1, "failed: %m");
  EXPECT_EQ(errno, EACCES);
  EXPECT_TRUE(on_both_sinks(std::string("failed: ") + strerror(EACCES) + "\n"));
  errno = ENOENT;
  quenz_set_file("/nonexistent/dir/x.log");
  quenz_flush();
  EXPECT_EQ(errno, ENOENT);
}

// The two edges of the log file's 16 KiB buffer: a message that fills what is left exactly,
// and one a byte longer. Every message arrives whole and in order.
TEST_F(Live, MessagesAtTheEdgesOfTheFileBufferArriveWholeAndInOrder) {
  constexpr size_t kBuffer = 16384, kHeader = 55;  // "[WARN ][  T.TT] live (1)" and padding
  log(QUENZ_WARN, "first");
  const std::string small(100, 's');
  std::vector<std::string> texts = {
      std::string(kBuffer - kHeader - 1, 'a'),  // fills the empty buffer exactly
      std::string(kBuffer - kHeader, 'b'),      // one byte more than the buffer
      small,                                    // leaves room for ...
      std::string(kBuffer - 2 * (kHeader + 1) - small.size(), 'c'),  // ... exactly this
      std::string(kBuffer - kHeader, 'd'),
  };
  for (const std::string& text : texts) log(QUENZ_WARN, text.c_str());
  quenz_set_file(nullptr);
  std::vector<std::string> got;
  for (const std::string& line : lines_of(read_file(file_))) got.push_back(line.substr(kHeader));
  texts.insert(texts.begin(), "first");
  EXPECT_EQ(got, texts);
}

// ---- The log file's descriptor and opening ----------------------------------------------

TEST(LogFile, ItsDescriptorIsAboveTheStandardOnesAndCloseOnExec) {
  quenz_test::reset_settings();
  const std::string path = temp_path("fd.log");
  quenz_set_file(path.c_str());
  int found = -1;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t size = readlink(link, target, sizeof target - 1);
    if (size > 0 && std::string(target, static_cast<size_t>(size)) == path) found = fd;
  }
  ASSERT_GE(found, 3);
  EXPECT_TRUE(fcntl(found, F_GETFD) & FD_CLOEXEC);
  quenz_set_file(nullptr);
}

TEST(LogFile, StdoutClosedAtStartDoesNotGiveTheLogFileDescriptorOne) {
  const std::string path = temp_path("closed.log");
  const ChildRun run =
      run_child(probe({"crash", "exit", "500"}), {"QUENZ_FILE=" + path}, Stdout::kClosed);
  const std::string text = read_file(path);
  EXPECT_EQ(messages(text, "crash"), zero_to(500));
  EXPECT_EQ(text.find('\033'), std::string::npos);
}

TEST(LogFile, AFifoWithoutAReaderDoesNotBlockTheProgram) {
  const std::string path = temp_path("fifo");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const ChildRun run = run_child(probe({"log", "3", "t", "f.c", "1", "to a fifo"}),
                                 {"QUENZ_FILE=" + path}, Stdout::kPipe, 20);
  EXPECT_TRUE(run.exited_ok());
  EXPECT_NE(run.out.find("to a fifo"), std::string::npos);
}

// A write cut by a size limit, as by a full disk: once there is room again, the next message
// starts on a line of its own.
TEST(LogFile, AfterACutWriteTheNextMessageStartsOnItsOwnLine) {
  const std::string path = temp_path("limit.log");
  const ChildRun run = run_child(probe({"file-limit", "300"}), {"QUENZ_FILE=" + path});
  EXPECT_TRUE(run.exited_ok());
  const std::string text = read_file(path);
  EXPECT_GE(text.size(), 300u);
  const std::vector<std::string> lines = lines_of(text);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("[ERROR][", 0), 0u) << text;
  EXPECT_NE(lines.back().find("@after space again"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
}

// ---- Calls from inside the library on the same thread ------------------------------------

TEST(Reentrancy, SignalHandlersThatLogNeverHangAndEveryMessageIsWritten) {
  const std::regex whole(
      "\\[WARN \\]\\[ *[0-9.]+\\]\\[(main|sig)\\] probe \\([0-9]+\\) +@(main|handler) "
      "([0-9]+|before)");
  for (const char* interval : {"20", "1000"}) {
    for (const bool with_file : {false, true}) {
      SCOPED_TRACE(std::string(interval) + " µs" + (with_file ? ", with a file" : ""));
      const std::string path = temp_path("signals.log");
      std::vector<std::string> env = {"QUENZ_TIME=0", "QUENZ_COLOR=OFF"};
      if (with_file) env.push_back("QUENZ_FILE=" + path);
      const ChildRun run = run_child(probe({"signals", interval, "20000"}), env);
      ASSERT_TRUE(run.exited_ok()) << (run.timed_out ? "hung" : run.err);
      int calls = 0;
      ASSERT_EQ(sscanf(run.err.c_str(), "handler calls: %d", &calls), 1) << run.err;
      std::vector<std::string> sinks = {run.out};
      if (with_file) sinks.push_back(read_file(path));
      for (const std::string& text : sinks) {
        EXPECT_EQ(count_of(text, "@main "), 20001u);
        EXPECT_EQ(count_of(text, "@handler "), static_cast<size_t>(calls));
        for (const std::string& line : lines_of(text)) {
          if (line.rfind("level=", 0) == 0) continue;
          ASSERT_TRUE(std::regex_match(line, whole)) << line;
        }
      }
    }
  }
}

TEST(Reentrancy, AFatalCallFromAHandlerAborts) {
  const ChildRun run = run_child(probe({"signal-fatal", "200"}), {"QUENZ_TIME=0"});
  EXPECT_TRUE(run.killed_by(SIGABRT)) << (run.timed_out ? "hung" : "");
  EXPECT_NE(run.out.find("fatal from the handler"), std::string::npos);
  EXPECT_NE(run.err.find("src/quenz/quenz.cpp:"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Assertion `false' failed."), std::string::npos) << run.err;
}

TEST(Reentrancy, APrintfConversionHandlerMayLog) {
  const std::string path = temp_path("conversion.log");
  const ChildRun run = run_child(probe({"printf-handler", "log"}),
                                 {"QUENZ_TIME=0", "QUENZ_COLOR=OFF", "QUENZ_FILE=" + path});
  ASSERT_TRUE(run.exited_ok()) << (run.timed_out ? "hung" : run.err);
  for (const std::string& text : {run.out, read_file(path)}) {
    EXPECT_NE(text.find("[inner] probe (4)" + std::string(23, ' ') + "inside a conversion of 7\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[outer] probe (15)" + std::string(22, ' ') + "outer <7>\n"),
              std::string::npos)
        << text;
  }
}

TEST(Reentrancy, AFatalCallInsideAConversionAbortsWithTheDiagnostic) {
  const ChildRun run = run_child(probe({"printf-handler", "fatal"}), {"QUENZ_TIME=0"});
  EXPECT_TRUE(run.killed_by(SIGABRT)) << (run.timed_out ? "hung" : "");
  EXPECT_NE(run.out.find("fatal inside a conversion"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("src/quenz/quenz.cpp:"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("quenz_vthrow"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Assertion `false' failed."), std::string::npos) << run.err;
}

TEST(Reentrancy, ForkHandlersOfTheHostMayLog) {
  const std::string path = temp_path("atfork.log");
  const ChildRun run = run_child(probe({"fork-handlers"}),
                                 {"QUENZ_TIME=0", "QUENZ_COLOR=OFF", "QUENZ_FILE=" + path});
  ASSERT_TRUE(run.exited_ok()) << (run.timed_out ? "hung" : run.err);
  for (const std::string& text : {run.out, read_file(path)}) {
    for (const char* expected : {"in prepare\n", "in parent\n", "in child\n", "after the fork\n"}) {
      EXPECT_EQ(count_of(text, expected), 1u) << expected << " in " << text;
    }
  }
}

// ---- Fork, small stacks ------------------------------------------------------------------

TEST(Fork, ChildrenThatExitNormallyWriteNoLineOfTheParentAgain) {
  // This sanitizer's allocator has no fork handlers: a child of a threaded process can hang in
  // it (seen in its leak check at exit), whatever the library does.
  if (address_sanitized()) GTEST_SKIP() << "the address sanitizer's allocator is not fork-safe";
  const std::string path = temp_path("fork-threads.log");
  const ChildRun run = run_child(probe({"fork-threads", "5000"}),
                                 {"QUENZ_TIME=0", "QUENZ_COLOR=OFF", "QUENZ_FILE=" + path});
  ASSERT_TRUE(run.exited_ok()) << (run.timed_out ? "hung" : run.err);
  for (const std::string& text : {run.out, read_file(path)}) {
    std::map<std::string, int> seen;
    for (const std::string& line : lines_of(text)) {
      const size_t at = line.find(" @t");
      if (at != std::string::npos) ++seen[line.substr(at)];
    }
    EXPECT_EQ(seen.size(), 4u * 5000u * 2u);
    for (const auto& [line, times] : seen) ASSERT_EQ(times, 1) << line;
  }
}

TEST(Stacks, LoggingWorksOnSixteenKilobyteStacks) {
  if (sanitized()) GTEST_SKIP() << "sanitizers need far larger stacks";
  if (getauxval(AT_MINSIGSTKSZ) > 16384) GTEST_SKIP() << "this machine's signal frames are larger";
  const ChildRun run = run_child(probe({"small-stacks"}), {"QUENZ_TIME=0", "QUENZ_COLOR=OFF"});
  ASSERT_TRUE(run.exited_ok()) << run.status;
  EXPECT_NE(run.out.find("from a thread with a 16 KiB stack\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("from a handler on a 16 KiB stack\n"), std::string::npos) << run.out;
}

TEST(Stacks, FatalWorksOnAThirtyTwoKilobyteSignalStack) {
  if (sanitized()) GTEST_SKIP() << "sanitizers need far larger stacks";
  if (getauxval(AT_MINSIGSTKSZ) > 32768) GTEST_SKIP() << "this machine's signal frames are larger";
  const ChildRun run = run_child(probe({"fatal-altstack"}), {"QUENZ_TIME=0", "QUENZ_COLOR=OFF"});
  EXPECT_TRUE(run.killed_by(SIGABRT)) << run.status;
  EXPECT_NE(run.out.find("fatal on a 32 KiB stack\n"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("Assertion `false' failed."), std::string::npos) << run.err;
}

// ---- Processes sharing one standard output -----------------------------------------------

// Eight processes inherit one standard output, a pipe or a file, as launched ranks do. Every
// line must be one whole line of one process, and the two lines of a message adjacent.
TEST(SharedStdout, EightProcessesNeverTearALineOrSplitAMessage) {
  constexpr int kProcesses = 8, kMessages = 20000;
  for (const bool to_pipe : {true, false}) {
    SCOPED_TRACE(to_pipe ? "pipe" : "file");
    const std::string path = temp_path("shared-stdout.txt");
    int fds[2] = {-1, -1};
    if (to_pipe) {
      ASSERT_EQ(pipe(fds), 0);
    } else {
      fds[1] = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
      const pid_t pid = fork();
      if (pid == 0) {
        dup2(fds[1], 1);
        if (to_pipe) close(fds[0]);
        const std::string id = std::to_string(p), count = std::to_string(kMessages);
        execle(QUENZ_PROBE, QUENZ_PROBE, "shared-stdout", id.c_str(), count.c_str(), nullptr,
               (const char* const[]){"QUENZ_COLOR=OFF", "QUENZ_TIME=0", nullptr});
        _exit(127);
      }
      children.push_back(pid);
    }
    close(fds[1]);
    std::string text;
    if (to_pipe) {
      char chunk[65536];
      for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, n);
      close(fds[0]);
    }
    for (pid_t pid : children) waitpid(pid, nullptr, 0);
    if (!to_pipe) text = read_file(path);

    const std::regex whole(
        "\\[WARN \\]\\[ *[0-9.]+\\]\\[out\\] probe \\(20\\) +@p([0-7]) m([0-9]+) (first|second)");
    size_t torn = 0, split = 0, whole_messages = 0;
    std::string pending;
    std::smatch match;
    for (const std::string& line : lines_of(text)) {
      if (line.rfind("level=", 0) == 0) continue;
      if (!std::regex_match(line, match, whole)) {
        ++torn;
        continue;
      }
      const std::string id = match[1].str() + " " + match[2].str();
      if (match[3] == "first") {
        if (!pending.empty()) ++split;
        pending = id;
      } else if (pending == id) {
        ++whole_messages;
        pending.clear();
      } else {
        ++split;
      }
    }
    EXPECT_EQ(torn, 0u);
    EXPECT_EQ(split, 0u);
    EXPECT_EQ(whole_messages, static_cast<size_t>(kProcesses * kMessages));
  }
}

}  // namespace
