// Levels, the threshold, colour words and the log-file accessors.
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>

#include "capture.h"

namespace {

using quenz_test::read_file;
using quenz_test::temp_path;

using Settings = quenz_test::Fresh;

// These numbers decide what a threshold lets through, so reordering them would change which
// messages appear at a given setting.
TEST_F(Settings, LevelsAreNumberedWithInfoBelowWarn) {
  EXPECT_EQ(QUENZ_ERROR, 1);
  EXPECT_EQ(QUENZ_INFO, 2);
  EXPECT_EQ(QUENZ_WARN, 3);
  EXPECT_EQ(QUENZ_DEBUG, 4);
  EXPECT_EQ(QUENZ_TRACE, 5);
  EXPECT_EQ(sizeof(quenz_level_t), 4u);
}

TEST_F(Settings, ActiveMeansAtMostTheThreshold) {
  // The table below is worked out for a threshold of 3, so a different starting level fails here
  // first.
  EXPECT_EQ(quenz_get_level(), QUENZ_WARN);
  const struct {
    int level;
    int active;
  } at_load[] = {{1, 1}, {2, 1},  {3, 1},       {4, 0},      {5, 0},
                 {0, 1}, {-1, 1}, {INT_MIN, 1}, {INT_MAX, 0}};
  // The comparison is signed and has no range check: at threshold 3, the levels 0, -1 and INT_MIN
  // are active and INT_MAX is not.
  for (const auto& c : at_load) {
    EXPECT_EQ(quenz_is_active(static_cast<quenz_level_t>(c.level)), c.active) << c.level;
  }

  // With the threshold at 2, WARN (3) is suppressed while INFO (2) still passes.
  quenz_set_level_str("INFO");
  EXPECT_EQ(quenz_is_active(QUENZ_WARN), 0);
  EXPECT_EQ(quenz_is_active(QUENZ_INFO), 1);

  // Out-of-range thresholds are stored as given, not clamped. Zero silences all five named levels,
  // because the lowest of them is 1.
  quenz_set_level(static_cast<quenz_level_t>(0));
  EXPECT_EQ(quenz_get_level(), 0);
  for (int level = 1; level <= 5; ++level) EXPECT_EQ(quenz_is_active((quenz_level_t)level), 0);

  quenz_set_level(static_cast<quenz_level_t>(99));
  EXPECT_EQ(quenz_get_level(), 99);
  for (int level = 1; level <= 5; ++level) EXPECT_EQ(quenz_is_active((quenz_level_t)level), 1);

  // At this extreme only INT_MIN itself is active. A comparison made by subtraction would
  // overflow, since 1 - INT_MIN does not fit in an int.
  quenz_set_level(static_cast<quenz_level_t>(INT_MIN));
  EXPECT_EQ(quenz_get_level(), INT_MIN);
  EXPECT_EQ(quenz_is_active(static_cast<quenz_level_t>(INT_MIN)), 1);
  EXPECT_EQ(quenz_is_active(QUENZ_ERROR), 0);
}

// Any text that is not exactly a level name gives ERROR (1), including null, a prefix such as
// "INF" and a name with a space or line feed around it. "OFF" is no level name either, so it
// leaves errors active.
TEST_F(Settings, LevelNamesAreExactAndCaseSensitive) {
  const struct {
    const char* name;
    int level;
  } cases[] = {
      {"TRACE", 5}, {"DEBUG", 4},  {"WARN", 3},   {"INFO", 2},   {"ERROR", 1}, {nullptr, 1},
      {"", 1},      {"trace", 1},  {"Debug", 1},  {"warn", 1},   {"info", 1},  {" INFO", 1},
      {"INFO ", 1}, {"WARN\n", 1}, {"\nWARN", 1}, {"TRACEX", 1}, {"INF", 1},   {"OFF", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quenz_get_level_str(c.name), c.level) << (c.name ? c.name : "(null)");
    // Starting again from WARN shows that an unknown name really sets ERROR: a call that ignored
    // it would leave 3 behind.
    quenz_set_level(QUENZ_WARN);
    quenz_set_level_str(c.name);
    EXPECT_EQ(quenz_get_level(), c.level) << (c.name ? c.name : "(null)");
  }
}

// The getter returns 0 or 1, not the value passed in. 256 has an empty low byte and INT_MIN only
// its top bit, so narrowing the flag to eight bits would turn both into off.
TEST_F(Settings, ColourFlagCountsAllBitsAndOnlyOffTurnsItOff) {
  EXPECT_EQ(quenz_is_color(), 1);
  const struct {
    int enabled;
    int expected;
  } flags[] = {{256, 1}, {-1, 1}, {0, 0}, {1, 1}, {INT_MIN, 1}, {0, 0}};
  for (const auto& c : flags) {
    quenz_set_color(c.enabled);
    EXPECT_EQ(quenz_is_color(), c.expected) << c.enabled;
  }

  const struct {
    const char* word;
    int expected;
  } words[] = {{"OFF", 0},   {"off", 1}, {"OFF ", 1}, {" OFF", 1}, {"", 1},
               {nullptr, 1}, {"Off", 1}, {"0", 1},    {"OFF", 0},  {"ON", 1}};
  for (const auto& c : words) {
    quenz_set_color(0);  // every word sets the flag alone, whatever it was before
    quenz_set_color_str(c.word);
    EXPECT_EQ(quenz_is_color(), c.expected) << (c.word ? c.word : "(null)");
  }
}

// A code in this table does not mean that the level's message text is coloured: INFO and TRACE
// have codes here, yet their text is written without one.
TEST_F(Settings, ColourCodesAreTheLevelTablesAndNeverNull) {
  EXPECT_STREQ(quenz_color(QUENZ_ERROR), "\033[1;31m");
  EXPECT_STREQ(quenz_color(QUENZ_INFO), "\033[1;32m");
  EXPECT_STREQ(quenz_color(QUENZ_WARN), "\033[1;33m");
  EXPECT_STREQ(quenz_color(QUENZ_DEBUG), "\033[0;36m");
  EXPECT_STREQ(quenz_color(QUENZ_TRACE), "\033[0;37m");
  // 0 and 6 lie just outside the named levels, and the extremes would expose index arithmetic done
  // before a range check.
  for (int level : {0, 6, -1, INT_MIN, INT_MAX}) {
    const char* code = quenz_color(static_cast<quenz_level_t>(level));
    ASSERT_NE(code, nullptr);
    EXPECT_STREQ(code, "") << level;
  }
}

TEST_F(Settings, FileThatCannotBeOpenedKeepsThePathAndWritesStdoutOnly) {
  const char* path = "/nonexistent-quenz-dir/sub/x.log";
  quenz_set_file(path);
  // This compares pointers, not text. The getter reports the path last asked for, which says
  // nothing about whether a file is open.
  EXPECT_EQ(quenz_get_file(), path);
  quenz_test::StdoutCapture capture;
  quenz_log(QUENZ_WARN, "t", "f.c", 1, "still here");
  EXPECT_NE(capture.finish().find("still here"), std::string::npos);
}

TEST_F(Settings, SamePathTwiceReopensForAppending) {
  const std::string path = temp_path("twice.log");
  quenz_set_file(path.c_str());
  quenz_log(QUENZ_WARN, "", "", 0, "first");
  quenz_set_file(path.c_str());  // closes (writing out "first") and reopens
  EXPECT_NE(read_file(path).find("first"), std::string::npos);
  quenz_log(QUENZ_WARN, "", "", 0, "second");
  quenz_set_file(nullptr);
  const std::string text = read_file(path);
  // Reopening with truncation would have removed "first", so finding it after the second switch
  // shows that the file was appended to.
  ASSERT_NE(text.find("first"), std::string::npos);
  EXPECT_GT(text.find("second"), text.find("first"));
}

TEST_F(Settings, NullPathClosesAndWritesOutTheFile) {
  const std::string path = temp_path("closed.log");
  quenz_set_file(path.c_str());
  // The first message finds the file idle and goes out at once; the rest of a burst is held.
  for (int i = 0; i < 3; ++i) quenz_log(QUENZ_WARN, "", "", 0, "buffered %d", i);
  quenz_set_file(nullptr);
  EXPECT_EQ(quenz_get_file(), nullptr);
  // Message 2 is the last of the burst and so depends on the close. Message 0 would prove nothing,
  // having gone out already.
  EXPECT_NE(read_file(path).find("buffered 2\n"), std::string::npos);
}

TEST_F(Settings, ThePathIsBorrowedNotCopied) {
  std::string first = temp_path("borrowed.log");
  char path[256];
  snprintf(path, sizeof path, "%s", first.c_str());
  quenz_set_file(path);
  // Cutting four characters removes ".log" in the buffer that the library still points to, so the
  // getter's text changes while its pointer stays the same.
  path[strlen(path) - 4] = '\0';  // the caller changes its text: the open stream is unaffected
  EXPECT_EQ(quenz_get_file(), path);
  EXPECT_STREQ(quenz_get_file(), first.substr(0, first.size() - 4).c_str());
  quenz_log(QUENZ_WARN, "", "", 0, "into the first file");
  quenz_set_file(nullptr);
  EXPECT_NE(read_file(first).find("into the first file"), std::string::npos);
}

// Two threads switch the log file at the same moment, again and again: afterwards the path
// read back always names the file that the next message goes to.
TEST_F(Settings, ConcurrentSwitchesLeaveThePathAndTheOpenFileAgreeing) {
  const std::string a = temp_path("a.log"), b = temp_path("b.log");
  // The two counters form a handshake: `round` releases both switchers, and `done` grows by two
  // per round. In round 3 the main thread waits for 6, after which both switchers spin until round
  // 4, so no switch can fall between reading the path and checking the files.
  std::atomic<int> round{0}, done{0};
  const auto switcher = [&](const char* path) {  // borrowed: it must outlive the thread
    for (int r = 1; r <= 500; ++r) {
      while (round.load() < r) std::this_thread::yield();
      quenz_set_file(path);
      done.fetch_add(1);
    }
  };
  std::thread first(switcher, a.c_str()), second(switcher, b.c_str());
  quenz_test::StdoutCapture quiet;  // the ERRORs, not the test's report
  int disagreements = 0;
  for (int r = 1; r <= 500; ++r) {
    round.store(r);
    while (done.load() < 2 * r) std::this_thread::yield();
    const std::string named = quenz_get_file();
    const std::string other = named == a ? b : a;
    // The line feed can directly follow the number because the file receives the message without
    // colour codes.
    const std::string marker = "round " + std::to_string(r) + "\n";
    quenz_log(QUENZ_ERROR, "", "", 0, "round %d", r);  // an ERROR is in its file at once
    // A round counts once, whether its message is missing from the named file or has landed in the
    // other one.
    disagreements += read_file(named).find(marker) == std::string::npos ||
                     read_file(other).find(marker) != std::string::npos;
  }
  first.join();
  second.join();
  quiet.finish();
  EXPECT_EQ(disagreements, 0);
}

}  // namespace
