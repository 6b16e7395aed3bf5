// Splitting a format into lines, line colours, colour stripping and the two sinks.
#include <gtest/gtest.h>

#include <string>

#include "capture.h"

namespace {

using quenz_test::normalize_time;
using quenz_test::read_file;
using quenz_test::StdoutCapture;
using quenz_test::temp_path;
using quenz_test::visible;

// The plain header of an INFO message with no tag, file or line.
const std::string H = "[INFO ][  T.TT] " + std::string(39, ' ');

class Render : public testing::Test {
 protected:
  void SetUp() override { quenz_test::reset_settings(); }
  void TearDown() override { quenz_test::reset_settings(); }
};

TEST_F(Render, InactiveNullAndEmptyFormatsWriteNothing) {
  StdoutCapture capture;
  quenz_log(QUENZ_DEBUG, "t", "f.c", 1, "debug under WARN");
  quenz_log(QUENZ_TRACE, "t", "f.c", 1, "trace under WARN");
  for (int level = -1; level <= 6; ++level) {
    quenz_log(static_cast<quenz_level_t>(level), "t", "f.c", 1, nullptr);
  }
  quenz_log(QUENZ_ERROR, "t", "f.c", 1, "%s", "");  // the line is empty only after expansion
  const char* empty = "";
  quenz_log(QUENZ_ERROR, "t", "f.c", 1, empty);
  quenz_log(QUENZ_WARN, "t", "f.c", 1, "warn");
  const std::string out = visible(capture.finish());
  // One line for the "%s" message (it has one line in its format), one for "warn".
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_EQ(out.find("debug"), std::string::npos);
  EXPECT_NE(out.find("warn\n"), std::string::npos);
}

TEST_F(Render, EveryLineOfTheFormatGetsTheHeader) {
  quenz_set_color(0);
  const struct {
    const char* fmt;
    std::string expected;
  } cases[] = {
      {"a", H + "a\n"},
      {"a\n", H + "a\n"},  // a final line feed opens no extra line
      {"\n", H + "\n"},
      {"\na", H + "\n" + H + "a\n"},
      {"a\n\nb", H + "a\n" + H + "\n" + H + "b\n"},
      {"a\r", H + "a\r"},  // a carriage return at the end suppresses the line feed
      {"a\r\nb", H + "a\r" + H + "b\n"},
      {"a\rb\tc\xff", H + "a\rb\tc\xff\n"},  // other bytes pass unchanged
      {"\r\n\r\n", H + "\r" + H + "\r"},
  };
  for (const auto& c : cases) {
    StdoutCapture capture;
    quenz_log(QUENZ_INFO, "", "", 0, c.fmt);
    EXPECT_EQ(normalize_time(capture.finish()), c.expected) << testing::PrintToString(c.fmt);
  }
}

TEST_F(Render, LineColoursByLevel) {
  quenz_set_level(static_cast<quenz_level_t>(99));
  const struct {
    int level;
    std::string open, close;
  } cases[] = {
      {1, "\033[1;31m", "\033[0m"},
      {3, "\033[1;33m", "\033[0m"},
      {4, "\033[0;36m", "\033[0m"},
      {2, "", ""},
      {5, "", ""},
      {0, "", ""},
      {7, "", ""},
  };
  for (const auto& c : cases) {
    StdoutCapture capture;
    quenz_log(static_cast<quenz_level_t>(c.level), "", "", 0, "one\n\ntwo");
    const std::string out = capture.finish();
    // Each line is the same header, the opening code, the text, the closing code, a line feed.
    const std::string header = out.substr(0, out.find(std::string(39, ' ')) + 39);
    EXPECT_EQ(out, header + c.open + "one" + c.close + "\n" + header + c.open + c.close + "\n" +
                       header + c.open + "two" + c.close + "\n")
        << c.level;
  }
}

TEST_F(Render, ArgumentsRunAcrossLinesAndAreNeitherSplitNorStripped) {
  quenz_set_color(0);
  StdoutCapture capture;
  quenz_log(QUENZ_INFO, "", "", 0, "a=%d\nb=%d", 1, 2);
  quenz_log(QUENZ_INFO, "", "", 0, "[%s]", "x\ny\033[1;31mz");
  EXPECT_EQ(normalize_time(capture.finish()),
            H + "a=1\n" + H + "b=2\n" + H + "[x\ny\033[1;31mz]\n");
}

TEST_F(Render, VlogTakesTheCallersList) {
  struct Wrapper {
    static void log(const char* fmt, ...) {
      va_list args;
      va_start(args, fmt);
      quenz_vlog(QUENZ_INFO, "", "", 0, fmt, args);
      va_end(args);
    }
  };
  quenz_set_color(0);
  StdoutCapture capture;
  Wrapper::log("%s=%d\n%c", "n", 42, 'z');
  EXPECT_EQ(normalize_time(capture.finish()), H + "n=42\n" + H + "z\n");
}

TEST_F(Render, ColourStrippingActsOnTheFormatOnly) {
  quenz_set_color(0);
  StdoutCapture capture;
  // Removed: ESC [ m, ESC digits m, ESC [1;31m. Kept: ESC [2K and the argument's codes.
  quenz_log(QUENZ_ERROR, "", "", 0, "a\033[mb\03312mc\033[1;31md\033[2Ke %s", "\033[1m!");
  const std::string out = capture.finish();
  EXPECT_EQ(normalize_time(out),
            "[ERROR][  T.TT] " + std::string(39, ' ') + "abcd\033[2Ke \033[1m!\n");
}

TEST_F(Render, CodesInTheFormatReachAColouredStdoutUnchanged) {
  StdoutCapture capture;
  quenz_log(QUENZ_INFO, "", "", 0, "\033[7mreverse\033[0m");
  EXPECT_NE(capture.finish().find("\033[7mreverse\033[0m\n"), std::string::npos);
}

TEST_F(Render, LogFileGetsStdoutLessColourCodes) {
  const std::string path = temp_path("sinks.log");
  quenz_set_file(path.c_str());
  StdoutCapture capture;
  quenz_log(QUENZ_WARN, "tag%", "src/x.cpp", 9, "n=%d s=%s\n\033[4mu\033[0m %s", 5, "a\033[1mb",
            "end");
  const std::string out = capture.finish();
  quenz_set_file(nullptr);
  const std::string file = read_file(path);
  ASSERT_FALSE(file.empty());
  // The argument's code stays in both sinks; every code of the format and the header is gone.
  std::string expected = out;
  expected.replace(expected.find("a\033[1mb"), 6, "a\001b");
  expected = visible(expected);
  expected.replace(expected.find("a\001b"), 3, "a\033[1mb");
  EXPECT_EQ(file, expected);
  EXPECT_NE(file.find("n=5 s=a\033[1mb\n"), std::string::npos) << file;
  EXPECT_NE(file.find("u end\n"), std::string::npos) << file;
  EXPECT_EQ(std::count(file.begin(), file.end(), '\033'), 1) << file;
  EXPECT_NE(out.find("\033[1;33mn=5 s=a\033[1mb\033[0m\n"), std::string::npos) << out;
}

TEST_F(Render, ColourOffWritesTheSameTextToBothSinks) {
  const std::string path = temp_path("plain.log");
  quenz_set_file(path.c_str());
  quenz_set_color(0);
  StdoutCapture capture;
  quenz_log(QUENZ_DEBUG, "", "", 0, "hidden");
  quenz_log(QUENZ_ERROR, "t", "a/b.c", 3, "x=%d\ny=%s", 1, "\033[0m");
  const std::string out = capture.finish();
  quenz_set_file(nullptr);
  EXPECT_EQ(read_file(path), out);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\033'), 1) << out;
}

TEST_F(Render, LongMessagesAreWrittenWhole) {
  quenz_set_color(0);
  std::string fmt = "line %d of many\nline %d of many\nline %d of many\n";
  for (int i = 0; i < 1997; ++i) fmt += "more\n";
  std::string big(100000, 'z');
  StdoutCapture capture;
  quenz_log(QUENZ_INFO, big.c_str(), big.c_str(), 0, "%s", big.c_str());
  quenz_log(QUENZ_INFO, "", "", 0, fmt.c_str(), 1, 2, 3);
  const std::string out = normalize_time(capture.finish());
  EXPECT_NE(out.find("[" + std::string(17, 'z') + "...] ..." + std::string(14, 'z') + big + "\n"),
            std::string::npos);
  EXPECT_NE(out.find(H + "line 3 of many\n"), std::string::npos);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2001);
}

}  // namespace
