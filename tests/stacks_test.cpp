// The stack report: when the process goes quiet (QUENZ_STACKS_QUIET), on a signal
// (QUENZ_STACKS_SIGNAL) or on a call (quenz_log_stacks), every thread's stack is logged — a
// thread that cannot answer is named — and the process goes on. Each case runs the stacks host
// in a child process: a main thread and three threads waiting in functions of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "capture.h"
#include "child.h"

namespace {

using quenz_test::ChildOptions;
using quenz_test::ChildRun;
using quenz_test::count_of;
using quenz_test::lines_of;
using quenz_test::read_file;
using quenz_test::run_child;
using quenz_test::temp_path;
using quenz_test::with_env;

struct Thread {
  std::string heading;  // "thread 4647 \"waiter\"", and what follows on its line
  std::string frames;   // its frame lines, each ending with a line feed
};

struct Report {
  std::string reason;  // the first line, from "stacks of"
  std::vector<Thread> threads;
  const Thread* named(const std::string& name) const {
    for (const Thread& t : threads) {
      if (t.heading.find("\"" + name + "\"") != std::string::npos) return &t;
    }
    return nullptr;
  }
};

// The reports in a log's text (colours taken off), in order: the lines of the "stacks" tag, the
// header taken off.
std::vector<Report> reports_in(const std::string& text) {
  static const std::regex header(R"(^\[[^\]]*\](\[[^\]]*\])?\[ *[0-9.]+\]\[stacks\] *)");
  std::vector<Report> reports;
  for (const std::string& line : lines_of(quenz_test::visible(text))) {
    std::smatch match;
    if (!std::regex_search(line, match, header)) continue;
    const std::string rest = line.substr(static_cast<size_t>(match.length(0)));
    if (rest.rfind("stacks of ", 0) == 0) {
      reports.push_back({rest, {}});
    } else if (reports.empty()) {
      continue;
    } else if (rest.rfind("thread ", 0) == 0) {
      reports.back().threads.push_back({rest, ""});
    } else if (!reports.back().threads.empty()) {
      reports.back().threads.back().frames += rest + "\n";
    }
  }
  return reports;
}

// The host's messages, in order ("@a", "@b", ...).
std::vector<std::string> host_messages(const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& line : lines_of(quenz_test::visible(text))) {
    const size_t at = line.find(" @");
    if (line.find("][host]") != std::string::npos && at != std::string::npos) {
      found.push_back(line.substr(at + 1));
    }
  }
  return found;
}

ChildOptions host_env(std::vector<std::string> env) {
  env.emplace_back("QUENZ_COLOR=OFF");
  ChildOptions options = with_env(env);
  options.program = QUENZ_STACKS_HOST;
  return options;
}

// Every thread the host runs is in a report with the function it waits in, named as blocked in
// a call a signal would end (and so not asked), or named as not answering; the report's own
// machinery shows in no frame.
void expect_every_thread(const Report& report, const char* main_function) {
  EXPECT_EQ(report.threads.size(), 4U) << report.reason;
  const Thread* waiter = report.named("waiter");
  ASSERT_NE(waiter, nullptr);
  EXPECT_NE(waiter->frames.find(" quenz_host_waits+0x"), std::string::npos) << waiter->frames;
  EXPECT_NE(waiter->frames.find("#0 0x"), std::string::npos);
  // Only the frame the kernel says it waits in: one line, in the C library's poll.
  const Thread* sleeper = report.named("sleeper");
  ASSERT_NE(sleeper, nullptr);
  EXPECT_NE(sleeper->heading.find(": blocked in poll"), std::string::npos) << sleeper->heading;
  EXPECT_EQ(sleeper->frames.rfind("#0 0x", 0), 0U) << sleeper->frames;
  EXPECT_NE(sleeper->frames.find(" poll+0x"), std::string::npos) << sleeper->frames;
  EXPECT_EQ(std::count(sleeper->frames.begin(), sleeper->frames.end(), '\n'), 1) << sleeper->frames;
  const Thread* blocker = report.named("blocker");
  ASSERT_NE(blocker, nullptr);
  EXPECT_NE(blocker->heading.find(": not answering"), std::string::npos) << blocker->heading;
  EXPECT_TRUE(blocker->frames.empty());
  // The main thread is marked, and its first frame is the host's own function (none of the
  // report's frames before it).
  const Thread* main = &report.threads.front();
  EXPECT_NE(main->heading.find(" (main)"), std::string::npos) << main->heading;
  if (main_function != nullptr) {
    const std::string first = main->frames.substr(0, main->frames.find('\n'));
    EXPECT_NE(first.find(std::string(" ") + main_function + "+0x"), std::string::npos)
        << main->frames;
  }
  for (const Thread& thread : report.threads) {
    for (const char* own :
         {"report_stacks", "on_capture_signal", "quenz_log_stacks", "backtrace"}) {
      EXPECT_EQ(thread.frames.find(own), std::string::npos) << own << " in\n" << thread.frames;
    }
  }
}

