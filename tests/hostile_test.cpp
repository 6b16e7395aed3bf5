// Hostile and broken input: each case has one fixed outcome and none crashes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "capture.h"

namespace {

using quenz_test::normalize_time;
using quenz_test::read_file;
using quenz_test::StdoutCapture;
using quenz_test::temp_path;

// Turns colour off for each test so that expected strings hold plain text, and resets the settings
// on both sides so that a level or log file set by one test does not reach the next.
class Hostile : public testing::Test {
 protected:
  void SetUp() override {
    quenz_test::reset_settings();
    quenz_set_color(0);
  }
  void TearDown() override { quenz_test::reset_settings(); }
};

size_t count_lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Packs its arguments into a va_list so that the tests reach quenz_vlog as a caller's own wrapper
// would; the line is fixed at 0, which prints no line field.
void vlog(quenz_level_t level, const char* tag, const char* file, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  quenz_vlog(level, tag, file, 0, fmt, args);
  va_end(args);
}

TEST_F(Hostile, NullPointersHaveFixedOutcomes) {
  StdoutCapture capture;
  quenz_log(QUENZ_ERROR, nullptr, nullptr, 0, nullptr);  // nothing
  vlog(QUENZ_ERROR, nullptr, nullptr, nullptr);          // nothing
  quenz_log(QUENZ_ERROR, nullptr, nullptr, 0, "a");      // empty tag and file
  vlog(QUENZ_ERROR, nullptr, nullptr, "b");
  EXPECT_EQ(normalize_time(capture.finish()), "[ERROR][  T.TT] " + std::string(39, ' ') +
                                                  "a\n[ERROR][  T.TT] " + std::string(39, ' ') +
                                                  "b\n");
  EXPECT_EQ(quenz_get_level_str(nullptr), QUENZ_ERROR);
  quenz_set_level_str(nullptr);
  EXPECT_EQ(quenz_get_level(), QUENZ_ERROR);
  // SetUp turned colour off, so the 1 expected below shows that a null string switches colour on
  // instead of leaving the setting alone.
  quenz_set_color_str(nullptr);
  EXPECT_EQ(quenz_is_color(), 1);
  quenz_set_file(nullptr);
  EXPECT_EQ(quenz_get_file(), nullptr);
  // The abort happens in a child process, so the test program itself survives it.
  EXPECT_EXIT(quenz_throw(nullptr, nullptr, 0, nullptr), testing::KilledBySignal(SIGABRT), "");
}

// A level is active when it is not above the threshold, so INT_MIN passes at the default and
// INT_MAX only once the threshold equals it.
TEST_F(Hostile, ExtremeLevels) {
  StdoutCapture capture;
  quenz_log(static_cast<quenz_level_t>(INT_MIN), "", "", 0, "lowest");   // active, no level text
  quenz_log(static_cast<quenz_level_t>(INT_MAX), "", "", 0, "highest");  // inactive
  quenz_set_level(static_cast<quenz_level_t>(INT_MAX));
  quenz_log(static_cast<quenz_level_t>(INT_MAX), "", "", INT_MIN, "now active");
  const std::string out = normalize_time(capture.finish());
  EXPECT_EQ(out, "[][  T.TT] " + std::string(39, ' ') + "lowest\n[][  T.TT]  (-2147483648)" +
                     std::string(25, ' ') + "now active\n");
}

TEST_F(Hostile, HugeTagPathAndFormats) {
  const std::string mib(1 << 20, 'x');
  const std::string path = temp_path("huge.log");
  quenz_set_file(path.c_str());
  std::string many_lines;
  for (int i = 0; i < 100000; ++i) many_lines += "l\n";
  StdoutCapture capture;
  quenz_log(QUENZ_WARN, mib.c_str(), ("dir/" + mib + ".c").c_str(), 1, "cut");
  quenz_log(QUENZ_WARN, "", "", 0, mib.c_str());
  quenz_log(QUENZ_WARN, "", "", 0, many_lines.c_str());
  const std::string out = capture.finish();
  quenz_set_file(nullptr);
  const std::string file = read_file(path);
  // The 40 columns add up as 23 for the cut tag with its brackets and space, 4 for " (1)", and the
  // 13 left for "..." and ten bytes of the name.
  EXPECT_NE(out.find("[" + std::string(17, 'x') + "...] ..." + std::string(10, 'x') + " (1)cut\n"),
            std::string::npos);
  EXPECT_NE(out.find(std::string(39, ' ') + mib + "\n"), std::string::npos);
  // The third format already ends in a line feed and no second one is added, so it counts as
  // exactly 100000 lines.
  EXPECT_EQ(count_lines(out), 1u + 1u + 100000u);
  // The log file holds the same bytes, the messages longer than its buffer included.
  EXPECT_EQ(file, out);
}

TEST_F(Hostile, LogFilesThatCannotBeWritten) {
  const std::string dir = temp_path("dir");
  mkdir(dir.c_str(), 0700);
  // The first two paths cannot be opened for writing, while /dev/full opens and then fails each
  // write for lack of space.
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

TEST_F(Hostile, ClosedStandardOutputStillFeedsTheLogFile) {
  const std::string path = temp_path("no-stdout.log");
  quenz_set_file(path.c_str());
  // Empties the stream while descriptor 1 is still open, so that earlier output is not lost with
  // it.
  fflush(stdout);
  const int saved = dup(1);
  close(1);
  quenz_log(QUENZ_WARN, "", "", 0, "into the file %d", 1);
  // Any write error is provoked here, before descriptor 1 is restored; clearerr then removes the
  // error flag, which would otherwise stay on stdout for later tests.
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  clearerr(stdout);
  quenz_set_file(nullptr);
  EXPECT_NE(read_file(path).find("into the file 1\n"), std::string::npos);
}

}  // namespace
