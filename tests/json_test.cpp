// The JSON file (QUENZ_JSON), the terminal stream's choice (QUENZ_STREAM) and QUENZ_COLOR=AUTO,
// each in a fresh probe process with the variables set before it starts: what reached the JSON
// file, read back by a strict JSON reader, and what reached standard output and standard error.
#include "json.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "capture.h"
#include "child.h"

namespace {

using quenz_test::ChildOptions;
using quenz_test::ChildRun;
using quenz_test::JsonLine;
using quenz_test::lines_of;
using quenz_test::read_file;
using quenz_test::run_child;
using quenz_test::sanitized;
using quenz_test::Stdout;
using quenz_test::temp_path;
using quenz_test::with_env;

// Every line of a JSON file, each read strictly; a line that does not read fails the test.
std::vector<JsonLine> json_lines(const std::string& text) {
  std::vector<JsonLine> lines;
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "the file ends mid-line";
  for (const std::string& line : lines_of(text)) {
    lines.emplace_back(line);
    EXPECT_TRUE(lines.back().ok()) << lines.back().error() << ": " << line;
  }
  return lines;
}

// One message logged by the probe with `env` (QUENZ_JSON set to a fresh path), read back.
JsonLine one_message(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
  const std::string path = temp_path("one.json");
  env.push_back("QUENZ_JSON=" + path);
  const ChildRun run = run_child(args, with_env(env));
  EXPECT_TRUE(run.exited_ok()) << run.why() << run.err;
  const std::vector<JsonLine> lines = json_lines(read_file(path));
  EXPECT_EQ(lines.size(), 1u) << read_file(path);
  return lines.empty() ? JsonLine("") : lines.front();
}

// The time field as microseconds since the Unix epoch; -1 when it is not RFC 3339 in UTC with
// microseconds.
int64_t micros_of(const std::string& time) {
  static const std::regex kForm(
      "([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})\\.([0-9]{6})Z");
  std::smatch m;
  if (!std::regex_match(time, m, kForm)) return -1;
  tm parts{};
  parts.tm_year = std::stoi(m[1]) - 1900;
  parts.tm_mon = std::stoi(m[2]) - 1;
  parts.tm_mday = std::stoi(m[3]);
  parts.tm_hour = std::stoi(m[4]);
  parts.tm_min = std::stoi(m[5]);
  parts.tm_sec = std::stoi(m[6]);
  return static_cast<int64_t>(timegm(&parts)) * 1000000 + std::stoll(m[7]);
}

// ---- The object ------------------------------------------------------------------------------

// Plain runs of 0 to 40 bytes, each ended by a byte that is escaped, kept or replaced, so that
// every position of such a byte in a block of sixteen is met, within a message and at its end:
// the bytes are written as the shortest escapes, and the plain ones as they are.
TEST(Json, PlainRunsOfEveryLengthAreCopiedAndTheBytesAfterThemEscaped) {
  const struct {
    const char* logged;
    const char* written;
  } odd[] = {{"\"", "\\\""},   {"\\", "\\\\"},           {"\x01", "\\u0001"},
             {"\x7f", "\x7f"}, {"\xC3\xA9", "\xC3\xA9"}, {"\xFF", "\xEF\xBF\xBD"}};
  std::string logged, written;
  for (size_t length = 0; length <= 40; ++length) {
    const std::string run(length, static_cast<char>('a' + length % 26));
    logged += run + odd[length % std::size(odd)].logged;
    written += run + odd[length % std::size(odd)].written;
  }
  // And each run alone with one of them last: the message's final bytes are scanned apart.
  std::vector<std::string> args = {"sites", "3", "t", "f.c", "1", logged};
  std::vector<std::string> expected = {written};
  for (size_t length = 0; length <= 40; ++length) {
    for (const auto& o : odd) {
      const std::string run(length, 'b');
      for (const std::string& arg : {std::string("3"), std::string("t"), std::string("f.c"),
                                     std::string("1"), run + o.logged}) {
        args.push_back(arg);
      }
      expected.push_back(run + o.written);
    }
  }
  const std::string path = temp_path("runs.json");
  const ChildRun run = run_child(args, with_env({"QUENZ_JSON=" + path}));
  ASSERT_TRUE(run.exited_ok()) << run.why() << run.err;
  const std::string text = read_file(path);
  const std::vector<std::string> lines = lines_of(text);
  ASSERT_EQ(lines.size(), expected.size()) << text;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find("\"message\":\"" + expected[i] + "\"}"), std::string::npos) << lines[i];
  }
  EXPECT_EQ(json_lines(text).size(), expected.size());
}