class StackReport : public testing::Test {};

// Quiet for a spell: one report per spell, however long it lasts, on both sinks; the process
// goes on, its own sleeps whole.
TEST_F(StackReport, AQuietSpellGivesOneReportOfEveryThread) {
  const std::string path = temp_path("stacks.log");
  const ChildRun run =
      run_child({"quiet", "2600"}, host_env({"QUENZ_STACKS_QUIET=0.4", "QUENZ_FILE=" + path}));
  ASSERT_TRUE(run.exited_ok()) << run.why();
  for (const std::string& text : {read_file(path), run.out}) {
    const std::vector<Report> reports = reports_in(text);
    ASSERT_EQ(reports.size(), 2U) << text;  // after "@a" and after "@b"; none after "@c"
    for (const Report& report : reports) {
      EXPECT_EQ(report.reason, "stacks of 4 threads: nothing logged for 0.4 s");
      expect_every_thread(report, nullptr);
      EXPECT_NE(report.threads.front().frames.find(" quenz_host_idles+0x"), std::string::npos);
    }
    EXPECT_EQ(host_messages(text), (std::vector<std::string>{"@a", "@b", "@c"}));
  }
}

// A call reports at once, the caller's stack beginning at its own function.
TEST_F(StackReport, ACallReportsEveryThreadFromTheCaller) {
  const ChildRun run = run_child({"call"}, host_env({}));
  ASSERT_TRUE(run.exited_ok()) << run.why();
  const std::vector<Report> reports = reports_in(run.out);
  ASSERT_EQ(reports.size(), 1U) << run.out;
  EXPECT_EQ(reports[0].reason, "stacks of 4 threads: asked for by a call of quenz_log_stacks");
  expect_every_thread(reports[0], "quenz_host_asks");
  // Between the messages logged before and after it.
  const std::string text = quenz_test::visible(run.out);
  EXPECT_LT(text.find("@a"), text.find("stacks of"));
  EXPECT_LT(text.find("not answering"), text.find("@b"));
}

// The signal, by name or number, reports and the process goes on; a host's own handler for it,
// or a name that is no signal, leaves the signal to the host.
TEST_F(StackReport, TheSignalReportsAndTheProcessGoesOn) {
  const std::string usr2 = std::to_string(SIGUSR2);
  for (const char* name : {"USR2", "sigusr2", "SIGUSR2"}) {
    SCOPED_TRACE(name);
    const ChildRun run =
        run_child({"signal", usr2}, host_env({std::string("QUENZ_STACKS_SIGNAL=") + name}));
    ASSERT_TRUE(run.exited_ok()) << run.why();
    const std::vector<Report> reports = reports_in(run.out);
    ASSERT_EQ(reports.size(), 1U) << run.out;
    EXPECT_EQ(reports[0].reason.rfind("stacks of 4 threads: signal SIGUSR2, sent by process ", 0),
              0U)
        << reports[0].reason;
    expect_every_thread(reports[0], nullptr);
    EXPECT_EQ(host_messages(run.out), (std::vector<std::string>{"@a", "@b"}));
  }
  // Real-time signals by their offset from either end, in any case.
  for (const auto& [name, number] : {std::pair<std::string, int>{"RTMAX-1", SIGRTMAX - 1},
                                     {"rtmin+2", SIGRTMIN + 2},
                                     {"SIGRTMIN+3", SIGRTMIN + 3}}) {
    SCOPED_TRACE(name);
    const ChildRun run =
        run_child({"signal", std::to_string(number)}, host_env({"QUENZ_STACKS_SIGNAL=" + name}));
    ASSERT_TRUE(run.exited_ok()) << run.why();
    EXPECT_EQ(reports_in(run.out).size(), 1U) << run.out;
  }
  // Lines logged just before the signal stand before the report in the log file too.
  {
    const std::string path = temp_path("signal.log");
    unlink(path.c_str());
    const ChildRun run =
        run_child({"signal", usr2}, host_env({"QUENZ_STACKS_SIGNAL=USR2", "QUENZ_FILE=" + path}));
    ASSERT_TRUE(run.exited_ok()) << run.why();
    const std::string text = read_file(path);
    ASSERT_NE(text.find("stacks of"), std::string::npos) << text;
    EXPECT_LT(text.find("@a"), text.find("stacks of")) << text;
    EXPECT_LT(text.find("stacks of"), text.find("@b")) << text;
  }
  {
    const std::string rt = std::to_string(SIGRTMIN + 1);
    const ChildRun run = run_child({"signal", rt}, host_env({"QUENZ_STACKS_SIGNAL=" + rt}));
    ASSERT_TRUE(run.exited_ok()) << run.why();
    const std::vector<Report> reports = reports_in(run.out);
    ASSERT_EQ(reports.size(), 1U) << run.out;
    EXPECT_NE(reports[0].reason.find(": signal SIGRTMIN+1, sent by"), std::string::npos)
        << reports[0].reason;
  }
  {
    std::vector<std::string> env = {"QUENZ_STACKS_SIGNAL=USR2", "HOST_OWN_HANDLER=1"};
    const ChildRun run = run_child({"signal", usr2}, host_env(env));
    ASSERT_TRUE(run.exited_ok()) << run.why();
    EXPECT_TRUE(reports_in(run.out).empty()) << run.out;
    EXPECT_EQ(count_of(run.out, "host handler\n"), 1U) << run.out;
  }
  for (const char* name : {"USR3", "", "12x", "0", "99999"}) {
    SCOPED_TRACE(name);
    const ChildRun run =
        run_child({"signal", usr2}, host_env({std::string("QUENZ_STACKS_SIGNAL=") + name}));
    EXPECT_TRUE(run.killed_by(SIGUSR2)) << run.why();
  }
}

