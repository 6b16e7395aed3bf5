// The re-entrant path: logging, fatal and log-file calls made while the same thread is already
// inside the library — from a signal handler that interrupts a logging call, a printf
// conversion handler, a fork handler, the host's SIGSEGV handler after a crash inside a call.
// Each case runs the probe host in a child and reads both sinks afterwards.
#include <gtest/gtest.h>
#include <sys/auxv.h>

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
using quenz_test::ids;
using quenz_test::lines_of;
using quenz_test::Messages;
using quenz_test::read_file;
using quenz_test::run_child;
using quenz_test::sanitized;
using quenz_test::Stdout;
using quenz_test::temp_path;
using quenz_test::with_env;
using quenz_test::with_prefix;

Messages whole(const std::string& text) { return quenz_test::whole_messages(text); }

// Signal handlers fire thousands of times while the main thread logs, many of them inside a
// logging call. Every message is written exactly once: an ERROR from a handler writes out what
// came before it without writing it twice when the interrupted call resumes. The thread's work
// is sized to the build: sanitizers slow each call tenfold.
TEST(Reentrancy, SignalHandlersThatLogNeverHangAndEveryMessageIsWrittenOnce) {
  const int count = sanitized() ? 1500 : 20000;
  for (const char* level : {"warn", "error"}) {
    for (const char* interval : {"20", "1000"}) {
      for (const bool with_file : {false, true}) {
        SCOPED_TRACE(std::string(level) + " " + interval + " µs" +
                     (with_file ? ", with a file" : ""));
        const std::string path = temp_path("signals.log");
        unlink(path.c_str());
        std::vector<std::string> env = {"QUENZ_TIME=0", "QUENZ_COLOR=OFF"};
        if (with_file) env.push_back("QUENZ_FILE=" + path);
        const ChildRun run =
            run_child({"signals", interval, std::to_string(count), level}, with_env(env));
        ASSERT_TRUE(run.exited_ok()) << run.why() << run.err;
        int calls = 0;
        ASSERT_EQ(sscanf(run.err.c_str(), "handler calls: %d", &calls), 1) << run.err;
        std::vector<std::string> sinks = {run.out};
        if (with_file) sinks.push_back(read_file(path));
        for (const std::string& text : sinks) {
          const Messages messages = whole(text);
          const std::multiset<std::string> m = with_prefix(messages, "m");
          const std::multiset<std::string> h = with_prefix(messages, "h");
          EXPECT_TRUE(m == ids("m", count)) << quenz_test::id_difference(m, ids("m", count));
          const std::multiset<std::string> expected = ids("h", calls + 1, 1);
          const bool stdout_beside_a_file = with_file && &text == &sinks[0];
          // A handler's line that must wait behind a long write to the pipe waits in 2 KiB; when
          // the reader lags (a busy machine) and more pile up, the rest go to the file only, which
          // has every one. On stdout each is then written once or not at all.
          EXPECT_TRUE(stdout_beside_a_file
                          ? std::includes(expected.begin(), expected.end(), h.begin(), h.end())
                          : h == expected)
              << quenz_test::id_difference(h, expected) << " (of " << calls << " handler calls; "
              << (&text == &sinks[0] ? "stdout" : "the file") << ")";
        }
      }
    }
  }
}

// A thread's header cache is its outermost call's alone: a handler that logs on the same thread
// while that call updates the cache settles a header of its own, so neither message carries the
// other's fields. Every message of the loop changes the cached header (two call sites in turn),
// and the handler fires inside those updates many times.
TEST(Reentrancy, AHandlerNeverSeesOrChangesTheInterruptedCallsHeader) {
  const int count = sanitized() ? 3000 : 40000;
  const std::string path = temp_path("sites.log");
  unlink(path.c_str());
  const ChildRun run =
      run_child({"signals-sites", "20", std::to_string(count)},
                with_env({"QUENZ_TIME=0", "QUENZ_COLOR=OFF", "QUENZ_FILE=" + path}));
  ASSERT_TRUE(run.exited_ok()) << run.why() << run.err;
  int calls = 0;
  ASSERT_EQ(sscanf(run.err.c_str(), "handler calls: %d", &calls), 1) << run.err;
  EXPECT_GT(calls, 100);
  const std::regex line(R"(\[WARN \]\[ *[0-9.]+\]\[(\w+)\] ([a-z]+) \((\d+)\) +@([mh])(\d+))");
  int messages = 0;
  for (const std::string& text : {run.out, read_file(path)}) {
    for (const std::string& each : lines_of(text)) {
      std::smatch found;
      if (!std::regex_match(each, found, line)) continue;
      ++messages;
      const int id = std::stoi(found[5]);
      const bool handler = found[4] == "h";
      const std::string expected = handler           ? "sig probe 1"
                                   : id % 2 == 0     ? "a one " + std::to_string(id % 7 + 1)
                                                     : "bb three " + std::to_string(id % 7 + 1);
      ASSERT_EQ(found[1].str() + " " + found[2].str() + " " + found[3].str(), expected) << each;
    }
  }
  EXPECT_GE(messages, 2 * count);
}

