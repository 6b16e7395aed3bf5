// The convenience macros: call site captured, arguments untouched when the level is inactive;
// every N, first N and every T, one count per call site.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"

namespace {

class Macros : public quenz_test::Fresh {
 protected:
  void SetUp() override {
    Fresh::SetUp();
    quenz_set_color(0);
  }
};

TEST_F(Macros, InactiveLevelEvaluatesNoArgument) {
  int evaluated = 0;
  quenz_test::StdoutCapture capture;
  QUENZ_LOG_DEBUG("t", "%d", ++evaluated);
  QUENZ_LOG_TRACE("t", "%d", ++evaluated);
  EXPECT_EQ(evaluated, 0);
  quenz_set_level(QUENZ_TRACE);
  QUENZ_LOG_DEBUG("t", "%d", ++evaluated);
  EXPECT_EQ(evaluated, 1);
  EXPECT_NE(capture.finish().find("1\n"), std::string::npos);
}

TEST_F(Macros, CaptureFileAndLineForEveryLevel) {
  quenz_set_level(QUENZ_TRACE);
  int level_evaluations = 0;
  quenz_test::StdoutCapture capture;
  const int first = __LINE__ + 1;
  QUENZ_LOG_ERROR("e", "error");
  QUENZ_LOG_INFO("i", "info");
  QUENZ_LOG_WARN("w", "warn %s", "!");
  QUENZ_LOG_DEBUG("d", "debug");
  QUENZ_LOG_TRACE("t", "trace");
  QUENZ_LOG((++level_evaluations, QUENZ_INFO), "l", "generic");
  const std::string out = quenz_test::normalize_time(capture.finish());
  EXPECT_EQ(level_evaluations, 1);
  const char* expected[][3] = {{"ERROR", "e", "error"},  {"INFO ", "i", "info"},
                               {"WARN ", "w", "warn !"}, {"DEBUG", "d", "debug"},
                               {"TRACE", "t", "trace"},  {"INFO ", "l", "generic"}};
  size_t at = 0;
  for (int i = 0; i < 6; ++i) {
    const std::string line = "[" + std::string(expected[i][0]) + "][  T.TT][" + expected[i][1] +
                             "] macros_test (" + std::to_string(first + i) + ")";
    at = out.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << out;
    EXPECT_NE(out.find(expected[i][2], at), std::string::npos);
  }
}

constexpr int kFatalLine = __LINE__ + 1;
[[noreturn]] void fatal_here() { QUENZ_FATAL("f", "fatal %d", 7); }

// One call site each, shared by every thread that calls it.
void every_7th(int* evaluated) {
  QUENZ_LOG_EVERY_N(QUENZ_WARN, 7, "n", "every 7th %d", ++*evaluated);
}
void first_5(int* evaluated) { QUENZ_LOG_FIRST_N(QUENZ_WARN, 5, "f", "first 5 %d", ++*evaluated); }

// Each of 8 threads calls `site` `calls` times; returns the lines written and the evaluations.
std::pair<size_t, int> call_from_threads(void (*site)(int*), int calls) {
  std::atomic<int> evaluated{0};
  quenz_test::StdoutCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      int mine = 0;
      for (int i = 0; i < calls; ++i) site(&mine);
      evaluated += mine;
    });
  }
  for (auto& thread : threads) thread.join();
  return {quenz_test::count_of(capture.finish(), "\n"), evaluated.load()};
}

TEST_F(Macros, EveryNAndFirstNCountEachCallSiteAcrossThreads) {
  // 8 x 1000 calls: exactly ceil(8000 / 7) lines, and the arguments of those only.
  const auto every = call_from_threads(every_7th, 1000);
  EXPECT_EQ(every.first, 1143u);
  EXPECT_EQ(every.second, 1143);
  const auto first = call_from_threads(first_5, 1000);
  EXPECT_EQ(first.first, 5u);
  EXPECT_EQ(first.second, 5);
  // The same sites again: their counts went on, they did not restart.
  EXPECT_EQ(call_from_threads(first_5, 10).first, 0u);
}

TEST_F(Macros, EveryNCountsOnlyActiveCallsAndTakesAnyN) {
  int evaluated = 0;
  quenz_test::StdoutCapture capture;
  for (int i = 0; i < 20; ++i) QUENZ_LOG_EVERY_N(QUENZ_DEBUG, 2, "n", "%d", ++evaluated);
  EXPECT_EQ(evaluated, 0);  // inactive: not counted, not evaluated
  for (int i = 0; i < 10; ++i) QUENZ_LOG_EVERY_N(QUENZ_WARN, 4, "n", "four:%d", i);
  for (int i = 0; i < 3; ++i) QUENZ_LOG_EVERY_N(QUENZ_WARN, 0, "n", "zero:%d", i);
  for (int i = 0; i < 3; ++i) QUENZ_LOG_EVERY_N(QUENZ_WARN, -5, "n", "negative:%d", i);
  for (int i = 0; i < 3; ++i) QUENZ_LOG_FIRST_N(QUENZ_WARN, 0, "f", "none:%d", i);
  const std::string out = capture.finish();
  for (const char* expected : {"four:0\n", "four:4\n", "four:8\n", "zero:2\n", "negative:2\n"}) {
    EXPECT_NE(out.find(expected), std::string::npos) << expected;
  }
  EXPECT_EQ(quenz_test::count_of(out, "four:"), 3u);
  EXPECT_EQ(quenz_test::count_of(out, "zero:"), 3u);
  EXPECT_EQ(quenz_test::count_of(out, "none:"), 0u);
}

TEST_F(Macros, EveryTLogsTheFirstCallThenOncePerInterval) {
  int evaluated = 0;
  quenz_test::StdoutCapture capture;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 100; ++i) QUENZ_LOG_EVERY_T(QUENZ_WARN, 0.5, "t", "round %d", ++evaluated);
    usleep(550 * 1000);  // longer than the interval: the next round's first call logs
  }
  const std::string out = capture.finish();
  EXPECT_EQ(quenz_test::count_of(out, "round "), 3u) << out;
  EXPECT_EQ(evaluated, 3);

  // The clock itself: one winner among threads that call at once, none before the interval.
  long long last = 0;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) winners += quenz_interval_elapsed(&last, 3600.0);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(quenz_interval_elapsed(&last, 3600.0), 0);
  EXPECT_EQ(quenz_interval_elapsed(&last, 0.0), 1);  // no interval: every call
  EXPECT_EQ(quenz_interval_elapsed(&last, -1.0), 1);
}

TEST_F(Macros, FatalMacroAbortsWithTheCallSite) {
  // The message goes to standard output; the death test reads standard error.
  const std::string site =
      "\\[f\\] macros_test \\(" + std::to_string(kFatalLine) + "\\) +fatal 7\n";
  EXPECT_EXIT(
      {
        dup2(2, 1);
        fatal_here();
      },
      testing::KilledBySignal(SIGABRT), site + ".*Assertion `false' failed");
}

}  // namespace