// A report is logged at WARN under the tag "stacks": a threshold of ERROR keeps it out, unless
// the tag's own level lets it through.
TEST_F(StackReport, TheReportFollowsTheLevelOfItsTag) {
  const struct {
    std::vector<std::string> env;
    size_t reports;
  } cases[] = {{{"QUENZ_LOG=ERROR"}, 0},
               {{"QUENZ_LOG=ERROR", "QUENZ_LOG_TAGS=stacks=WARN"}, 1},
               {{"QUENZ_LOG=WARN", "QUENZ_LOG_TAGS=stacks=ERROR"}, 0},
               {{}, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.empty() ? "defaults" : c.env.back());
    const ChildRun run = run_child({"call"}, host_env(c.env));
    ASSERT_TRUE(run.exited_ok()) << run.why();
    EXPECT_EQ(reports_in(run.out).size(), c.reports) << run.out;
  }
}

// A host that puts a handler of its own on the signal the report asks threads with keeps it to
// itself: the next reports ask with another, and every thread still answers.
TEST_F(StackReport, AHostsHandlerOnTheReportsSignalIsLeftAlone) {
  const ChildRun run = run_child({"rehandle"}, host_env({}));
  ASSERT_TRUE(run.exited_ok()) << run.why();
  EXPECT_NE(run.out.find("host handler calls 0\n"), std::string::npos) << run.out;
  const std::vector<Report> reports = reports_in(run.out);
  ASSERT_EQ(reports.size(), 3U) << run.out;
  for (const Report& report : reports) expect_every_thread(report, "quenz_host_asks");
}

// A thread that has the signal blocked for a while and then takes it is reported with its
// frames, not as not answering.
TEST_F(StackReport, AThreadThatAnswersLateIsReportedWithItsFrames) {
  const ChildRun run = run_child({"late"}, host_env({}));
  ASSERT_TRUE(run.exited_ok()) << run.why();
  const std::vector<Report> reports = reports_in(run.out);
  ASSERT_EQ(reports.size(), 1U) << run.out;
  const Thread* late = reports[0].named("late");
  ASSERT_NE(late, nullptr) << run.out;
  EXPECT_EQ(late->heading.find("not answering"), std::string::npos) << late->heading;
  EXPECT_NE(late->frames.find(" quenz_host_answers_late+0x"), std::string::npos) << late->frames;
}