TEST(Reentrancy, AFatalCallFromAHandlerAborts) {
  const ChildRun run = run_child({"signal-fatal", "200"}, with_env({"QUENZ_TIME=0"}));
  EXPECT_TRUE(run.killed_by(SIGABRT)) << run.why();
  EXPECT_NE(run.out.find("fatal from the handler"), std::string::npos);
  EXPECT_NE(run.err.find("src/quenz/quenz.cpp:"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Assertion `false' failed."), std::string::npos) << run.err;
}

// A handler interrupts a logging call, logs an ERROR that says how many calls had returned,
// and ends the process (or calls quenz_throw). Every message whose call returned before it is
// on both sinks: the ERROR wrote out what the interrupted thread had handed to them.
TEST(Reentrancy, AnErrorFromAHandlerKeepsEveryEarlierMessageThroughTheDeathThatFollows) {
  const std::regex error_line("@e([0-9]+)");
  for (const char* death : {"exit", "throw"}) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      SCOPED_TRACE(std::string(death) + " #" + std::to_string(attempt));
      const std::string path = temp_path("handler-error.log");
      const ChildRun run = run_child(
          {"handler-error", death},
          with_env({"QUENZ_FILE=" + path, "QUENZ_TIME=0", "QUENZ_COLOR=OFF"}, Stdout::kFile));
      if (std::string(death) == "exit") {
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 3) << run.why();
      } else {
        EXPECT_TRUE(run.killed_by(SIGABRT)) << run.why();
      }
      for (const bool in_file : {true, false}) {
        SCOPED_TRACE(in_file ? "the log file" : "standard output");
        const std::string text = in_file ? read_file(path) : run.out;
        std::smatch match;
        ASSERT_TRUE(std::regex_search(text, match, error_line)) << text.substr(0, 300);
        const int returned = std::stoi(match[1]);
        const std::multiset<std::string> got = with_prefix(whole(text), "m");
        const std::multiset<std::string> expected = ids("m", returned);
        // The interrupted call's own message may or may not be there.
        EXPECT_TRUE(std::includes(got.begin(), got.end(), expected.begin(), expected.end()))
            << got.size() << " messages of the " << returned << " returned";
      }
    }
  }
}

TEST(Reentrancy, APrintfConversionHandlerMayLog) {
  const std::string path = temp_path("conversion.log");
  const ChildRun run =
      run_child({"printf-handler", "log"},
                with_env({"QUENZ_TIME=0", "QUENZ_COLOR=OFF", "QUENZ_FILE=" + path}));
  ASSERT_TRUE(run.exited_ok()) << run.why() << run.err;
  for (const std::string& text : {run.out, read_file(path)}) {
    EXPECT_NE(text.find("[inner] probe (4)" + std::string(23, ' ') + "inside a conversion of 7\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[outer] probe (15)" + std::string(22, ' ') + "outer <7>\n"),
              std::string::npos)
        << text;
  }
}

// The re-entrant path holds up to 2 KiB: a message that fits is whole, whatever the length of
// its first line; a longer one is cut and ends its line, so the next message starts its own.
TEST(Reentrancy, AMessageUpToTheRoomIsWholeAndALongerOneIsCutAndEndsItsLine) {
  const std::string path = temp_path("long.log");
  const ChildRun run =
      run_child({"printf-handler", "long"},
                with_env({"QUENZ_TIME=0", "QUENZ_COLOR=OFF", "QUENZ_FILE=" + path}));
  ASSERT_TRUE(run.exited_ok()) << run.why() << run.err;
  for (const std::string& text : {run.out, read_file(path)}) {
    const std::vector<std::string> lines = lines_of(text);
    const std::string fits = "@fits1 " + std::string(1502, 'x');
    EXPECT_EQ(count_of(text, fits + "\n"), 1u);
    size_t cut = 0;
    for (const std::string& line : lines) {
      if (line.find("@cut2 ") == std::string::npos) continue;
      ++cut;
      EXPECT_LT(line.size(), 2048u);
      EXPECT_GT(line.size(), 1500u);
    }
    EXPECT_EQ(cut, 1u);
    EXPECT_EQ(lines.back().find("[WARN ]["), 0u) << lines.back();
    EXPECT_NE(lines.back().find("outer <7>"), std::string::npos) << lines.back();
  }
}

// QUENZ_STDOUT_RANKS holds for a re-entrant call too: another rank's WARN goes to the file only.
TEST(Reentrancy, TheStdoutRankListHoldsOnTheReentrantPath) {
  const std::string path = temp_path("ranks.log");
  const ChildRun run = run_child(
      {"printf-handler", "log"},
      with_env({"QUENZ_TIME=0", "QUENZ_COLOR=OFF", "QUENZ_FILE=" + path, "QUENZ_STDOUT_RANKS=0",
                "RANK=3", "WORLD_SIZE=4", "LOCAL_RANK=3", "LOCAL_WORLD_SIZE=4"}));
  ASSERT_TRUE(run.exited_ok()) << run.why() << run.err;
  EXPECT_EQ(run.out.find("[inner]"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("[outer]"), std::string::npos) << run.out;
  const std::string file = read_file(path);
  EXPECT_NE(file.find("[inner]"), std::string::npos) << file;
  EXPECT_NE(file.find("[outer]"), std::string::npos) << file;
}

// With ERROR inactive (a threshold below it) the fatal call logs nothing, and still aborts.
TEST(Reentrancy, AFatalCallInsideAConversionAbortsWithTheDiagnostic) {
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "threshold below ERROR" : "ERROR active");
    const ChildRun run =
        run_child({"printf-handler", quiet ? "fatal-quiet" : "fatal"}, with_env({"QUENZ_TIME=0"}));
    EXPECT_TRUE(run.killed_by(SIGABRT)) << run.why();
    EXPECT_EQ(run.out.find("fatal inside a conversion") != std::string::npos, !quiet) << run.out;
    EXPECT_NE(run.err.find("src/quenz/quenz.cpp:"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("quenz_vthrow"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Assertion `false' failed."), std::string::npos) << run.err;
  }
}

TEST(Reentrancy, ForkHandlersOfTheHostMayLog) {
  const std::string path = temp_path("atfork.log");
  const ChildRun run = run_child(
      {"fork-handlers"}, with_env({"QUENZ_TIME=0", "QUENZ_COLOR=OFF", "QUENZ_FILE=" + path}));
  ASSERT_TRUE(run.exited_ok()) << run.why() << run.err;
  for (const std::string& text : {run.out, read_file(path)}) {
    for (const char* expected : {"in prepare\n", "in parent\n", "in child\n", "after the fork\n"}) {
      EXPECT_EQ(count_of(text, expected), 1u) << expected << " in " << text;
    }
  }
}

// A log-rotation handler (SIGHUP) switches the log file while the thread it interrupts is inside
// quenz writing that very file: the switch waits for that call and never hangs; every message
// lands whole in one of the two files, and the file read back is the one asked for last.
TEST(Reentrancy, ALogFileSwitchFromAHandlerNeverHangs) {
  const int count = 2000;  // 200 writes interrupted, so 200 switches
  const std::string first = temp_path("first.log"), second = temp_path("second.log");
  ChildOptions options =
      with_env({"QUENZ_TIME=0", "QUENZ_COLOR=OFF", "QUENZ_FILE=" + first}, Stdout::kNull);
  options.program = QUENZ_ROTATION_HOST;
  options.timeout_s = 60;
  const ChildRun run = run_child({first, second, std::to_string(count)}, options);
  ASSERT_TRUE(run.exited_ok()) << run.why() << run.err;
  EXPECT_EQ(run.err, "file=" + second + " switches=200\n");
  const Messages in_first = whole(read_file(first));
  const Messages in_second = whole(read_file(second));
  std::multiset<std::string> both = in_first.ids;
  both.insert(in_second.ids.begin(), in_second.ids.end());
  EXPECT_EQ(with_prefix(Messages{both, 0, 0, ""}, "m"), ids("m", count));
  EXPECT_EQ(in_second.ids.count("last"), 1u);
  EXPECT_GT(with_prefix(in_first, "m").size(), 500u);  // the switches took effect, both ways
  EXPECT_GT(with_prefix(in_second, "m").size(), 500u);
}

// A rotation handler that interrupts the host's own code — inside malloc, inside fflush(NULL) —
// neither aborts nor hangs the host; every message lands whole in one of the two files, and
// after every call quenz_get_file() names the file asked for last.
TEST(Reentrancy, ALogFileSwitchFromAHandlerInTheHostsOwnCodeIsSafe) {
  for (const char* in : {"malloc", "fflush"}) {
    SCOPED_TRACE(in);
    const int count = 20000;
    const std::string first = temp_path("first.log"), second = temp_path("second.log");
    unlink(first.c_str());
    unlink(second.c_str());
    ChildOptions options =
        with_env({"QUENZ_TIME=0", "QUENZ_COLOR=OFF", "QUENZ_FILE=" + first}, Stdout::kNull);
    options.program = QUENZ_ROTATION_HOST;
    options.timeout_s = 60;
    const ChildRun run = run_child({in, first, second, std::to_string(count)}, options);
    ASSERT_TRUE(run.exited_ok()) << run.why() << run.err;
    EXPECT_EQ(run.err.rfind("stale=0 ", 0), 0u) << run.err;
    std::multiset<std::string> both = whole(read_file(first)).ids;
    const Messages in_second = whole(read_file(second));
    both.insert(in_second.ids.begin(), in_second.ids.end());
    EXPECT_EQ(with_prefix(Messages{both, 0, 0, ""}, "m"), ids("m", count));
  }
}

// The host's SIGSEGV handler reports a crash inside a logging call (a bad %s pointer) with
// QUENZ_FATAL: the messages that the burst before it left in the buffers are written out.
TEST(Reentrancy, AFatalReportOfACrashInsideALoggingCallWritesOutEverythingBefore) {
  if (quenz_test::address_sanitized()) GTEST_SKIP() << "the sanitizer reports the bad pointer";
  const std::string path = temp_path("crash-inside.log");
  for (const Stdout out : {Stdout::kPipe, Stdout::kFile}) {
    const ChildRun run =
        run_child({"crash-inside", "20"},
                  with_env({"QUENZ_FILE=" + path, "QUENZ_TIME=0", "QUENZ_COLOR=OFF"}, out));
    EXPECT_TRUE(run.killed_by(SIGABRT)) << run.why();
    for (const std::string& text : {read_file(path), run.out}) {
      const Messages messages = whole(text);
      EXPECT_EQ(with_prefix(messages, "m"), ids("m", 20));
      EXPECT_EQ(messages.ids.count("crashed"), 1u);
    }
    unlink(path.c_str());
  }
}

// Messages of 10 KiB go to a slow pipe in several writes each; a handler that logs in the middle
// of one never lands inside it: its line follows the interrupted message. (Handler lines that
// pile up beyond 2 KiB during one blocked write go to the log file only.)
TEST(Reentrancy, AHandlersMessageNeverLandsInsideAPartlyWrittenOne) {
  const int count = sanitized() ? 100 : 400;
  const std::string path = temp_path("big.log");
  ChildOptions options = with_env({"QUENZ_TIME=0", "QUENZ_COLOR=OFF", "QUENZ_FILE=" + path});
  options.read_pause_us = 50;
  options.read_size = 1024;
  const ChildRun run = run_child({"big-handler", "300", std::to_string(count)}, options);
  ASSERT_TRUE(run.exited_ok()) << run.why() << run.err;
  int calls = 0;
  ASSERT_EQ(sscanf(run.err.c_str(), "handler calls: %d", &calls), 1) << run.err;
  EXPECT_GT(calls, 0);
  const std::multiset<std::string> every_handler_line = ids("h", calls + 1, 1);
  const Messages in_file = whole(read_file(path));
  EXPECT_EQ(with_prefix(in_file, "m"), ids("m", count));
  EXPECT_EQ(with_prefix(in_file, "h"), every_handler_line);
  const Messages on_stdout = whole(run.out);
  EXPECT_EQ(with_prefix(on_stdout, "m"), ids("m", count));
  const std::multiset<std::string> handler_lines = with_prefix(on_stdout, "h");
  EXPECT_TRUE(std::includes(every_handler_line.begin(), every_handler_line.end(),
                            handler_lines.begin(), handler_lines.end()));
  EXPECT_GT(handler_lines.size(), every_handler_line.size() / 2);
}

// ---- Small stacks ---------------------------------------------------------------------------

TEST(Stacks, LoggingWorksOnSixteenKilobyteStacks) {
  if (sanitized()) GTEST_SKIP() << "sanitizers need far larger stacks";
  if (getauxval(AT_MINSIGSTKSZ) > 16384) GTEST_SKIP() << "this machine's signal frames are larger";
  const ChildRun run = run_child({"small-stacks"}, with_env({"QUENZ_TIME=0", "QUENZ_COLOR=OFF"}));
  ASSERT_TRUE(run.exited_ok()) << run.why();
  EXPECT_NE(run.out.find("from a thread with a 16 KiB stack\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("from a handler on a 16 KiB stack\n"), std::string::npos) << run.out;
}

TEST(Stacks, FatalWorksOnAThirtyTwoKilobyteSignalStack) {
  if (sanitized()) GTEST_SKIP() << "sanitizers need far larger stacks";
  if (getauxval(AT_MINSIGSTKSZ) > 32768) GTEST_SKIP() << "this machine's signal frames are larger";
  const ChildRun run = run_child({"fatal-altstack"}, with_env({"QUENZ_TIME=0", "QUENZ_COLOR=OFF"}));
  EXPECT_TRUE(run.killed_by(SIGABRT)) << run.why();
  EXPECT_NE(run.out.find("fatal on a 32 KiB stack\n"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("Assertion `false' failed."), std::string::npos) << run.err;
}

}  // namespace
