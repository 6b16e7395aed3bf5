// The sinks, across processes: what reaches the log file and standard output when a process
// dies, when standard output is shared, slow, non-blocking, interrupted or gone, when the log
// file is a FIFO whose reader goes, when memory runs out, and across fork. Each case runs the
// probe host in a child and reads what reached the file and the captured standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "child.h"

namespace {

using quenz_test::ChildOptions;
using quenz_test::ChildRun;
using quenz_test::ids;
using quenz_test::lines_of;
using quenz_test::Messages;
using quenz_test::read_file;
using quenz_test::run_child;
using quenz_test::sanitized;
using quenz_test::Stdout;
using quenz_test::temp_path;
using quenz_test::whole_messages;
using quenz_test::with_env;
using quenz_test::with_prefix;

// Every line whole, and the ids of the messages "@m<n>" that arrived.
std::multiset<std::string> numbered(const std::string& text, const std::string& tag) {
  return with_prefix(whole_messages(text, tag), "m");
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
        const ChildRun run = run_child({"crash", death.how, std::to_string(count)},
                                       with_env({"QUENZ_FILE=" + path, "QUENZ_TIME=0"}, out));
        if (death.signal_number == SIGSEGV && sanitized()) {
          EXPECT_FALSE(run.exited_ok());  // the sanitizer reports the fault and exits
        } else if (death.signal_number != 0) {
          EXPECT_TRUE(run.killed_by(death.signal_number)) << run.why();
        } else {
          EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.why();
        }
        EXPECT_EQ(numbered(read_file(path), "crash"), ids("m", count));
        EXPECT_EQ(numbered(run.out, "crash"), ids("m", count));
      }
    }
  }
}

// Without an ERROR, a burst may lose its tail to a kill, but never its first message (it found
// the sinks idle), and never half a line.
TEST(Durability, ABurstKilledLosesOnlyItsTailAndNoLineIsCut) {
  const std::string path = temp_path("burst.log");
  const ChildRun run =
      run_child({"burst", "kill", "5000"}, with_env({"QUENZ_FILE=" + path, "QUENZ_TIME=0"}));
  EXPECT_TRUE(run.killed_by(SIGKILL));
  for (const std::string& text : {read_file(path), run.out}) {
    const std::multiset<std::string> got = numbered(text, "burst");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got, ids("m", static_cast<int>(got.size()))) << "not a prefix of the burst";
  }
}

// With QUENZ_WRITE_OUT a burst's tail is on both sinks within the window though no call
// follows it: a kill after the window loses nothing.
TEST(Durability, WithAWriteOutWindowAKillAfterItLosesNothing) {
  for (const char* window : {"0.2", "1"}) {
    SCOPED_TRACE(window);
    const std::string path = temp_path("write-out.log");
    ChildOptions options =
        with_env({"QUENZ_FILE=" + path, std::string("QUENZ_WRITE_OUT=") + window}, Stdout::kFile);
    options.timeout_s = 2;  // then killed, the burst long logged and the process waiting
    const ChildRun run = run_child({"die", "wait", "burst", "3000"}, options);
    EXPECT_TRUE(run.timed_out) << run.why();
    for (const std::string& text : {read_file(path), run.out}) {
      EXPECT_EQ(with_prefix(whole_messages(text, "die"), "m"), ids("m", 3000));
    }
  }
}

// ---- The log file ---------------------------------------------------------------------------

TEST(LogFileInAChild, StdoutClosedAtStartDoesNotGiveTheLogFileDescriptorOne) {
  const std::string path = temp_path("closed.log");
  run_child({"crash", "exit", "500"}, with_env({"QUENZ_FILE=" + path}, Stdout::kClosed));
  const std::string text = read_file(path);
  EXPECT_EQ(numbered(text, "crash"), ids("m", 500));
  EXPECT_EQ(text.find('\033'), std::string::npos);
}