TEST(Json, OneObjectPerMessageWithItsKeysInOrder) {
  const JsonLine line = one_message(
      {"log", "3", "net", "src/net/socket.c", "42", "sent %d bytes\n", "7"},
      {"QUENZ_TIME=1700000000000", "RANK=2", "WORLD_SIZE=4", "LOCAL_RANK=1", "LOCAL_WORLD_SIZE=2"});
  ASSERT_TRUE(line.ok()) << line.error();
  EXPECT_EQ(line.keys(),
            (std::vector<std::string>{"time", "elapsed", "rank", "size", "local_rank", "host",
                                      "pid", "thread", "level", "tag", "file", "line", "message"}));
  EXPECT_EQ(line["rank"], "2");
  EXPECT_EQ(line["size"], "4");
  EXPECT_EQ(line["local_rank"], "1");
  EXPECT_EQ(line["level"], "WARN");
  EXPECT_EQ(line["tag"], "net");
  EXPECT_EQ(line["file"], "src/net/socket.c");  // as passed, not the header's name
  EXPECT_EQ(line["line"], "42");
  EXPECT_EQ(line["message"], "sent 7 bytes");  // the final line feed dropped
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(line["host"], host);
  for (const char* number : {"rank", "size", "local_rank", "pid", "thread", "line", "elapsed"}) {
    EXPECT_FALSE(line.is_string(number)) << number;
  }
}

// The time and the elapsed seconds come from one clock read: time less the job's start is the
// elapsed field, to the microsecond, with a start long past and with one ahead of the clock.
TEST(Json, TheElapsedSecondsAreTheTimeLessTheJobsStart) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t ahead = (static_cast<int64_t>(now.tv_sec) + 86400 * 400) * 1000 + 123;
  for (const int64_t start : {int64_t{1700000000000}, int64_t{1700000000999}, ahead}) {
    SCOPED_TRACE(start);
    const JsonLine line =
        one_message({"log", "3", "t", "f.c", "1", "m"}, {"QUENZ_TIME=" + std::to_string(start)});
    ASSERT_TRUE(line.ok()) << line.error();
    const int64_t micros = micros_of(line["time"]);
    ASSERT_GT(micros, 0) << line["time"];
    static const std::regex kElapsed("(-?)([0-9]+)\\.([0-9]{6})");
    std::smatch m;
    const std::string elapsed = line["elapsed"];
    ASSERT_TRUE(std::regex_match(elapsed, m, kElapsed)) << elapsed;
    const int64_t magnitude = std::stoll(m[2]) * 1000000 + std::stoll(m[3]);
    EXPECT_EQ(micros - start * 1000, m[1].length() != 0 ? -magnitude : magnitude) << elapsed;
  }
}

// Messages logged in a burst, many within each millisecond: each has its own microseconds, in
// the time and in the elapsed seconds alike, whether or not the job's start is ahead.
TEST(Json, EveryMessageOfABurstHasItsOwnMicroseconds) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t ahead = (static_cast<int64_t>(now.tv_sec) + 86400) * 1000;
  for (const int64_t start : {int64_t{1700000000000}, ahead}) {
    SCOPED_TRACE(start);
    const std::string path = temp_path("burst.json");
    const ChildRun run = run_child(
        {"many", "2000"}, with_env({"QUENZ_JSON=" + path, "QUENZ_TIME=" + std::to_string(start)}));
    ASSERT_TRUE(run.exited_ok()) << run.why() << run.err;
    const std::vector<JsonLine> lines = json_lines(read_file(path));
    ASSERT_EQ(lines.size(), 2000u);
    static const std::regex kElapsed("(-?)([0-9]+)\\.([0-9]{6})");
    std::set<int64_t> millis;
    std::set<int64_t> micros_seen;
    int64_t last = 0;
    for (const JsonLine& line : lines) {
      const int64_t micros = micros_of(line["time"]);
      ASSERT_GT(micros, 0) << line["time"];
      std::smatch m;
      const std::string elapsed = line["elapsed"];
      ASSERT_TRUE(std::regex_match(elapsed, m, kElapsed)) << elapsed;
      const int64_t magnitude = std::stoll(m[2]) * 1000000 + std::stoll(m[3]);
      ASSERT_EQ(micros - start * 1000, m[1].length() != 0 ? -magnitude : magnitude)
          << line["time"] << " " << elapsed;
      ASSERT_GE(micros, last);
      last = micros;
      millis.insert(micros / 1000);
      micros_seen.insert(micros);
    }
    // Some millisecond held messages of different microseconds.
    EXPECT_GT(micros_seen.size(), millis.size());
  }
}

