// White-box checks of the library's hand-written hot-path pieces against the slow, obvious
// implementations they replace. The library's source unit is compiled into this test.
#include <gtest/gtest.h>

#include <climits>
#include <iomanip>
#include <random>
#include <regex>
#include <sstream>
#include <string>

#include "../src/quenz/quenz.cpp"

namespace {

std::string scan(const std::string& text) {
  std::string out(text.size(), '\0');
  out.resize(remove_color(text.data(), text.size(), &out[0]));
  return out;
}

TEST(RemoveColor, MatchesTheRegularExpressionOnGeneratedTexts) {
  const std::regex pattern("\033[[0-9;]+m", std::regex::ECMAScript);
  const char alphabet[] = {'\033', '\033', '[', '[', '0', '1', '9', ';', 'm', 'm', 'K', '%', 'a'};
  std::mt19937 random(12345);
  for (int i = 0; i < 30000; ++i) {
    std::string text(random() % 40, ' ');
    for (char& c : text) c = alphabet[random() % sizeof alphabet];
    ASSERT_EQ(scan(text), std::regex_replace(text, pattern, "")) << testing::PrintToString(text);
  }
  for (const std::string text : {"\033[m", "\03312m", "\033[2K", "\033m", "\033[1;31m\033[0m",
                                 "\033\033[0mm", "\033[1", "\033", "", "plain"}) {
    EXPECT_EQ(scan(text), std::regex_replace(text, pattern, "")) << testing::PrintToString(text);
  }
}

std::string elapsed(uint64_t now, uint64_t start) {
  Elapsed out;
  format_elapsed(out, now, start);
  return std::string(out.begin, out.length);
}

// The time field as a default-state string stream writes the single-precision seconds.
std::string stream_elapsed(uint64_t ms) {
  std::ostringstream stream;
  stream << std::fixed << std::setprecision(2) << std::setw(6)
         << static_cast<double>(static_cast<float>(ms) / 1000.0f);
  return stream.str();
}

TEST(Elapsed, GoesThroughSinglePrecisionLikeAStringStream) {
  EXPECT_EQ(elapsed(1005, 1000), "  0.00");
  EXPECT_EQ(elapsed(45, 0), "  0.05");
  EXPECT_EQ(elapsed(1234, 0), "  1.23");
  EXPECT_EQ(elapsed(999995, 0), "999.99");
  EXPECT_EQ(elapsed(999996, 0), "1000.00");
  EXPECT_EQ(elapsed(UINT64_MAX, 0), stream_elapsed(UINT64_MAX));
  for (uint64_t ms = 0; ms < 2000000; ms += 7) ASSERT_EQ(elapsed(ms, 0), stream_elapsed(ms)) << ms;
  std::mt19937_64 random(7);
  for (int i = 0; i < 200000; ++i) {
    const uint64_t ms = random() >> (random() % 64);
    ASSERT_EQ(elapsed(ms, 0), stream_elapsed(ms)) << ms;
  }
}

TEST(Elapsed, StartInTheFutureIsASmallNegativeTime) {
  EXPECT_EQ(elapsed(1000, 1003), " -0.00");
  EXPECT_EQ(elapsed(1000, 2234), " -1.23");
  EXPECT_EQ(elapsed(0, 1000000000), "-1000000.00");
}

// The plain header written side by side with the coloured one equals the coloured one with
// its colour sequences removed, for tags and paths full of escape bytes and '%'.
TEST(Header, PlainFormIsTheColouredFormStripped) {
  const char alphabet[] = {'\033', '[', '1', ';', 'm', '%', '/', '.', 'a'};
  std::mt19937 random(99);
  for (int i = 0; i < 20000; ++i) {
    std::string tag(random() % 25, ' '), path(random() % 50, ' ');
    for (char& c : tag) c = alphabet[random() % sizeof alphabet];
    for (char& c : path) c = alphabet[random() % sizeof alphabet];
    const int line = static_cast<int>(static_cast<int64_t>(random() % 3) *
                                      static_cast<int32_t>(random()) % INT32_MAX);
    HeaderLayout layout;
    quenz_format(static_cast<int32_t>(random() % 7), {tag.data(), tag.size()},
                 {path.data(), path.size()}, line, layout);
    char colored[kHeaderRoom], plain[kHeaderRoom];
    const std::string colored_text(colored, render_header<true>(layout, colored, true));
    ASSERT_EQ(std::string(plain, render_header<false>(layout, plain, true)), scan(colored_text))
        << testing::PrintToString(tag) << " " << testing::PrintToString(path);
  }
}

// What vsnprintf makes of a format and its arguments.
std::string printf_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text(100000, '\0');
  text.resize(static_cast<size_t>(vsnprintf(&text[0], text.size(), format, args)));
  va_end(args);
  return text;
}