// The same with standard error closed: what the host writes to it never lands in the log file.
TEST(LogFileInAChild, StderrClosedAtStartDoesNotGiveTheLogFileDescriptorTwo) {
  const std::string path = temp_path("closed-stderr.log");
  ChildOptions options = with_env({"QUENZ_FILE=" + path, "QUENZ_COLOR=OFF"});
  options.close_stderr = true;
  const ChildRun run = run_child({"signals", "1000", "100"}, options);
  EXPECT_TRUE(run.exited_ok()) << run.why();
  const std::string text = read_file(path);
  EXPECT_EQ(text.find("handler calls"), std::string::npos) << text;  // the host's own stderr
  EXPECT_EQ(with_prefix(whole_messages(text), "m"), ids("m", 100));  // and the handler's "@h"
}

TEST(LogFileInAChild, AFifoWithoutAReaderDoesNotBlockTheProgram) {
  const std::string path = temp_path("fifo");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  ChildOptions options = with_env({"QUENZ_FILE=" + path});
  options.timeout_s = 20;
  const ChildRun run = run_child({"log", "3", "t", "f.c", "1", "to a fifo"}, options);
  EXPECT_TRUE(run.exited_ok()) << run.why();
  EXPECT_NE(run.out.find("to a fifo"), std::string::npos);
}

// A FIFO's reader that goes away is no reason for the program to die (of SIGPIPE): the log
// file is let go, and standard output keeps every message.
TEST(LogFileInAChild, AFifoWhoseReaderGoesIsLetGoAndTheProgramLivesOn) {
  const std::string path = temp_path("fifo");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // the only one
  ASSERT_GE(reader, 0);
  std::thread close_soon([reader] {
    usleep(100 * 1000);  // a few messages go to the FIFO first
    close(reader);
  });
  const ChildRun run =
      run_child({"every", "5", "100"}, with_env({"QUENZ_FILE=" + path, "QUENZ_COLOR=OFF"}));
  close_soon.join();
  EXPECT_TRUE(run.exited_ok()) << run.why();
  EXPECT_EQ(quenz_test::count_of(run.out, "] probe (21)"), 100u);
  EXPECT_EQ(quenz_test::count_of(run.out, "\n"), 101u);  // and the settings line
}

