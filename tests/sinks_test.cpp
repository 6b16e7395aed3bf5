// The sinks, in this process: when a sink is written out (an ERROR, an idle sink, a flush), the
// log file's descriptor and files that cannot be written, and whole messages while threads log
// and replace the log file. What survives deaths and what crosses processes is in
// sinks_process_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "child.h"

namespace {

using quenz_test::count_of;
using quenz_test::lines_of;
using quenz_test::read_file;
using quenz_test::StdoutCapture;
using quenz_test::temp_path;

size_t count_lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// ---- When a sink is written out ----------------------------------------------------------

class Live : public quenz_test::Fresh {
 protected:
  void SetUp() override {
    Fresh::SetUp();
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
    Fresh::TearDown();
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
  // A write that fails inside the call (a full device) leaves the caller's errno too.
  quenz_set_file("/dev/full");
  errno = EDOM;
  quenz_log(QUENZ_ERROR, "live", "live.c", 2, "on a full device");
  EXPECT_EQ(errno, EDOM);
  quenz_flush();
  EXPECT_EQ(errno, EDOM);
  quenz_set_file(nullptr);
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

// ---- The log file ------------------------------------------------------------------------

using LogFile = quenz_test::Fresh;

TEST_F(LogFile, ItsDescriptorIsAboveTheStandardOnesAndCloseOnExec) {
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

// How many of this process's descriptors are open on `path`.
int descriptors_on(const std::string& path) {
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t size = readlink(link, target, sizeof target - 1);
    if (size > 0 && std::string(target, static_cast<size_t>(size)) == path) ++count;
  }
  return count;
}

// A file that a switch replaces is written out and let go of by the time quenz_set_file
// returns: no, another, and the same path again.
TEST_F(LogFile, ASwitchClosesTheFileItReplacesAtOnce) {
  const std::string a = temp_path("a.log");
  const std::string b = temp_path("b.log");
  quenz_set_file(a.c_str());
  quenz_log(QUENZ_WARN, "t", "f.c", 1, "@one");
  EXPECT_EQ(descriptors_on(a), 1);
  quenz_set_file(nullptr);
  EXPECT_EQ(descriptors_on(a), 0);
  EXPECT_NE(read_file(a).find("@one"), std::string::npos);
  quenz_set_file(a.c_str());
  quenz_log(QUENZ_WARN, "t", "f.c", 1, "@two");
  quenz_set_file(b.c_str());
  EXPECT_EQ(descriptors_on(a), 0);
  EXPECT_EQ(descriptors_on(b), 1);
  EXPECT_NE(read_file(a).find("@two"), std::string::npos);
  quenz_log(QUENZ_WARN, "t", "f.c", 1, "@three");
  quenz_set_file(b.c_str());
  EXPECT_EQ(descriptors_on(b), 1);
  EXPECT_NE(read_file(b).find("@three"), std::string::npos);
  quenz_set_file(nullptr);
  EXPECT_EQ(descriptors_on(b), 0);
}

TEST_F(LogFile, LogFilesThatCannotBeWritten) {
  quenz_set_color(0);
  const std::string dir = temp_path("dir");
  mkdir(dir.c_str(), 0700);
  const struct {
    std::string path;
  } cases[] = {{dir}, {"/nonexistent-quenz-dir/x.log"}, {"/proc/version"}, {"/dev/full"}};
  for (const auto& c : cases) {
    quenz_set_file(c.path.c_str());
    StdoutCapture capture;
    for (int i = 0; i < 1000; ++i) quenz_log(QUENZ_WARN, "", "", 0, "line %d", i);
    quenz_set_file(nullptr);  // writes out what is buffered; errors are ignored
    const std::string out = capture.finish();
    EXPECT_EQ(count_lines(out), 1000u) << c.path;
    EXPECT_NE(out.find("line 999\n"), std::string::npos) << c.path;
  }
}

TEST_F(LogFile, ClosedStandardOutputStillFeedsTheLogFile) {
  const std::string path = temp_path("no-stdout.log");
  quenz_set_file(path.c_str());
  fflush(stdout);
  const int saved = dup(1);
  close(1);
  quenz_log(QUENZ_WARN, "", "", 0, "into the file %d", 1);
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  clearerr(stdout);
  quenz_set_file(nullptr);
  EXPECT_NE(read_file(path).find("into the file 1\n"), std::string::npos);
}

// Each case's path, as given and as the file that must appear; `quenz_get_file()` returns the
// path as given.
TEST_F(LogFile, PlaceholdersInThePathNameTheFile) {
  const std::string dir = temp_path("");
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  const std::string short_host(host, strcspn(host, "."));
  const std::string pid = std::to_string(getpid());
  const struct {
    std::string given, opened;
  } cases[] = {
      {"plain.log", "plain.log"},
      {"rank%r-local%l.log", "rank0-local0.log"},  // this process is rank 0 of 1
      {"%h.log", short_host + ".log"},
      {"p%p.log", "p" + pid + ".log"},
      {"100%%-%r%%.log", "100%-0%.log"},
      {"%x%s%d%5%-%.log", "%x%s%d%5%-%.log"},  // unknown sequences stay as they are
      {"end%", "end%"},
      {"%%r-%%%r", "%r-%0"},
  };
  quenz_set_color(0);
  for (const auto& c : cases) {
    const std::string given = dir + c.given;
    quenz_set_file(given.c_str());
    EXPECT_EQ(quenz_get_file(), given.c_str());
    StdoutCapture capture;
    quenz_log(QUENZ_WARN, "", "", 0, "to %s", c.given.c_str());
    quenz_set_file(nullptr);
    capture.finish();
    EXPECT_NE(read_file(dir + c.opened).find("to " + c.given + "\n"), std::string::npos)
        << c.given << " should open " << c.opened;
  }
  // A path whose expansion is longer than any path opens nothing, and logging goes on.
  const std::string long_path = dir + std::string(1000, 'a') + "%h%h%h%h%h%h%h%h%h%h%p%p%p%p";
  quenz_set_file(long_path.c_str());
  EXPECT_EQ(quenz_get_file(), long_path.c_str());
  StdoutCapture capture;
  quenz_log(QUENZ_WARN, "", "", 0, "still written");
  EXPECT_NE(capture.finish().find("still written\n"), std::string::npos);
}

// ---- Threads -----------------------------------------------------------------------------

using Threads = quenz_test::Fresh;

constexpr int kThreads = 8;
constexpr int kMessages = 2000;

// The ids of the messages found whole; fails on a torn line or a message split apart.
std::multiset<std::string> whole_messages(const std::string& text) {
  const quenz_test::Messages messages = quenz_test::read_messages(text, "thr");
  EXPECT_EQ(messages.torn, 0u) << messages.first_bad;
  EXPECT_EQ(messages.apart, 0u);
  return messages.ids;
}

void log_messages(int thread) {
  for (int m = 0; m < kMessages; ++m) {
    quenz_log(QUENZ_WARN, "thr", "threads.c", 1, "@t%dm%d 1/2\n@t%dm%d 2/2", thread, m, thread, m);
  }
}

// Runs kThreads loggers to the end while another thread calls meddle(0), meddle(1), ...
void log_from_threads_while(const std::function<void(int)>& meddle) {
  std::atomic<bool> done{false};
  std::thread meddler([&] {
    for (int i = 0; !done.load(); ++i) meddle(i);
  });
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) loggers.emplace_back(log_messages, t);
  for (auto& logger : loggers) logger.join();
  done = true;
  meddler.join();
}

TEST_F(Threads, MessagesStayWholeWhileTheLogFileIsReplaced) {
  quenz_set_color(0);
  const std::string a = temp_path("a.log"), b = temp_path("b.log");
  quenz_set_file(a.c_str());
  StdoutCapture capture;
  log_from_threads_while([&](int i) { quenz_set_file(i % 2 ? a.c_str() : b.c_str()); });
  quenz_set_file(nullptr);
  const std::multiset<std::string> on_stdout = whole_messages(capture.finish());

  EXPECT_EQ(on_stdout.size(), static_cast<size_t>(kThreads * kMessages));
  EXPECT_EQ(std::set<std::string>(on_stdout.begin(), on_stdout.end()).size(), on_stdout.size());
  std::multiset<std::string> in_files = whole_messages(read_file(a));
  const std::multiset<std::string> in_b = whole_messages(read_file(b));
  in_files.insert(in_b.begin(), in_b.end());
  // The new file is open before the old one is closed: every message lands in exactly one.
  EXPECT_EQ(in_files, on_stdout);
}

TEST_F(Threads, SettingsMayChangeWhileOthersLog) {
  for (const bool with_file : {false, true}) {
    reset();
    const std::string path = temp_path("flip.log");
    if (with_file) quenz_set_file(path.c_str());
    StdoutCapture capture;
    log_from_threads_while([](int i) {
      quenz_set_color(i % 2);
      quenz_set_level(i % 3 ? QUENZ_WARN : QUENZ_TRACE);
    });
    quenz_set_file(nullptr);
    const std::string out = quenz_test::visible(capture.finish());
    reset();
    EXPECT_EQ(whole_messages(out).size(), static_cast<size_t>(kThreads * kMessages));
    if (with_file) {
      EXPECT_EQ(whole_messages(read_file(path)).size(), static_cast<size_t>(kThreads * kMessages));
    }
  }
}

}  // namespace