// The hand-written conversions give what the C library gives, also at the limits.
std::string plain_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const FormatShape shape = shape_of(format);
  EXPECT_TRUE(shape.single_line && shape.plain_conversions) << format;
  TextBuffer out;
  append_plain(format, shape.length, &args, out);
  va_end(args);
  return std::string(out.data(), out.size());
}

#define EXPECT_AS_PRINTF(...) EXPECT_EQ(plain_text(__VA_ARGS__), printf_text(__VA_ARGS__))

TEST(PlainConversions, WriteWhatPrintfWrites) {
  EXPECT_AS_PRINTF("value %d", 42);
  EXPECT_AS_PRINTF("%d %i %d", INT_MIN, INT_MAX, 0);
  EXPECT_AS_PRINTF("%u %x %u", 0u, UINT_MAX, UINT_MAX);
  EXPECT_AS_PRINTF("%ld %li %lu %lx", LONG_MIN, LONG_MAX, ULONG_MAX, ULONG_MAX);
  EXPECT_AS_PRINTF("%lld|%llu|%llx", LLONG_MIN, ULLONG_MAX, 0xdeadbeefULL);
  EXPECT_AS_PRINTF("%zu %zd %zx", SIZE_MAX, static_cast<ssize_t>(-5), static_cast<size_t>(255));
  EXPECT_AS_PRINTF("%s and %s", "text", static_cast<const char*>(nullptr));
  EXPECT_AS_PRINTF("%c%c%c", 'a', 0x1ff, '%');
  EXPECT_AS_PRINTF("100%% of %d%%", 3);
  EXPECT_AS_PRINTF("no conversion at all");
  EXPECT_AS_PRINTF("%s", std::string(70000, 'x').c_str());
}

TEST(PlainConversions, OtherFormatsTakeTheFullPath) {
  const struct {
    const char* format;
    bool single_line, plain;
  } cases[] = {
      {"%d\n", true, true},       {"a\nb", false, false},       {"a\r", false, false},
      {"a\r\n", false, false},    {"\n", false, false},         {"", false, false},
      {"\033[1mx", false, false}, {"%n", false, false},         {"%5d", true, false},
      {"%-d", true, false},       {"%.3s", true, false},        {"%f", true, false},
      {"%hd", true, false},       {"%p", true, false},          {"%1$d", true, false},
      {"%lc", true, false},       {"%ls", true, false},         {"%lld", true, true},
      {"%zu %x", true, true},     {"trailing %", false, false},
  };
  for (const auto& c : cases) {
    const FormatShape shape = shape_of(c.format);
    EXPECT_EQ(shape.single_line, c.single_line) << testing::PrintToString(c.format);
    if (shape.single_line) {
      EXPECT_EQ(shape.plain_conversions, c.plain) << c.format;
    }
  }
}

// Idle and burst, with the clock given: the first message and any after a pause of 100 ms go
// out at once; in a burst, what has been held for 100 ms goes out with the next message.
TEST(SinkTimes, WriteOutWhenIdleOrHeldTooLong) {
  SinkTimes times;
  const struct {
    uint64_t now;
    bool forced, written_out;
  } steps[] = {
      {10000, false, true},   // idle since start
      {10001, false, false},  // a burst begins: held
      {10050, false, false},  //
      {10100, false, false},  // held for 99 ms
      {10101, false, true},   // held for 100 ms
      {10150, false, false},  //
      {10160, true, true},    // forced (an ERROR)
      {10170, false, false},  //
      {10270, false, true},   // idle for 100 ms
      {5000, false, true},    // the clock was set back
      {5001, false, false},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(times.write_out_due(step.now, step.forced), step.written_out) << step.now;
  }
}

// A single-line message made by the fast path has the bytes of the decorated format expanded.
TEST(SingleLine, EqualsTheDecoratedFormatExpanded) {
  const char* const formats[] = {"value %d", "value %d\n", "%5d|%-8s|%.2f", "%%", "a b c", "%d%s"};
  for (const bool colored : {true, false}) {
    for (const int level : {0, 1, 2, 3, 4, 5, 6}) {
      for (const char* format : formats) {
        HeaderLayout layout;
        const char tag[] = "t%g", path[] = "dir/50%.c";
        quenz_format(level, {tag, strlen(tag)}, {path, strlen(path)}, 7, layout);
        const char* open = line_color(level);
        TextBuffer decorated, line, fast;
        if (colored) {
          assemble<true>(format, open, layout, decorated);
        } else {
          assemble<false>(format, open, layout, decorated);
        }
        const std::string full = printf_text(decorated.c_str(), 12, "ab", 3.14159);
        const FormatShape shape = shape_of(format);
        ASSERT_TRUE(shape.single_line);
        line.reserve(64);
        line.set_size(static_cast<size_t>(snprintf(
            line.data(), 64, std::string(format, shape.length).c_str(), 12, "ab", 3.14159)));
        make_single_line(layout, open, line, colored, fast);
        EXPECT_EQ(std::string(fast.data(), fast.size()), full) << format << " " << level;
      }
    }
  }
}