// A write cut by a size limit, as by a full disk: once there is room again, the next message
// starts on a line of its own. The limits cut a line at different places, none at its end.
TEST(LogFileInAChild, AfterACutWriteTheNextMessageStartsOnItsOwnLine) {
  for (const char* limit : {"301", "333", "377"}) {
    SCOPED_TRACE(limit);
    const std::string path = temp_path("limit.log");
    unlink(path.c_str());
    const ChildRun run = run_child({"file-limit", limit}, with_env({"QUENZ_FILE=" + path}));
    EXPECT_TRUE(run.exited_ok()) << run.why();
    const std::string text = read_file(path);
    EXPECT_GE(text.size(), 300u);
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("[ERROR][", 0), 0u) << text;
    EXPECT_EQ(quenz_test::count_of(lines.back(), "[ERROR]["), 1u) << text;  // not after a cut
    EXPECT_NE(lines.back().find("@after space again"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
  }
}

// ---- Many processes, one file; fork -------------------------------------------------------

TEST(Processes, ManyRanksAppendWholeMessagesToOneFile) {
  constexpr int kRanks = 8;
  constexpr int kMessages = 20000;
  const std::string path = temp_path("shared.log");
  quenz_test::run_ranks(kRanks, {"QUENZ_FILE=" + path, "QUENZ_COLOR=OFF", "QUENZ_TIME=0"},
                        {"many", std::to_string(kMessages)});
  const Messages messages = whole_messages(read_file(path), "many");
  std::multiset<std::string> expected;
  for (int rank = 0; rank < kRanks; ++rank) {
    const std::multiset<std::string> of_rank = ids("r" + std::to_string(rank) + "m", kMessages);
    expected.insert(of_rank.begin(), of_rank.end());
  }
  EXPECT_EQ(messages.ids, expected);  // each exactly once
}

TEST(Processes, ForkDoesNotWriteBufferedLinesTwice) {
  const std::string path = temp_path("fork.log");
  run_child({"fork"}, with_env({"QUENZ_FILE=" + path}, Stdout::kNull));
  const std::string text = read_file(path);
  EXPECT_EQ(quenz_test::count_of(text, "before the fork"), 1u) << text;
  EXPECT_EQ(quenz_test::count_of(text, "after the fork in the child"), 1u) << text;
  EXPECT_EQ(quenz_test::count_of(text, "after the fork in the parent"), 1u) << text;
}

TEST(Fork, ChildrenThatExitNormallyWriteNoLineOfTheParentAgain) {
  // This sanitizer's allocator has no fork handlers: a child of a threaded process can hang in
  // it (seen in its leak check at exit), whatever the library does.
  if (quenz_test::address_sanitized()) GTEST_SKIP() << "the address sanitizer is not fork-safe";
  const std::string path = temp_path("fork-threads.log");
  const ChildRun run =
      run_child({"fork-threads", "5000"},
                with_env({"QUENZ_TIME=0", "QUENZ_COLOR=OFF", "QUENZ_FILE=" + path}));
  ASSERT_TRUE(run.exited_ok()) << run.why() << run.err;
  for (const std::string& text : {run.out, read_file(path)}) {
    const Messages messages = whole_messages(text, "thr");
    std::multiset<std::string> expected;
    for (int t = 0; t < 4; ++t) {
      const std::multiset<std::string> of_thread = ids("t" + std::to_string(t) + "m", 5000);
      expected.insert(of_thread.begin(), of_thread.end());
    }
    EXPECT_EQ(messages.ids, expected);  // none lost, none twice
  }
}

// Forks while another thread's signal handler writes the log file on the re-entrant path: the
// children, which have no such thread, close the log file at exit and never wait for it.
TEST(Fork, AChildNeverWaitsForARentrantWriterOfAThreadItDoesNotHave) {
  if (quenz_test::address_sanitized()) GTEST_SKIP() << "the address sanitizer is not fork-safe";
  const std::string path = temp_path("fork-reentrant.log");
  ChildOptions options = with_env({"QUENZ_TIME=0", "QUENZ_FILE=" + path}, Stdout::kNull);
  options.timeout_s = 60;
  // A sanitized process forks slowly, and its handler would leave the thread no time between
  // signals: fewer children, fewer signals.
  const ChildRun run = run_child(
      {"fork-reentrant", sanitized() ? "5" : "300", sanitized() ? "2000" : "20"}, options);
  EXPECT_TRUE(run.exited_ok()) << run.why() << run.err;
}

// A host thread that holds standard output's lock around its logging calls while another
// thread forks: the fork handlers never wait for a lock that such a thread holds.
TEST(Fork, AThreadHoldingStdoutsLockWhileItLogsDoesNotHangAFork) {
  if (quenz_test::address_sanitized()) GTEST_SKIP() << "the address sanitizer is not fork-safe";
  ChildOptions options = with_env({"QUENZ_TIME=0", "QUENZ_COLOR=OFF"}, Stdout::kNull);
  options.timeout_s = 30;
  const ChildRun run = run_child({"fork-stdout-lock"}, options);
  EXPECT_TRUE(run.exited_ok()) << run.why();
}

// ---- Standard output ------------------------------------------------------------------------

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
    ChildOptions options = with_env({"QUENZ_COLOR=OFF", "QUENZ_TIME=0"}, Stdout::kFd);
    options.out_fd = fds[1];
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
      children.push_back(quenz_test::spawn_child(
          {"shared-stdout", std::to_string(p), std::to_string(kMessages)}, options));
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

    const Messages messages = whole_messages(text, "out");
    EXPECT_EQ(messages.ids.size(), static_cast<size_t>(kProcesses * kMessages));
  }
}

