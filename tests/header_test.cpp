// The fixed-width header of a single process: budget, tag and file-name cuts, line field.
// Multi-process rank fields need a fresh process and are covered by environment_test.
#include <gtest/gtest.h>
#include <limits.h>

#include <locale>
#include <string>

#include "capture.h"

namespace {

using quenz_test::normalize_time;
using quenz_test::visible;

std::string spaces(size_t count) { return std::string(count, ' '); }

class Header : public quenz_test::Fresh {
 protected:
  // One WARN message "x" with colour off; returns what follows "[WARN ][  T.TT]" up to "x".
  static std::string rest_of_header(const char* tag, const char* path, int line) {
    quenz_set_color(0);
    quenz_test::StdoutCapture capture;
    quenz_log(QUENZ_WARN, tag, path, line, "x");
    const std::string out = normalize_time(capture.finish());
    const std::string prefix = "[WARN ][  T.TT]";
    EXPECT_EQ(out.compare(0, prefix.size(), prefix), 0) << out;
    EXPECT_EQ(out.substr(out.size() - 2), "x\n") << out;
    return out.substr(prefix.size(), out.size() - prefix.size() - 2);
  }
};

TEST_F(Header, FieldsShareAFortyColumnBudget) {
  const std::string tag20 = "abcdefghijklmnopqrst";
  const std::string tag21 = tag20 + "u";
  const std::string name39(39, 'n');
  const struct {
    std::string tag, path;
    int line;
    std::string expected;
  } cases[] = {
      {"", "", 0, " " + spaces(39)},
      {"net", "src/net/socket.ext", 42, "[net] socket (42)" + spaces(23)},
      // The name: after the last '/', up to the last '.' after it.
      {"", "src/a/b.ext", 0, " b" + spaces(38)},
      {"", "Makefile", 0, " Makefile" + spaces(31)},
      {"", "a.b.c", 0, " a.b" + spaces(36)},
      {"", "foo.tar.gz", 0, " foo.tar" + spaces(32)},
      {"", "src/.hidden", 0, " " + spaces(39)},
      {"", "src/", 0, " " + spaces(39)},
      {"", "/opt/x.y/readme", 0, " readme" + spaces(33)},
      {"", "dir\\win.c", 0, " dir\\win" + spaces(32)},
      // A tag of 20 bytes is whole; longer ones keep 17 bytes and "..."; both take 23 columns.
      {tag20, "", 0, "[" + tag20 + "] " + spaces(17)},
      {tag21, "", 0, "[abcdefghijklmnopq...] " + spaces(17)},
      {tag21 + "vwxyz", "", 0, "[abcdefghijklmnopq...] " + spaces(17)},
      // A name exactly as long as the budget left is whole, with no trailing spaces.
      {"", "dir/" + name39 + ".c", 0, " " + name39},
      // 10 columns left for a 12-byte name: "..." and its first 7 bytes.
      {tag20, "abcdefghijkl.c", 1234, "[" + tag20 + "] ...abcdefg (1234)"},
      {"", "", 7, "  (7)" + spaces(35)},
      {"", "", 12345, "  (12345)" + spaces(31)},
      // A minus sign takes a column of the budget, so the header keeps its width.
      {"", "", -5, "  (-5)" + spaces(34)},
      {"", "", INT_MIN, "  (-2147483648)" + spaces(25)},
      {"", "", INT_MAX, "  (2147483647)" + spaces(26)},
      // Bytes, not characters: "héllo" is six columns.
      {"h\xc3\xa9llo", "", 0, "[h\xc3\xa9llo] " + spaces(31)},
      // Three columns left for a name that must be cut: only the marker.
      {tag21, "socket.c", INT_MIN, "[abcdefghijklmnopq...] ... (-2147483648)"},
  };
  for (const auto& c : cases) {
    const std::string rest = rest_of_header(c.tag.c_str(), c.path.c_str(), c.line);
    EXPECT_EQ(rest, c.expected) << "tag '" << c.tag << "' path '" << c.path << "' line " << c.line;
    EXPECT_EQ(rest.size(), 40u) << rest;
  }
}

TEST_F(Header, PercentInTagAndFileIsPrintedOnceAndConsumesNothing) {
  quenz_set_color(0);
  quenz_test::StdoutCapture capture;
  quenz_log(QUENZ_WARN, "%d%s%%", "src/50%n.%s.c", 0, "value %d", 7);
  EXPECT_EQ(normalize_time(capture.finish()),
            "[WARN ][  T.TT][%d%s%%] 50%n.%s" + spaces(24) + "value 7\n");
}

// A host's global locale with a decimal comma and digit grouping changes nothing in the header.
TEST_F(Header, NumbersDoNotFollowTheHostsLocale) {
  struct Comma : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\1"; }
  };
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Comma));
  const std::string rest = rest_of_header("tag", "src/a.c", 12345);
  std::locale::global(previous);
  EXPECT_EQ(rest, "[tag] a (12345)" + spaces(25));
}

TEST_F(Header, NullTagAndFileAreEmpty) {
  EXPECT_EQ(rest_of_header(nullptr, nullptr, 0), rest_of_header("", "", 0));
}

TEST_F(Header, CarriesItsEscapeCodesExactly) {
  quenz_test::StdoutCapture capture;
  quenz_log(QUENZ_WARN, "net", "src/net/socket.ext", 42, "disk %s", "full");
  quenz_log(QUENZ_ERROR, "", "a.c", 0, "e");
  EXPECT_EQ(normalize_time(capture.finish()),
            "[\033[1;33mWARN \033[0m][  T.TT][\033[1mnet\033[0m] \033[1msocket\033[0m"
            " (\033[1m42\033[0m)" +
                spaces(23) + "\033[1;33mdisk full\033[0m\n" +
                "[\033[1;31mERROR\033[0m][  T.TT] \033[1ma\033[0m" + spaces(38) +
                "\033[1;31me\033[0m\n");
}

TEST_F(Header, LevelTextsAndTheWidthOfUnnamedLevels) {
  quenz_set_level(static_cast<quenz_level_t>(99));
  quenz_test::StdoutCapture capture;
  for (int level : {1, 2, 3, 4, 5, 0, 6, -3}) {
    quenz_log(static_cast<quenz_level_t>(level), "", "", 0, "x");
  }
  const std::string out = visible(normalize_time(capture.finish()));
  const std::string rest = " " + spaces(39) + "x\n";
  EXPECT_EQ(out, "[ERROR][  T.TT]" + rest + "[INFO ][  T.TT]" + rest + "[WARN ][  T.TT]" + rest +
                     "[DEBUG][  T.TT]" + rest + "[TRACE][  T.TT]" + rest + "[][  T.TT]" + rest +
                     "[][  T.TT]" + rest + "[][  T.TT]" + rest);
}

}  // namespace