// The message as the caller's format and arguments expand it, with no header and no colour
// code, its lines joined by '\n'; valid JSON whatever bytes it holds.
TEST(Json, EveryMessageIsValidJsonAndSaysWhatWasLogged) {
  const struct {
    const char* name;
    std::string format;
    std::string expected;
  } cases[] = {
      {"plain", "hello", "hello"},
      {"quote and backslash", "say \"hi\" to C:\\dir", "say \"hi\" to C:\\dir"},
      {"lines", "one\ntwo\nthree\n", "one\ntwo\nthree"},
      {"empty lines kept", "one\n\ntwo\n\n", "one\n\ntwo\n"},
      {"carriage return", "one\r\ntwo", "one\r\ntwo"},
      {"control bytes", "a\tb\x01\x1f\x7f", "a\tb\x01\x1f\x7f"},
      {"colour codes removed", "\033[1;31mred\033[0m and %\033[0md", "red and %d"},
      {"valid UTF-8", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80",
       "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"invalid UTF-8",
       "a\xFF"
       "b\xC3(\xED\xA0\x80\xF4\x90\x80\x80\xC0\xAF",
       // one U+FFFD a byte: C3 before '(', ED A0 80 (a surrogate), F4 90 80 80 (past U+10FFFF),
       // C0 AF (overlong)
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD(" +
           std::string(9 * 3, '\0')},
      {"a cut sequence at the end", "end\xE2\x82", "end\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Known encodings at the edges: the first and last of each length are kept; an overlong
      // form, a surrogate, a code point past U+10FFFF and a lead byte that starts nothing give
      // a U+FFFD for each of their bytes.
      {"edges kept", "\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xEF\xBF\xBF \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF",
       "\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xEF\xBF\xBF \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF"},
      {"overlong three bytes", "\xE0\x80\xAF", std::string(3 * 3, '\0')},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", std::string(4 * 3, '\0')},
      {"overlong two bytes", "\xC1\xBF", std::string(2 * 3, '\0')},
      {"the last surrogate", "\xED\xBF\xBF", std::string(3 * 3, '\0')},
      {"past U+10FFFF", "\xF5\x80\x80\x80", std::string(4 * 3, '\0')},
      {"conversions", "%d%% of %%s", "5% of %s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected = c.expected;
    for (size_t at; (at = expected.find('\0')) != std::string::npos;) {
      expected.replace(at, 3, "\xEF\xBF\xBD");  // three NULs stand for one U+FFFD
    }
    const JsonLine line = one_message({"log", "3", "t", "f.c", "1", c.format, "5"});
    ASSERT_TRUE(line.ok()) << line.error();
    EXPECT_EQ(line["message"], expected);
  }
}

// Text logged as it stands (quenz_log_text) reaches every sink as the same text made a format
// (every '%' doubled) does: lines, colours, a final line feed.
TEST(Json, TextAsItStandsIsWrittenAsItsFormatIs) {
  for (const char* text : {"plain", "100% %d %s", "one\n\ntwo\n\n", "one\r\ntwo\n",
                           "\033[1;31mred\033[0m and %\033[0md", "\n", "a\rb"}) {
    SCOPED_TRACE(text);
    const std::string path = temp_path("text.json");
    const ChildRun run =
        run_child({"log-text", text}, with_env({"QUENZ_JSON=" + path, "QUENZ_COLOR=OFF"}));
    ASSERT_TRUE(run.exited_ok()) << run.why();
    const std::vector<JsonLine> objects = json_lines(read_file(path));
    ASSERT_EQ(objects.size(), 2U) << read_file(path);
    EXPECT_EQ(objects[0]["message"], objects[1]["message"]);
    std::vector<std::string> texts;  // the probe's settings line left out
    for (const std::string& line : lines_of(run.out)) {
      if (line.rfind("[WARN ]", 0) == 0) texts.push_back(line.substr(55));
    }
    ASSERT_EQ(texts.size() % 2, 0U) << run.out;
    const size_t half = texts.size() / 2;
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + static_cast<long>(half)),
              std::vector<std::string>(texts.begin() + static_cast<long>(half), texts.end()));
  }
}

// Each control byte that JSON has a short escape for is written with it; the others as \u00XX.
TEST(Json, ControlBytesAreEscapedInTheirShortForms) {
  const std::string path = temp_path("escapes.json");
  const ChildRun run = run_child({"log", "3", "t", "f.c", "1", "a\tb\nc\"d\\e\x01\x08\x0c\rf\x7f"},
                                 with_env({"QUENZ_JSON=" + path}));
  ASSERT_TRUE(run.exited_ok()) << run.why();
  EXPECT_NE(read_file(path).find(R"("message":"a\tb\nc\"d\\e\u0001\b\f\rf)"
                                 "\x7f\"}\n"),
            std::string::npos)
      << read_file(path);
}

// The date and time of day are the clock's own, as the C library's gmtime reads it.
TEST(Json, TheTimeIsTheClocksDateAndTimeOfDay) {
  const auto utc_now = [] {
    const time_t now = time(nullptr);
    tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    return std::string(text);
  };
  const std::string before = utc_now();
  const JsonLine line = one_message({"log", "3", "t", "f.c", "1", "m"});
  const std::string after = utc_now();
  ASSERT_TRUE(line.ok()) << line.error();
  const std::string shown = line["time"].substr(0, before.size());
  EXPECT_LE(before, shown);
  EXPECT_LE(shown, after);
}

// A handler that logs with a 1 KiB tag and a 1 KiB path, inside logging calls and between
// them: each of its objects is valid, its strings cut where room runs out, its line kept.
TEST(Json, AHandlersMessageWithLongFieldsIsAValidObject) {
  const std::string path = temp_path("long-fields.json");
  const int count = sanitized() ? 2000 : 20000;
  const ChildRun run = run_child({"signals-long-fields", "200", std::to_string(count)},
                                 with_env({"QUENZ_JSON=" + path, "QUENZ_STREAM=none"}));
  ASSERT_TRUE(run.exited_ok()) << run.why() << run.err;
  int calls = 0;
  ASSERT_EQ(sscanf(run.err.c_str(), "handler calls: %d", &calls), 1) << run.err;
  ASSERT_GT(calls, 0);
  int handler_objects = 0;
  for (const JsonLine& line : json_lines(read_file(path))) {
    if (line["message"].rfind("@h", 0) != 0) continue;
    ++handler_objects;
    EXPECT_EQ(line["line"], "4242");
    EXPECT_EQ(line["tag"].substr(0, 64), std::string(64, 'T'));
    EXPECT_EQ(line["file"].substr(0, 64), std::string(64, 'p'));
  }
  EXPECT_EQ(handler_objects, calls);
}

// A tag is shown cut in the header, never in the JSON file; odd bytes in the tag and the file
// are escaped like the message's.
TEST(Json, TheTagIsWholeAndEveryFieldEscaped) {
  const std::string tag = "a-tag-much-longer-than-the-header-shows-\"q\"";
  const JsonLine line = one_message({"log", "1", tag, "dir\\x\ty.c", "0", "m"});
  ASSERT_TRUE(line.ok()) << line.error();
  EXPECT_EQ(line["tag"], tag);
  EXPECT_EQ(line["file"], "dir\\x\ty.c");
  EXPECT_EQ(line["level"], "ERROR");
}

// One thread's calls, each from a site like or unlike the one before (the tag and the file in
// the same two buffers with new bytes each time), and one from a forked child: every object
// names its own call and its own process, whatever the calls before it wrote.
TEST(Json, EachObjectNamesItsOwnCallWhateverCameBefore) {
  const std::string long_path = std::string(300, 'd') + "/";
  const struct {
    bool in_child;
    const char* level;
    std::string tag, file;
    const char* line;
  } calls[] = {
      {false, "3", "net", "src/a.c", "10"},
      {false, "3", "net", "src/a.c", "10"},
      {false, "3", "net", "src/a.c", "11"},
      {false, "2", "net", "src/a.c", "11"},
      {false, "2", "nex", "src/a.c", "11"},
      {false, "2", "nex", "src/b.c", "11"},
      {false, "2", "nex", "src/b.c", "11"},
      {true, "2", "nex", "src/b.c", "11"},
      {false, "2", "nex", "src/b.c", "11"},
      {false, "4", "twenty-bytes-tag-abc", "src/b.c", "11"},
      {false, "4", "twenty-bytes-tag-abcd", "src/b.c", "11"},
      {false, "5", "a-tag-longer-than-21-bytes-first", "src/b.c", "11"},
      {false, "5", "a-tag-longer-than-21-bytes-other", "src/b.c", "11"},
      {false, "5", "a-tag-longer-than-21-bytes-other", "src/b.c", "11"},
      {false, "3", "q\"t", "p\\a.c", "12"},
      {false, "3", "q\"t", "p\\a.c", "12"},
      {false, "3", "net", long_path + "x.c", "12"},
      {false, "3", "net", long_path + "y.c", "12"},
      {false, "3", "net", "src/a.c", "10"},
  };
  static const char* const kLevels[] = {"", "ERROR", "INFO", "WARN", "DEBUG", "TRACE"};
  std::vector<std::string> args = {"sites"};
  for (size_t i = 0; i < std::size(calls); ++i) {
    if (calls[i].in_child) args.push_back("fork");
    for (const std::string& arg : {std::string(calls[i].level), calls[i].tag, calls[i].file,
                                   std::string(calls[i].line), "call " + std::to_string(i)}) {
      args.push_back(arg);
    }
  }
  const std::string path = temp_path("sites.json");
  const ChildRun run = run_child(args, with_env({"QUENZ_JSON=" + path, "QUENZ_LOG=TRACE"}));
  ASSERT_TRUE(run.exited_ok()) << run.why() << run.err;
  const std::vector<JsonLine> lines = json_lines(read_file(path));
  ASSERT_EQ(lines.size(), std::size(calls)) << read_file(path);
  const std::string parent = lines.front()["pid"];
  for (size_t i = 0; i < std::size(calls); ++i) {
    SCOPED_TRACE("call " + std::to_string(i));
    const JsonLine& line = lines[i];
    EXPECT_EQ(line["message"], "call " + std::to_string(i));
    EXPECT_EQ(line["level"], kLevels[atoi(calls[i].level)]);
    EXPECT_EQ(line["tag"], calls[i].tag);
    EXPECT_EQ(line["file"], calls[i].file);
    EXPECT_EQ(line["line"], calls[i].line);
    EXPECT_EQ(line["thread"], line["pid"]);  // the main thread of its process
    if (calls[i].in_child) {
      EXPECT_NE(line["pid"], parent);
    } else {
      EXPECT_EQ(line["pid"], parent);
    }
  }
}

// A message far longer than any buffer the library keeps is still one whole valid object.
TEST(Json, AVeryLongMessageIsOneObject) {
  const std::string long_text(100000, 'y');  // an argument's limit is 128 KiB
  const JsonLine line = one_message({"log", "3", "t", "f.c", "1", "%d" + long_text + "\"\n"});
  ASSERT_TRUE(line.ok()) << line.error();
  EXPECT_EQ(line["message"], std::to_string(0) + long_text + "\"");
}

// ---- Filtering, opening, placeholders ------------------------------------------------------

TEST(Json, LevelsAndTagLevelsDecideAsForTheOtherSinks) {
  const std::string path = temp_path("levels.json");
  const ChildRun run =
      run_child({"tags", "net", "io"},
                with_env({"QUENZ_JSON=" + path, "QUENZ_LOG=WARN", "QUENZ_LOG_TAGS=net=DEBUG"}));
  ASSERT_TRUE(run.exited_ok()) << run.why();
  std::map<std::string, std::set<std::string>> levels;  // per tag
  for (const JsonLine& line : json_lines(read_file(path))) {
    // quenz_log_always's messages are written whatever the levels: not these.
    if (line["message"].rfind("always ", 0) != 0) levels[line["tag"]].insert(line["level"]);
  }
  EXPECT_EQ(levels["net"], (std::set<std::string>{"ERROR", "INFO", "WARN", "DEBUG"}));
  EXPECT_EQ(levels["io"], (std::set<std::string>{"ERROR", "INFO", "WARN"}));
}

TEST(Json, APathThatCannotBeOpenedLeavesTheOtherSinksAlone) {
  const std::string log = temp_path("beside.log");
  const ChildRun run = run_child(
      {"log", "3", "t", "f.c", "1", "@still %d"},
      with_env({"QUENZ_JSON=/nonexistent-dir/x.json", "QUENZ_FILE=" + log, "QUENZ_COLOR=OFF"}));
  ASSERT_TRUE(run.exited_ok()) << run.why();
  EXPECT_NE(run.out.find("@still"), std::string::npos) << run.out;
  EXPECT_NE(read_file(log).find("@still"), std::string::npos);
  EXPECT_EQ(access("/nonexistent-dir", F_OK), -1);
}

TEST(Json, ThePathTakesTheLogFilesPlaceholders) {
  const std::string dir = temp_path("json-ranks");
  mkdir(dir.c_str(), 0700);
  const ChildRun run = run_child({"log", "3", "t", "f.c", "1", "m"},
                                 with_env({"QUENZ_JSON=" + dir + "/rank-%r-of-%%.json", "RANK=3",
                                           "WORLD_SIZE=4", "LOCAL_RANK=0", "LOCAL_WORLD_SIZE=1"}));
  ASSERT_TRUE(run.exited_ok()) << run.why();
  const std::vector<JsonLine> lines = json_lines(read_file(dir + "/rank-3-of-%.json"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["rank"], "3");
}

// ---- Many writers; a death -----------------------------------------------------------------

// Eight processes append 5,000 messages each, a fifth of them three lines long: every line of
// the file is one whole object, and every message is there once.
TEST(JsonProcesses, ManyProcessesNeverTearOrInterleaveAnObject) {
  constexpr int kRanks = 8;
  constexpr int kMessages = 5000;
  const std::string path = temp_path("shared.json");
  quenz_test::run_ranks(kRanks, {"QUENZ_JSON=" + path, "QUENZ_STREAM=none"},
                        {"many", std::to_string(kMessages)});
  std::set<std::string> seen;
  size_t count = 0;
  for (const JsonLine& line : json_lines(read_file(path))) {
    ++count;
    const std::string message = line["message"];
    const std::string id = message.substr(0, message.find(' '));
    EXPECT_TRUE(seen.insert(id).second) << "twice: " << id;
    EXPECT_EQ(id, "@r" + line["rank"] + "m" + line["line"]);
  }
  EXPECT_EQ(count, size_t{kRanks} * kMessages);
}

// An ERROR is written out before its call returns, and the crash report reaches the JSON file
// like the log file.
TEST(JsonProcesses, EveryMessageAndTheCrashReportSurviveACrash) {
  if (sanitized()) GTEST_SKIP() << "a sanitizer owns the fatal signals";
  const std::string path = temp_path("crash.json");
  const ChildRun run = run_child({"die", "segv", "burst", "300"},
                                 with_env({"QUENZ_JSON=" + path, "QUENZ_CRASH=ON"}, Stdout::kNull));
  EXPECT_TRUE(run.killed_by(SIGSEGV)) << run.why();
  const std::vector<JsonLine> lines = json_lines(read_file(path));
  ASSERT_EQ(lines.size(), 301u);
  for (int m = 0; m < 300; ++m) EXPECT_EQ(lines[m]["message"], "@m" + std::to_string(m));
  EXPECT_EQ(lines.back()["tag"], "crash");
  EXPECT_EQ(lines.back()["level"], "ERROR");
  EXPECT_EQ(lines.back()["message"].rfind("SIGSEGV", 0), 0u) << lines.back()["message"];
}

// ---- The terminal stream ---------------------------------------------------------------------

TEST(Stream, TheTerminalSinkWritesWhereItIsTold) {
  const struct {
    const char* value;
    bool on_stdout, on_stderr;
  } cases[] = {
      {"stdout", true, false}, {"stderr", false, true},   {"none", false, false},
      {"STDERR", false, true}, {"nonsense", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string log = temp_path("stream.log");
    const ChildRun run =
        run_child({"log", "3", "t", "f.c", "1", "@here %d"},
                  with_env({std::string("QUENZ_STREAM=") + c.value, "QUENZ_FILE=" + log}));
    ASSERT_TRUE(run.exited_ok()) << run.why();
    EXPECT_EQ(run.out.find("@here") != std::string::npos, c.on_stdout) << run.out;
    EXPECT_EQ(run.err.find("@here") != std::string::npos, c.on_stderr) << run.err;
    EXPECT_NE(read_file(log).find("@here"), std::string::npos);  // the file has it regardless
    // No byte that was not logged: stdio's buffer of an unbuffered stream is never primed.
    for (const std::string& text : {run.out, run.err, read_file(log)}) {
      EXPECT_EQ(text.find('\0'), std::string::npos) << text;
    }
    if (c.on_stderr) {
      EXPECT_EQ(run.err.rfind('[', 0), 0U) << run.err;
    }
  }
}

// With no terminal stream, the host's standard output is the host's: quenz_flush writes out
// the files and leaves the host's own unfinished line in its buffer.
TEST(Stream, WithNoStreamAFlushLeavesTheHostsStdoutAlone) {
  for (const char* value : {"none", "stdout"}) {
    SCOPED_TRACE(value);
    const std::string log = temp_path("flush.log");
    unlink(log.c_str());
    const ChildRun run = run_child(
        {"flush-pending"}, with_env({std::string("QUENZ_STREAM=") + value, "QUENZ_FILE=" + log,
                                     "QUENZ_COLOR=OFF"}));
    ASSERT_TRUE(run.exited_ok()) << run.why();
    EXPECT_NE(read_file(log).find("@logged"), std::string::npos);
    size_t pending = 0;
    ASSERT_EQ(sscanf(run.err.c_str(), "pending %zu", &pending), 1) << run.err;
    if (strcmp(value, "none") == 0) {
      EXPECT_GE(pending, 7U);  // "partial", and the probe's own first line
    } else {
      EXPECT_EQ(pending, 0U);  // the terminal sink's stream is written out
    }
  }
}

// QUENZ_STDOUT_RANKS applies to whichever stream the terminal sink writes; an ERROR reaches it
// on every rank.
TEST(Stream, TheRankListAppliesToStandardErrorToo) {
  for (const int rank : {0, 1}) {
    const ChildRun run = run_child(
        {"ranks", "3"},
        with_env({"QUENZ_STREAM=stderr", "QUENZ_STDOUT_RANKS=0", "RANK=" + std::to_string(rank),
                  "WORLD_SIZE=2", "LOCAL_RANK=0", "LOCAL_WORLD_SIZE=1", "QUENZ_COLOR=OFF"}));
    ASSERT_TRUE(run.exited_ok()) << run.why();
    size_t warns = 0, errors = 0;
    for (const std::string& line : lines_of(run.err)) {
      warns += line.find("[WARN ]") != std::string::npos;
      errors += line.find("[ERROR]") != std::string::npos;
    }
    EXPECT_EQ(warns, rank == 0 ? 3u : 0u) << run.err;
    EXPECT_EQ(errors, 1u) << run.err;
  }
}

// ---- QUENZ_COLOR=AUTO ------------------------------------------------------------------------

// A pseudo-terminal for the child's standard output: returns the reading side, sets `child_end`.
int open_terminal(int& child_end) {
  const int reader = posix_openpt(O_RDWR | O_NOCTTY);
  if (reader < 0 || grantpt(reader) != 0 || unlockpt(reader) != 0) return -1;
  child_end = open(ptsname(reader), O_RDWR | O_NOCTTY);
  return child_end < 0 ? -1 : reader;
}

TEST(Color, AutoColoursOnlyATerminalWithoutNoColor) {
  const struct {
    bool terminal;
    const char* no_color;  // null: unset
    bool colored;
  } cases[] = {
      {true, nullptr, true},
      {true, "", true},
      {true, "1", false},
      {false, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.terminal ? "terminal" : "pipe") +
                 " NO_COLOR=" + (c.no_color ? c.no_color : "(unset)"));
    std::vector<std::string> env = {"QUENZ_COLOR=AUTO"};
    if (c.no_color != nullptr) env.push_back(std::string("NO_COLOR=") + c.no_color);
    std::string out;
    if (c.terminal) {
      int child_end = -1;
      const int reader = open_terminal(child_end);
      ASSERT_GE(reader, 0);
      ChildOptions options = with_env(env, Stdout::kFd);
      options.out_fd = child_end;
      const pid_t pid = quenz_test::spawn_child({"log", "3", "t", "f.c", "1", "@auto %d"}, options);
      close(child_end);
      int status = 0;
      waitpid(pid, &status, 0);
      char chunk[4096];
      for (ssize_t n; (n = read(reader, chunk, sizeof chunk)) > 0;) out.append(chunk, n);
      close(reader);
    } else {
      out = run_child({"log", "3", "t", "f.c", "1", "@auto %d"}, with_env(env)).out;
    }
    ASSERT_NE(out.find("@auto"), std::string::npos) << out;
    EXPECT_EQ(out.find("\033[") != std::string::npos, c.colored) << out;
  }
}

}  // namespace