// Plain conversions across lines: each line's conversions take the next arguments, and the
// result is the decorated format expanded by the C library.
std::string plain_lines(const HeaderLayout& layout, const char* open, bool colored,
                        const char* format, ...) {
  va_list args;
  va_start(args, format);
  TextBuffer out;
  make_plain_lines(layout, open, format, args, colored, out);
  va_end(args);
  return std::string(out.data(), out.size());
}

TEST(PlainLines, EqualTheDecoratedFormatExpanded) {
  const char* const formats[] = {"a %d\nb %s\nc %lld", "%d\n\n%s\n", "x\r\n%d\ry", "\n", "%%\n%x"};
  for (const bool colored : {true, false}) {
    for (const int level : {1, 2, 3, 4}) {
      for (const char* format : formats) {
        HeaderLayout layout;
        const char tag[] = "t%g", path[] = "dir/50%.c";
        quenz_format(level, {tag, strlen(tag)}, {path, strlen(path)}, 7, layout);
        const char* open = line_color(level);
        ASSERT_TRUE(shape_of(format).simple && shape_of(format).plain_conversions) << format;
        TextBuffer decorated;
        if (colored) {
          assemble<true>(format, open, layout, decorated);
        } else {
          assemble<false>(format, open, layout, decorated);
        }
        EXPECT_EQ(plain_lines(layout, open, colored, format, 12, "ab", -3LL),
                  printf_text(decorated.c_str(), 12, "ab", -3LL))
            << testing::PrintToString(format) << " " << level;
      }
    }
  }
}

// QUENZ_STDOUT_RANKS: the lists that parse, and those treated as absent.
TEST(StdoutRanks, ParseAsAWholeOrNotAtAll) {
  const struct {
    const char* text;
    bool parses;
    std::vector<int64_t> listed;  // of the ranks 0..13
  } cases[] = {
      {"0", true, {0}},
      {"0,3", true, {0, 3}},
      {"0-7,12", true, {0, 1, 2, 3, 4, 5, 6, 7, 12}},
      {" 1 , 2 - 3 ", true, {1, 2, 3}},
      {"2-4,3-5", true, {2, 3, 4, 5}},
      {"5-5", true, {5}},
      {"4294967295", true, {}},
      {"", false, {}},
      {" ", false, {}},
      {"-1", false, {}},
      {"+1", false, {}},
      {"3-1", false, {}},
      {"1,", false, {}},
      {",1", false, {}},
      {"1,,2", false, {}},
      {"1-", false, {}},
      {"4294967296", false, {}},
      {"99999999999999999999", false, {}},
      {"0x1", false, {}},
      {"1;2", false, {}},
      {"all", false, {}},
  };
  for (const auto& c : cases) {
    for (int64_t rank = 0; rank < 14; ++rank) {
      bool listed = true;
      EXPECT_EQ(rank_in_list(c.text, rank, listed), c.parses) << c.text;
      const bool expected =
          !c.parses || std::find(c.listed.begin(), c.listed.end(), rank) != c.listed.end();
      EXPECT_EQ(listed, expected) << testing::PrintToString(c.text) << " rank " << rank;
    }
  }
}

// Slurm's compressed task lists: each node's entry, and 1 where the list does not tell.
TEST(SlurmTaskList, EachNodesEntry) {
  const struct {
    const char* list;
    std::vector<int32_t> nodes;  // the entries of nodes 0, 1, ... and one beyond
  } cases[] = {
      {"4", {4, 1}},
      {"2(x3),1", {2, 2, 2, 1, 1}},
      {"3,1(x2),4", {3, 1, 1, 4, 1}},
      {"1(x1)", {1, 1}},
      {"", {1}},
      {"2(x", {1, 1}},
      {"2(x3", {1, 1}},
      {"2(3)", {1}},
      {"a", {1}},
      {"2,", {1, 1}},
      {"-2", {1}},
      {"4294967296", {1}},
  };
  for (const auto& c : cases) {
    for (size_t node = 0; node < c.nodes.size(); ++node) {
      EXPECT_EQ(tasks_on_node(c.list, static_cast<int64_t>(node)), c.nodes[node])
          << c.list << " node " << node;
    }
  }
  EXPECT_EQ(tasks_on_node("2(x3),1", -1), 1);
}

}  // namespace
