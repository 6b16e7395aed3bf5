// The convenience macros: call site captured, arguments untouched when the level is inactive.
#include <gtest/gtest.h>

#include <string>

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
