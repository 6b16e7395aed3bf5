// The header stage's hand-written pieces against the slow, obvious implementations they
// replace: colour stripping against the regular expression, the elapsed time against a string
// stream, the plain header against the coloured one stripped.
#include <gtest/gtest.h>

#include <climits>
#include <iomanip>
#include <random>
#include <regex>
#include <sstream>
#include <string>

#include "quenz/internal.h"

namespace {

using quenz::Elapsed;
using quenz::format_elapsed;
using quenz::HeaderLayout;
using quenz::kHeaderRoom;
using quenz::quenz_format;
using quenz::remove_color;
using quenz::render_header;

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
// its colour sequences removed, for tags and paths full of escape bytes and '%', as a format and
// as text.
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
    for (const bool as_format : {true, false}) {
      char colored[kHeaderRoom], plain[kHeaderRoom];
      const std::string colored_text(colored, render_header(layout, true, as_format, colored));
      ASSERT_EQ(std::string(plain, render_header(layout, false, as_format, plain)),
                scan(colored_text))
          << testing::PrintToString(tag) << " " << testing::PrintToString(path);
    }
  }
}

// A thread's cached header against one settled afresh, over calls that reuse one buffer for
// the tag and the path with new contents, and change the level, the line, the rank, the size
// and the job's start (so the elapsed field changes width) between them.
TEST(Header, CachedHeaderIsTheOneSettledAfresh) {
  const char* const tags[] = {"net", "io", "a-rather-long-subsystem-tag", "", "n%t", "\033[1mx"};
  const std::string deep = std::string(300, 'd') + "/deep.c";  // longer than the cache keeps
  const char* const paths[] = {"src/net/socket.cpp",
                               "src/net/socket.hpp",
                               "src/net/select.cpp",
                               "io.c",
                               "",
                               deep.c_str(),
                               "/very/long/path/to/a/file_name_that_is_too_long_to_show.cc"};
  const uint64_t ago_ms[] = {0, 9994, 9996, 99994, 99996, 999995, 9999996};
  const int32_t ranks[][2] = {{0, 1}, {3, 8}, {5, 8}, {5, 16}};
  const int32_t kept_rank = quenz::s_quenz_global_rank;
  const int32_t kept_size = quenz::s_quenz_global_size;
  const uint64_t kept_start = quenz::s_quenz_start;

  quenz::HeaderCache cache;
  char tag[64], path[512];  // one buffer each, as a caller that builds them in place has
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) {
    // Mostly the same inputs as the call before, as a loop logging from one site gives.
    if (i == 0 || random() % 4 == 0) {
      snprintf(tag, sizeof tag, "%s", tags[random() % std::size(tags)]);
      snprintf(path, sizeof path, "%s", paths[random() % std::size(paths)]);
      const auto& rank = ranks[random() % std::size(ranks)];
      quenz::s_quenz_global_rank = rank[0];
      quenz::s_quenz_global_size = rank[1];
    }
    if (random() % 8 == 0) quenz::s_quenz_start = quenz::now_ms() - ago_ms[random() % 7];
    const int32_t level = random() % 8 == 0 ? static_cast<int32_t>(random() % 7) : QUENZ_WARN;
    const int32_t line = random() % 8 == 0 ? static_cast<int32_t>(random() % 200) : 42;
    const quenz::View tag_view{tag, strnlen(tag, quenz::kTagShownWhole + 1)};
    const quenz::View path_view{path, strlen(path)};

    const HeaderLayout& cached = quenz::settle_cached_header(cache, level, tag, path, line);
    HeaderLayout fresh;
    quenz_format(level, tag_view, path_view, line, fresh);
    fresh.now = cached.now;  // the same clock read
    format_elapsed(fresh.elapsed, fresh.now, quenz::s_quenz_start);
    for (const bool colored : {true, false}) {
      char got[kHeaderRoom], want[kHeaderRoom];
      ASSERT_EQ(std::string(got, render_header(cached, colored, false, got)),
                std::string(want, render_header(fresh, colored, false, want)))
          << "call " << i << " tag " << testing::PrintToString(std::string(tag)) << " path " << path
          << " level " << level << " line " << line;
    }
  }
  quenz::s_quenz_global_rank = kept_rank;
  quenz::s_quenz_global_size = kept_size;
  quenz::s_quenz_start = kept_start;
}

TEST(FileName, AfterTheLastSlashUpToTheLastDotAfterIt) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {{"src/a/b.ext", "b"},
               {"Makefile", "Makefile"},
               {"a.b.c", "a.b"},
               {"foo.tar.gz", "foo.tar"},
               {"src/.hidden", ""},
               {"src/", ""},
               {"/opt/x.y/readme", "readme"},
               {"", ""},
               {"dir\\win.c", "dir\\win"}};
  for (const auto& c : cases) {
    const quenz::View name = quenz::file_name({c.path, strlen(c.path)});
    EXPECT_EQ(std::string(name.data, name.size), c.name) << c.path;
  }
}

}  // namespace