// A parent that made the pipe non-blocking (shared pipes often are) and reads it slowly: every
// message arrives, the long ones whole, instead of being dropped on EAGAIN.
TEST(Stdout, NonBlockingAndReadSlowlyLosesNothing) {
  ChildOptions options = with_env({"QUENZ_COLOR=OFF", "QUENZ_TIME=0"});
  options.nonblocking = true;
  options.read_pause_us = 200;
  options.read_size = 4096;
  const ChildRun run = run_child({"mixed", "3000"}, options);
  EXPECT_TRUE(run.exited_ok()) << run.why();
  EXPECT_EQ(numbered(run.out, "mixed"), ids("m", 3000));
}

// A host's signal handler installed without SA_RESTART interrupts writes to a slow reader:
// each interrupted write is taken up again, nothing is dropped.
TEST(Stdout, WritesInterruptedByAHostsSignalAreTakenUpAgain) {
  const int count = sanitized() ? 5000 : 20000;
  ChildOptions options = with_env({"QUENZ_COLOR=OFF", "QUENZ_TIME=0"});
  options.read_pause_us = 100;
  options.read_size = 4096;
  const ChildRun run = run_child({"interrupted", "100", std::to_string(count)}, options);
  EXPECT_TRUE(run.exited_ok()) << run.why();
  EXPECT_EQ(numbered(run.out, "intr"), ids("m", count)) << run.err;
}

// The only thread is blocked writing a full pipe when a handler starts a second thread (the
// pipe's reader). Its write completes, and the second thread that logs afterwards is not kept
// waiting for standard output by the first: every message arrives, once.
TEST(Stdout, AThreadStartedWhileTheOnlyOneWritesDoesNotBreakItsLock) {
  const int count = 3000;  // far more than the pipe holds
  // Starting a thread in a handler is the case itself: ThreadSanitizer is told not to report it.
  ChildOptions options =
      with_env({"QUENZ_COLOR=OFF", "QUENZ_TIME=0", "TSAN_OPTIONS=report_signal_unsafe=0"});
  options.timeout_s = 30;
  const ChildRun run = run_child({"handler-thread", std::to_string(count)}, options);
  ASSERT_TRUE(run.exited_ok()) << run.why();
  const Messages messages = whole_messages(run.err, "hthr");
  EXPECT_EQ(with_prefix(messages, "m"), ids("m", count));
  EXPECT_EQ(with_prefix(messages, "t"), ids("t", 10));
}

// Standard output's reader has gone: SIGPIPE ends the process as usual, but the log file,
// written first, has the message all the same.
TEST(Stdout, AReaderThatHasGoneKillsAsUsualButTheFileHasTheMessage) {
  for (int run_number = 0; run_number < 5; ++run_number) {
    const std::string path = temp_path("sigpipe.log");
    ChildOptions options = with_env({"QUENZ_FILE=" + path, "QUENZ_COLOR=OFF", "QUENZ_TIME=0"});
    options.close_after = 0;  // the reader goes at once
    const ChildRun run = run_child({"log", "1", "pipe", "f.c", "1", "@m%d", "0"}, options);
    EXPECT_TRUE(run.killed_by(SIGPIPE)) << run.why();
    EXPECT_EQ(numbered(read_file(path), "pipe"), ids("m", 1));
  }
}

// ---- Memory ---------------------------------------------------------------------------------

// A message too large for the memory left is cut (or dropped) and the process goes on: the
// next message is written. No logging call ends the process.
TEST(Memory, RunningOutCutsAMessageAndTheNextIsWritten) {
  if (sanitized()) GTEST_SKIP() << "sanitizers reserve address space beyond any limit";
  const ChildRun run = run_child({"oom"}, with_env({"QUENZ_COLOR=OFF"}, Stdout::kFile));
  EXPECT_TRUE(run.exited_ok()) << run.why() << run.err;
  const std::vector<std::string> lines = lines_of(run.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[1].find("@before"), std::string::npos);
  EXPECT_NE(lines.back().find("@after"), std::string::npos);
  EXPECT_EQ(run.out.back(), '\n');
}

}  // namespace
