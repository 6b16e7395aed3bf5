// Message building, as a host sees it: a format split into lines, each with the header and the
// line colour; conversions expanded across lines; colour stripping; both sinks; what a format
// from data, a failing conversion or hostile input gives.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <wchar.h>

#include <algorithm>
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

using Render = quenz_test::Fresh;

size_t count_lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

void vlog(quenz_level_t level, const char* tag, const char* file, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  quenz_vlog(level, tag, file, 0, fmt, args);
  va_end(args);
}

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

// A format that comes from data may hold a '%' that starts no conversion: before a line feed,
// at the end, before an ESC. The C library prints such a '%' as it stands; the line structure
// stays what the format says.
TEST_F(Render, APercentThatStartsNoConversionPrintsAsItStands) {
  quenz_set_color(0);
  const struct {
    const char* fmt;
    std::string expected;
  } cases[] = {
      {"100%\n", H + "100%\n"},
      {"100%", H + "100%\n"},
      {"%", H + "%\n"},
      {"a%\nb", H + "a%\n" + H + "b\n"},
      {"a%-5\nb", H + "a%-5\n" + H + "b\n"},
      {"a%\r\nb", H + "a%\r" + H + "b\n"},
      // A colour code right after a '%' ends it as the C library reads it: the code goes, the
      // '%' prints as itself.
      {"x%\033[1mdone", H + "x%done\n"},
      {"x%-5\033[1mdone", H + "x%-5done\n"},
  };
  for (const auto& c : cases) {
    StdoutCapture capture;
    quenz_log(QUENZ_INFO, "", "", 0, c.fmt);
    EXPECT_EQ(normalize_time(capture.finish()), c.expected) << testing::PrintToString(c.fmt);
  }
  // Formats from data, which the compiler does not see.
  const char* trailing = "a%";
  const char* before_line_feed = "n=%d%\n";
  StdoutCapture capture;
  quenz_set_color(1);
  quenz_log(QUENZ_WARN, "", "", 0, trailing);
  quenz_log(QUENZ_INFO, "", "", 0, before_line_feed, 5);
  EXPECT_EQ(visible(normalize_time(capture.finish())),
            "[WARN ][  T.TT] " + std::string(39, ' ') + "a%\n" + H + "n=5%\n");
}

// With colour off, the format's colour codes are removed. One right after a '%' must not then
// join the '%' to what follows it and make a conversion the caller passed no argument for: "%n"
// writes through whatever lies where its argument would be. The '%' prints as itself instead,
// on every line, as it does in the coloured form.
TEST_F(Render, RemovingColourCodesMakesNoConversion) {
  quenz_set_color(0);
  const std::string path = temp_path("join.log");
  quenz_set_file(path.c_str());
  const char* from_data = "line one\nnext %\033[0mn and %\033[1;31md%\033[0ms";
  // "%qq" is the C library's conversion 'q' after the modifier 'q' (printed "%q"): the '%'
  // before the colour code starts a conversion of its own, and must not become "% s".
  const char* after_a_letter_modifier = "%qq%\033[0m s";
  // "%0$" is no argument number: the flag '0' and the letter '$'.
  const char* after_argument_zero = "%0$%\033[0ms";
  StdoutCapture capture;
  quenz_log(QUENZ_INFO, "", "", 0, from_data);
  quenz_log(QUENZ_INFO, "", "", 0, after_a_letter_modifier);
  quenz_log(QUENZ_INFO, "", "", 0, after_argument_zero);
  const std::string out = capture.finish();
  quenz_set_file(nullptr);
  const std::string expected =
      H + "line one\n" + H + "next %n and %d%s\n" + H + "%q% s\n" + H + "%0$%s\n";
  EXPECT_EQ(normalize_time(out), expected);
  EXPECT_EQ(normalize_time(read_file(path)), expected);
}

// A conversion the C library cannot expand (a wide character with no multibyte form in the C
// locale) ends the message there: what came before it is written, and the line is ended.
TEST_F(Render, AFailedConversionWritesWhatCameBeforeAndEndsTheLine) {
  quenz_set_color(0);
  const wchar_t* no_multibyte_form = L"\xe9t\xe9";
  StdoutCapture capture;
  quenz_log(QUENZ_INFO, "", "", 0, "x=%d %ls\n", 5, no_multibyte_form);
  quenz_log(QUENZ_INFO, "", "", 0, "first\nx=%d %ls tail\nthird", 6, no_multibyte_form);
  quenz_log(QUENZ_INFO, "", "", 0, "%1$d %2$ls", 7, no_multibyte_form);  // the C library's route
  quenz_log(QUENZ_INFO, "", "", 0, "after");
  EXPECT_EQ(normalize_time(capture.finish()),
            H + "x=5 \n" + H + "first\n" + H + "x=6 \n" + H + "7 \n" + H + "after\n");
}

TEST_F(Render, NullPointersHaveFixedOutcomes) {
  quenz_set_color(0);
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
  quenz_set_color_str(nullptr);
  EXPECT_EQ(quenz_is_color(), 1);
  quenz_set_file(nullptr);
  EXPECT_EQ(quenz_get_file(), nullptr);
  EXPECT_EXIT(quenz_throw(nullptr, nullptr, 0, nullptr), testing::KilledBySignal(SIGABRT), "");
}

TEST_F(Render, ExtremeLevels) {
  quenz_set_color(0);
  StdoutCapture capture;
  quenz_log(static_cast<quenz_level_t>(INT_MIN), "", "", 0, "lowest");   // active, no level text
  quenz_log(static_cast<quenz_level_t>(INT_MAX), "", "", 0, "highest");  // inactive
  quenz_set_level(static_cast<quenz_level_t>(INT_MAX));
  quenz_log(static_cast<quenz_level_t>(INT_MAX), "", "", INT_MIN, "now active");
  const std::string out = normalize_time(capture.finish());
  EXPECT_EQ(out, "[][  T.TT] " + std::string(39, ' ') + "lowest\n[][  T.TT]  (-2147483648)" +
                     std::string(25, ' ') + "now active\n");
}

TEST_F(Render, HugeTagPathAndFormats) {
  quenz_set_color(0);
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
  EXPECT_NE(out.find("[" + std::string(17, 'x') + "...] ..." + std::string(10, 'x') + " (1)cut\n"),
            std::string::npos);
  EXPECT_NE(out.find(std::string(39, ' ') + mib + "\n"), std::string::npos);
  EXPECT_EQ(count_lines(out), 1u + 1u + 100000u);
  // The log file holds the same bytes, the messages longer than its buffer included.
  EXPECT_EQ(file, out);
}

}  // namespace