// A quiet spell is measured from the last message: the report comes no earlier than the spell
// and well within a couple of seconds of it, and a process never quiet that long gets none.
TEST_F(StackReport, TheQuietSpellIsMeasuredFromTheLastMessage) {
  const std::string path = temp_path("quiet.json");
  unlink(path.c_str());
  const ChildRun run =
      run_child({"quiet", "700"}, host_env({"QUENZ_STACKS_QUIET=0.125", "QUENZ_JSON=" + path}));
  ASSERT_TRUE(run.exited_ok()) << run.why();
  const std::string json = read_file(path);
  static const std::regex kObject(
      R"re("elapsed":([0-9.]+),.*"tag":"([a-z]+)".*"message":"([^"]*))re");
  std::vector<std::pair<double, std::string>> seen;  // elapsed, and "@a" or the report's line
  for (const std::string& line : lines_of(json)) {
    std::smatch m;
    if (!std::regex_search(line, m, kObject)) continue;
    if (m[2] == "host" || m[3].str().rfind("stacks of ", 0) == 0) {
      seen.emplace_back(std::stod(m[1]), m[3]);
    }
  }
  ASSERT_EQ(seen.size(), 5U) << json;  // @a, a report, @b, a report, @c
  for (size_t i : {1U, 3U}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].second.rfind("stacks of ", 0), 0U) << seen[i].second;
    const double after = seen[i].first - seen[i - 1].first;
    EXPECT_GE(after, 0.125) << after;
    EXPECT_LE(after, 2.0) << after;
  }

  // Messages 300 ms apart under a spell of 0.5 s: never quiet long enough, from the start on.
  const ChildRun busy = run_child({"quiet", "300"}, host_env({"QUENZ_STACKS_QUIET=0.5"}));
  ASSERT_TRUE(busy.exited_ok()) << busy.why();
  EXPECT_TRUE(reports_in(busy.out).empty()) << busy.out;
}

// The companion thread exists only with QUENZ_STACKS_QUIET or QUENZ_WRITE_OUT set to a number
// of seconds above 0.
TEST_F(StackReport, TheCompanionThreadRunsOnlyWhenAsked) {
  const struct {
    const char* quiet;      // null: unset
    const char* write_out;  // null: unset
    bool runs;
  } cases[] = {{nullptr, nullptr, false}, {"2", nullptr, true},   {"0.25", nullptr, true},
               {"0", nullptr, false},     {"-1", nullptr, false}, {"x", nullptr, false},
               {"", nullptr, false},      {"1s", nullptr, false}, {nullptr, "0", false},
               {"0", "0", false},         {nullptr, "0.2", true}, {"0", "0.2", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.quiet == nullptr ? "unset" : c.quiet) + ", " +
                 (c.write_out == nullptr ? "unset" : c.write_out));
    std::vector<std::string> env;
    if (c.quiet != nullptr) env.push_back(std::string("QUENZ_STACKS_QUIET=") + c.quiet);
    if (c.write_out != nullptr) env.push_back(std::string("QUENZ_WRITE_OUT=") + c.write_out);
    const ChildRun run = run_child({"threads"}, host_env(env));
    ASSERT_TRUE(run.exited_ok()) << run.why();
    EXPECT_EQ(count_of(run.out, "thread quenz\n"), c.runs ? 1U : 0U) << run.out;
    EXPECT_EQ(count_of(run.out, "thread "), c.runs ? 5U : 4U) << run.out;
  }
}

// A forked child watches for its own quiet: its report names its own threads (the main one
// alone: the others stayed in the parent).
TEST_F(StackReport, AForkedChildReportsItsOwnQuiet) {
  const std::string path = temp_path("stacks-fork.log");
  const ChildRun run =
      run_child({"fork", "900"},
                host_env({"QUENZ_STACKS_QUIET=0.3", "QUENZ_FILE=" + path, "QUENZ_LOG=DEBUG"}));
  ASSERT_TRUE(run.exited_ok()) << run.why();
  const std::string text = read_file(path);
  const std::vector<Report> reports = reports_in(text);
  bool child_reported = false;
  ASSERT_EQ(reports.size(), 1U) << text;  // the parent never went quiet
  for (const Report& report : reports) {
    EXPECT_EQ(report.reason, "stacks of 1 thread: nothing logged for 0.3 s");
    child_reported = true;
    ASSERT_EQ(report.threads.size(), 1U);
    EXPECT_NE(report.threads[0].frames.find(" quenz_host_idles+0x"), std::string::npos);
  }
  EXPECT_TRUE(child_reported) << text;
  std::vector<std::string> messages = host_messages(text);
  messages.erase(std::remove(messages.begin(), messages.end(), "@waiting"), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"@a", "@child", "@b"}));
}

// A report being made when the process forks belongs to the parent: the child makes its own.
TEST_F(StackReport, AChildForkedDuringAReportMakesItsOwn) {
  const ChildRun run = run_child({"fork-in-report"}, host_env({}));
  ASSERT_TRUE(run.exited_ok()) << run.why();
  const std::vector<Report> reports = reports_in(run.out);
  ASSERT_EQ(reports.size(), 2U) << run.out;
  size_t alone = 0;
  for (const Report& report : reports) {
    alone += report.reason == "stacks of 1 thread: asked for by a call of quenz_log_stacks";
  }
  EXPECT_EQ(alone, 1U) << run.out;
}

}  // namespace
