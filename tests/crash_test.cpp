// The crash report (QUENZ_CRASH=ON): the process dies of the same signal as without quenz,
// every message logged before the signal is on both sinks, and the report names the signal and
// the frames that led to it, with offsets that addr2line turns into source lines. Each case runs
// the probe host in a child process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "capture.h"
#include "child.h"

namespace {

using quenz_test::ChildOptions;
using quenz_test::ChildRun;
using quenz_test::command_output;
using quenz_test::count_of;
using quenz_test::ids;
using quenz_test::lines_of;
using quenz_test::read_file;
using quenz_test::run_child;
using quenz_test::Stdout;
using quenz_test::temp_path;
using quenz_test::whole_messages;
using quenz_test::with_env;
using quenz_test::with_prefix;

class Crash : public testing::Test {
 protected:
  void SetUp() override {
    // The sanitizers handle these signals themselves, before the library loads.
    if (quenz_test::sanitized()) GTEST_SKIP() << "the sanitizer owns the fatal signals";
  }
};

// The line of the probe's source where `function`'s "CRASH HERE" mark is.
int crash_line(const std::string& function) {
  std::ifstream source(QUENZ_PROBE_SOURCE);
  bool inside = false;
  int number = 0;
  for (std::string line; std::getline(source, line);) {
    ++number;
    if (line.find(function + "(") != std::string::npos) inside = true;
    if (inside && line.find("CRASH HERE") != std::string::npos) return number;
  }
  return -1;
}

// The lines of a log that are not the report's, colours taken off: the probe's own messages.
std::string without_report(const std::string& text) {
  std::string kept;
  for (const std::string& line : lines_of(quenz_test::visible(text))) {
    if (line.find("][crash] ") == std::string::npos) kept += line + "\n";
  }
  return kept;
}

struct Death {
  const char* kind;
  int signal_number;
  const char* first_line;  // how the report begins
  const char* function;    // where the signal comes from
};

const Death kDeaths[] = {
    {"segv", SIGSEGV, "SIGSEGV (segmentation fault) at address 0x10, code SEGV_MAPERR",
     "quenz_probe_segv"},
    {"bus", SIGBUS, "SIGBUS (bus error) at address 0x", "quenz_probe_bus"},
    {"fpe", SIGFPE, "SIGFPE (arithmetic error) at address 0x", "quenz_probe_fpe"},
    {"ill", SIGILL, "SIGILL (illegal instruction) at address 0x", "quenz_probe_ill"},
    {"abort", SIGABRT, "SIGABRT (aborted), thread ", "quenz_probe_abort"},
};

// Every fatal signal, with standard output a pipe or a file, in a burst (messages still held in
// the buffers) or after a pause (all written out): the same death, every message on both sinks,
// and a report that names the signal and a frame of the function it came from.
TEST_F(Crash, AFatalSignalIsReportedAndKillsAsWithoutTheLibrary) {
  for (const Death& death : kDeaths) {
    for (const Stdout out : {Stdout::kPipe, Stdout::kFile}) {
      for (const char* situation : {"burst", "idle"}) {
        SCOPED_TRACE(std::string(death.kind) + (out == Stdout::kPipe ? " pipe " : " file ") +
                     situation);
        const std::string path = temp_path("crash.log");
        const ChildRun run =
            run_child({"die", death.kind, situation, "300"},
                      with_env({"QUENZ_CRASH=ON", "QUENZ_FILE=" + path, "QUENZ_TIME=0"}, out));
        EXPECT_TRUE(run.killed_by(death.signal_number)) << run.why();
        for (const std::string& text : {read_file(path), run.out}) {
          EXPECT_EQ(with_prefix(whole_messages(without_report(text), "die"), "m"), ids("m", 300));
          EXPECT_NE(text.find(death.first_line), std::string::npos) << text.substr(text.size() / 2);
          EXPECT_NE(text.find(std::string(" ") + death.function + "+0x"), std::string::npos);
        }
        // Every line of the report has the header: a file's lines are all of one kind.
        for (const std::string& line : lines_of(read_file(path))) {
          EXPECT_TRUE(line.rfind("[WARN ][", 0) == 0 || line.rfind("[ERROR][", 0) == 0) << line;
        }
      }
    }
  }
}

// The offset printed for a frame is the one addr2line takes: it gives the line of the probe's
// source where the signal came from.
TEST_F(Crash, AFramesOffsetGivesItsSourceLineThroughAddr2line) {
  if (command_output("command -v addr2line").empty()) GTEST_SKIP() << "no addr2line";
  for (const Death& death : kDeaths) {
    if (death.signal_number == SIGABRT) continue;  // the frame is in the C library
    const ChildRun run = run_child({"die", death.kind, "burst", "1"},
                                   with_env({"QUENZ_CRASH=ON", "QUENZ_COLOR=OFF"}));
    const std::regex frame(std::string("#0 0x[0-9a-f]+ ") + death.function +
                           "\\+0x[0-9a-f]+ \\((.*)\\+(0x[0-9a-f]+)\\)");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(run.out, match, frame)) << run.out;
    EXPECT_EQ(match[1].str(), QUENZ_PROBE);
    const std::string where =
        command_output("addr2line -e " + match[1].str() + " " + match[2].str());
    EXPECT_NE(where.find("probe.c:" + std::to_string(crash_line(death.function))),
              std::string::npos)
        << death.kind << ": " << where;
  }
}

// The report is expanded as a printf format: a '%' in the thread's name or in an object's path
// prints as itself and takes no argument.
TEST_F(Crash, APercentInTheThreadNameOrTheObjectPathPrintsAsItself) {
  const std::string dir = temp_path("odd%s%n dir");
  mkdir(dir.c_str(), 0700);
  const std::string program = dir + "/probe";
  ASSERT_EQ(command_output("cp '" + std::string(QUENZ_PROBE) + "' '" + program + "' && echo ok"),
            "ok\n");
  ChildOptions options =
      with_env({"QUENZ_CRASH=ON", "QUENZ_COLOR=OFF", "PROBE_THREAD_NAME=t%s%n%d"});
  options.program = program.c_str();
  const ChildRun run = run_child({"die", "segv", "burst", "1"}, options);
  EXPECT_TRUE(run.killed_by(SIGSEGV)) << run.why();
  EXPECT_NE(run.out.find("\"t%s%n%d\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("(" + program + "+0x"), std::string::npos) << run.out;
}

// In a shared object's frames too (the library's own, below the call that crashed), a frame's
// offset is the one addr2line takes: it names the function the report names, and the call chain
// is the one the probe made.
TEST_F(Crash, AFramesOffsetInASharedObjectNamesItsFunctionThroughAddr2line) {
  if (command_output("command -v addr2line").empty()) GTEST_SKIP() << "no addr2line";
  const ChildRun run =
      run_child({"crash-in-thread"}, with_env({"QUENZ_CRASH=ON", "QUENZ_COLOR=OFF"}));
  EXPECT_TRUE(run.killed_by(SIGSEGV)) << run.why();
  const std::regex frame(
      "#[0-9]+ 0x[0-9a-f]+ ([^ ]+)\\+0x[0-9a-f]+ \\((.*\\.so[.0-9]*)\\+(0x[0-9a-f]+)\\)");
  int checked = 0;
  bool saw_entry = false;
  for (const std::string& line : lines_of(run.out)) {
    std::smatch match;
    if (!std::regex_search(line, match, frame)) continue;
    if (match[2].str().find("libquenz") == std::string::npos) continue;
    saw_entry |= match[1].str() == "quenz_log";
    const std::string named =
        command_output("addr2line -f -e '" + match[2].str() + "' " + match[3].str());
    EXPECT_EQ(named.substr(0, named.find('\n')), match[1].str()) << line;
    ++checked;
  }
  EXPECT_GE(checked, 2) << run.out;
  EXPECT_TRUE(saw_entry) << run.out;  // the exported entry point the probe called
}

// Without the variable nothing changes: the same death, no report.
TEST_F(Crash, WithoutTheVariableThereIsNoReport) {
  for (const char* value : {"", "on", "1"}) {
    std::vector<std::string> env = {"QUENZ_COLOR=OFF"};
    if (*value != '\0') env.push_back(std::string("QUENZ_CRASH=") + value);
    const ChildRun run = run_child({"die", "segv", "burst", "5"}, with_env(env));
    EXPECT_TRUE(run.killed_by(SIGSEGV)) << run.why();
    EXPECT_EQ(run.out.find("[crash]"), std::string::npos) << run.out;
  }
}

// A stack overflow on the main thread is reported from the alternate stack the library gave it.
TEST_F(Crash, AStackOverflowOnTheMainThreadIsReported) {
  const ChildRun run =
      run_child({"die", "overflow", "burst", "5"}, with_env({"QUENZ_CRASH=ON", "QUENZ_COLOR=OFF"}));
  EXPECT_TRUE(run.killed_by(SIGSEGV)) << run.why();
  EXPECT_NE(run.out.find("SIGSEGV (segmentation fault)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" quenz_probe_overflow+0x"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" more times)"), std::string::npos) << run.out;
}

// A stack overflow on a thread that has logged is reported from the signal stack its first
// message gave it, and the messages the process held are kept.
TEST_F(Crash, AStackOverflowOnAnotherThreadIsReportedWithEveryMessage) {
  const std::string path = temp_path("overflow.log");
  const ChildRun run = run_child({"die", "overflow-thread", "burst", "50"},
                                 with_env({"QUENZ_CRASH=ON", "QUENZ_COLOR=OFF", "QUENZ_FILE=" + path}));
  EXPECT_TRUE(run.killed_by(SIGSEGV)) << run.why();
  for (const std::string& text : {read_file(path), run.out}) {
    EXPECT_EQ(with_prefix(whole_messages(without_report(text), "die"), "m"), ids("m", 50)) << text;
    EXPECT_NE(text.find("SIGSEGV (segmentation fault)"), std::string::npos) << text;
    EXPECT_NE(text.find(" quenz_probe_overflow+0x"), std::string::npos) << text;
  }
}

// A termination signal, raised or sent from outside: the sinks are written out, one line says
// which signal ended the process, and it ends of that signal.
TEST_F(Crash, ATerminationSignalIsNamedAndEndsTheProcess) {
  const std::string path = temp_path("term.log");
  const ChildRun raised = run_child(
      {"die", "term", "burst", "300"},
      with_env({"QUENZ_CRASH=ON", "QUENZ_FILE=" + path, "QUENZ_COLOR=OFF", "QUENZ_TIME=0"}));
  EXPECT_TRUE(raised.killed_by(SIGTERM)) << raised.why();
  for (const std::string& text : {read_file(path), raised.out}) {
    EXPECT_EQ(with_prefix(whole_messages(without_report(text), "die"), "m"), ids("m", 300));
    EXPECT_NE(text.find("terminated by SIGTERM (terminated), sent by process "), std::string::npos)
        << text.substr(text.size() / 2);
  }

  // From outside, as a launcher stops a rank: the test sends it once the rank waits.
  ChildOptions options =
      with_env({"QUENZ_CRASH=ON", "QUENZ_FILE=" + path, "QUENZ_COLOR=OFF", "QUENZ_TIME=0"});
  int out = -1, err = -1;
  const pid_t pid = quenz_test::spawn_child({"die", "wait", "burst", "50"}, options, &out, &err);
  ASSERT_GT(pid, 0);
  char waiting[16] = {};
  ASSERT_GT(read(err, waiting, sizeof waiting - 1), 0);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  close(out);
  close(err);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_NE(read_file(path).find("terminated by SIGTERM (terminated), sent by process " +
                                 std::to_string(getpid())),
            std::string::npos);
}

// Standard output a full pipe that nobody reads: a termination signal still ends the process, the
// write-out given about a second; a second signal once it has waited 100 ms ends it at once.
TEST_F(Crash, AFullPipeKeepsNoProcessFromEnding) {
  for (const bool second : {false, true}) {
    SCOPED_TRACE(second ? "a second signal" : "one signal");
    const std::string path = temp_path("full-pipe.log");
    int never_read[2];
    ASSERT_EQ(pipe(never_read), 0);
    ChildOptions options = with_env({"QUENZ_CRASH=ON", "QUENZ_FILE=" + path, "QUENZ_COLOR=OFF"});
    options.out = Stdout::kFd;
    options.out_fd = never_read[1];
    const pid_t pid = quenz_test::spawn_child({"die", "wait", "burst", "100000"}, options);
    close(never_read[1]);
    ASSERT_GT(pid, 0);
    usleep(300 * 1000);  // the pipe is full, the burst waits in a write
    kill(pid, SIGTERM);
    if (second) {
      // Once the handler waits for the pipe to take more (in poll, where the write it
      // interrupted was in write), the second signal comes.
      const std::string syscall_path = "/proc/" + std::to_string(pid) + "/syscall";
      for (int waited = 0; waited < 5000; ++waited) {
        if (read_file(syscall_path).rfind(std::to_string(SYS_poll) + " ", 0) == 0) break;
        usleep(1000);
      }
      usleep(150 * 1000);
      kill(pid, SIGINT);
    }
    int status = 0;
    pid_t ended = 0;
    for (int waited = 0; waited < 1000 && ended == 0; ++waited) {  // 10 s at most
      ended = waitpid(pid, &status, WNOHANG);
      if (ended == 0) usleep(10 * 1000);
    }
    if (ended == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    close(never_read[0]);
    ASSERT_NE(ended, 0) << "still alive 10 s after the signal";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == (second ? SIGINT : SIGTERM)) << status;
    EXPECT_NE(read_file(path).find("terminated by SIGTERM (terminated), sent by process "),
              std::string::npos);
  }
}

// A host that handles SIGTERM itself keeps its handler.
TEST_F(Crash, AHostsOwnHandlerIsKept) {
  const ChildRun run =
      run_child({"die", "term", "burst", "3"}, with_env({"QUENZ_CRASH=ON", "PROBE_OWN_SIGTERM=1"}));
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 7) << run.why();
  EXPECT_EQ(run.err, "host handler\n");
  EXPECT_EQ(run.out.find("terminated by"), std::string::npos);
}

// Another library's fault handler, there at load (a constructor's) or installed after it (in
// MPI_Init): alone it takes the fault and no report is made; after
// quenz_reclaim_crash_handlers the report comes first and the fault is then handed on to that
// handler, which sees the fault itself (its address), and the process dies of it.
TEST_F(Crash, ReclaimedHandlersReportAndHandTheFaultOn) {
  const struct {
    const char* when;
    bool reclaim;
  } cases[] = {{"early", false}, {"late", false}, {"early", true}, {"late", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.when) + (c.reclaim ? " reclaimed" : ""));
    const std::string path = temp_path("reclaim.log");
    std::vector<std::string> env = {"QUENZ_CRASH=ON", "QUENZ_FILE=" + path, "QUENZ_TIME=0",
                                    std::string("PROBE_OWN_SIGSEGV=") + c.when};
    if (c.reclaim) env.push_back("PROBE_RECLAIM=1");
    const ChildRun run = run_child({"die", "segv", "burst", "300"}, with_env(env));
    EXPECT_TRUE(run.killed_by(SIGSEGV)) << run.why();
    EXPECT_EQ(run.err, "own handler: address 0x10\n");
    const std::string text = read_file(path);
    EXPECT_EQ(text.find("SIGSEGV (segmentation fault) at address 0x10") != std::string::npos,
              c.reclaim)
        << text.substr(text.size() / 2);
    if (c.reclaim) {
      EXPECT_EQ(with_prefix(whole_messages(without_report(text), "die"), "m"), ids("m", 300));
    }
  }
}

// Where room is short the report is still made: a fault on a thread of the smallest stack, on
// an alternate signal stack of 8 KiB (the signal frame alone takes up to 3.5 KiB with AVX-512),
// and with a stack pointer that points nowhere, where walking the stack would fault in the
// handler: then the interrupted frame alone is named.
TEST_F(Crash, AReportIsMadeOnASmallStackAndWithAStackPointerThatPointsNowhere) {
  const struct {
    const char* kind;
    const char* altstack;  // bytes, or null for the library's own
    const char* frame;
  } cases[] = {
      {"segv-small-thread", nullptr, " quenz_probe_segv+0x"},
      {"segv", "8192", " quenz_probe_segv+0x"},
      {"garbage-sp", nullptr, " quenz_probe_garbage_stack_pointer+0x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string path = temp_path("small.log");
    std::vector<std::string> env = {"QUENZ_CRASH=ON", "QUENZ_FILE=" + path, "QUENZ_TIME=0"};
    if (c.altstack != nullptr) env.push_back(std::string("PROBE_ALTSTACK=") + c.altstack);
    const ChildRun run = run_child({"die", c.kind, "burst", "100"}, with_env(env));
    EXPECT_TRUE(run.killed_by(SIGSEGV)) << run.why();
    const std::string text = read_file(path);
    EXPECT_EQ(with_prefix(whole_messages(without_report(text), "die"), "m"), ids("m", 100));
    EXPECT_NE(text.find("SIGSEGV (segmentation fault) at address 0x10"), std::string::npos)
        << text.substr(text.size() / 2);
    EXPECT_NE(text.find(c.frame), std::string::npos) << text.substr(text.size() / 2);
    if (strcmp(c.kind, "garbage-sp") == 0) {
      EXPECT_NE(text.find("; the stack pointer 0x10 is not readable: no frames past the first"),
                std::string::npos)
          << text.substr(text.size() / 2);
    }
  }
}

// A fatal signal reaches two logging threads at once. The one that reports may find the file
// held by the other, interrupted in the middle of a call (or stopped inside the lock's own
// taking or letting go): whatever the two logged before the signals set out is in the file all
// the same. A run takes a moment, and the window is narrow: twenty.
TEST_F(Crash, ASignalOnTwoThreadsAtOnceLosesNothingLogged) {
  for (int run_index = 0; run_index < 20; ++run_index) {
    SCOPED_TRACE("run " + std::to_string(run_index));
    const std::string path = temp_path("two.log");
    const std::string progress = temp_path("two.progress");
    unlink(path.c_str());
    const ChildRun run = run_child({"two-thread-signal", progress},
                                   with_env({"QUENZ_CRASH=ON", "QUENZ_FILE=" + path}));
    ASSERT_TRUE(run.killed_by(SIGSEGV)) << run.why();
    long noted_progress[4] = {-1, -1, -1, -1};  // live, then when the signals set out
    std::ifstream noted(progress, std::ios::binary);
    noted.read(reinterpret_cast<char*>(noted_progress), sizeof noted_progress);
    const long* last = noted_progress + 2;
    const std::string text = read_file(path);
    const quenz_test::Messages messages = whole_messages(without_report(text), "two");
    for (int thread = 0; thread < 2; ++thread) {
      const std::string prefix = thread == 0 ? "a" : "b";
      std::multiset<std::string> got = with_prefix(messages, prefix);
      // Those logged after the signals set out (while the report was made) may be there or not.
      for (auto at = got.begin(); at != got.end();) {
        at = std::stol(at->substr(1)) > last[thread] ? got.erase(at) : std::next(at);
      }
      const auto expected = ids(prefix, static_cast<int>(last[thread]) + 1);
      EXPECT_TRUE(got == expected) << quenz_test::id_difference(got, expected);
    }
    EXPECT_NE(text.find("SIGSEGV (segmentation fault), sent by process"), std::string::npos)
        << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
  }
}

// The frames are named from their objects' files: one that cannot be opened (a FIFO stands in
// for a hung network file system, where an open never returns) holds the report back two
// seconds at most. The frames are there all the same, by address, and everything logged before.
TEST_F(Crash, AnObjectThatCannotBeOpenedHoldsTheReportBackBriefly) {
  const std::string object = temp_path("fault_object.so");
  const std::string fifo = object + " (deleted)";
  unlink(fifo.c_str());
  ASSERT_EQ(system(("cp '" QUENZ_FAULT_OBJECT "' '" + object + "'").c_str()), 0);
  const std::string path = temp_path("object.log");
  unlink(path.c_str());
  ChildOptions options = with_env({"QUENZ_CRASH=ON", "QUENZ_FILE=" + path, "QUENZ_COLOR=OFF"});
  options.timeout_s = 20;
  const ChildRun run = run_child({"fault-in-object", object, "50"}, options);
  unlink(fifo.c_str());
  ASSERT_TRUE(run.killed_by(SIGSEGV)) << run.why();
  for (const std::string& text : {read_file(path), run.out}) {
    EXPECT_EQ(with_prefix(whole_messages(without_report(text), "obj"), "m"), ids("m", 50));
    EXPECT_NE(text.find("SIGSEGV (segmentation fault) at address 0x0"), std::string::npos) << text;
    EXPECT_NE(text.find("the frames below are not named"), std::string::npos) << text;
    // The frame in the object, and those that called it, by address and their place in their
    // objects (read from /proc/self/maps, not from the objects).
    EXPECT_NE(text.find("fault_object.so (deleted)+0x"), std::string::npos) << text;
    const std::regex frame("\\]\\[crash\\] +#([0-9]+) 0x[0-9a-f]+ \\(.*\\+0x[0-9a-f]+\\)$");
    int frames = 0;
    for (const std::string& line : lines_of(text)) frames += std::regex_search(line, frame);
    EXPECT_GE(frames, 3) << text;
  }
}

// A message with the caller's stack: the expanded text, then a frame a line, the caller first.
TEST(LogStack, TheMessageAndTheCallersFramesAreOneMessage) {
  const ChildRun run = run_child({"log-stack"}, with_env({"QUENZ_COLOR=OFF"}));
  ASSERT_TRUE(run.exited_ok()) << run.why();
  std::vector<std::string> got;  // the probe's settings line left out
  for (const std::string& line : lines_of(run.out)) {
    if (line.find("][here] ") != std::string::npos) got.push_back(line);
  }
  ASSERT_GE(got.size(), 3u) << run.out;
  EXPECT_EQ(got[0].rfind("[WARN ][", 0), 0u) << got[0];
  EXPECT_NE(got[0].find("][here] probe (40) "), std::string::npos) << got[0];
  EXPECT_NE(got[0].find(" at 5% of the work"), std::string::npos) << got[0];
  EXPECT_NE(got[1].find("#0 0x"), std::string::npos) << got[1];
  EXPECT_NE(got[1].find(" quenz_probe_log_stack+0x"), std::string::npos) << got[1];
  EXPECT_NE(run.out.find(" main+0x"), std::string::npos) << run.out;
  EXPECT_EQ(got.size(), lines_of(run.out).size() - 1) << run.out;
  // Below the threshold it writes nothing.
  const ChildRun quiet = run_child({"log-stack"}, with_env({"QUENZ_LOG=ERROR"}));
  EXPECT_EQ(quiet.out.find("[here]"), std::string::npos) << quiet.out;
}

// Short of memory, the message goes out without its stack, and nothing is thrown at the caller
// (a C host would end in std::terminate).
TEST(LogStack, ShortOfMemoryTheMessageGoesOutAlone) {
  if (quenz_test::sanitized()) GTEST_SKIP() << "the host replaces malloc, as the sanitizers do";
  ChildOptions options = with_env({"QUENZ_COLOR=OFF"});
  options.program = QUENZ_NO_MEMORY_HOST;
  const ChildRun run = run_child({}, options);
  ASSERT_TRUE(run.exited_ok()) << run.why() << run.err;
  EXPECT_NE(run.out.find("][host] no_memory_host (2) "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("@stack 5\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("returned\n"), std::string::npos) << run.out;
}

// The library's own fatal path reports itself; its abort is not reported a second time, whether
// it interrupted a logging call or not.
TEST_F(Crash, TheLibrarysOwnFatalPathIsNotReportedTwice) {
  const std::vector<std::string> calls[] = {{"signal-fatal", "200"}, {"fatal-altstack"}};
  for (const std::vector<std::string>& call : calls) {
    const ChildRun run =
        run_child(call, with_env({"QUENZ_CRASH=ON", "QUENZ_COLOR=OFF", "QUENZ_TIME=0"}));
    EXPECT_TRUE(run.killed_by(SIGABRT)) << call[0] << ": " << run.why();
    EXPECT_NE(run.out.find("[ERROR]"), std::string::npos) << call[0] << ": " << run.out;
    EXPECT_EQ(run.out.find("SIGABRT"), std::string::npos) << call[0] << ": " << run.out;
  }
}

// A thread crashes inside a logging call while the main thread logs: the report never waits for
// a lock the other thread holds for longer than a moment, and the process always dies.
TEST_F(Crash, ACrashInsideALoggingCallOnAnotherThreadNeverHangs) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    ChildOptions options = with_env({"QUENZ_CRASH=ON", "QUENZ_COLOR=OFF"}, Stdout::kNull);
    options.timeout_s = 20;
    const ChildRun run = run_child({"crash-in-thread"}, options);
    ASSERT_TRUE(run.killed_by(SIGSEGV)) << "attempt " << attempt << ": " << run.why();
  }
}

}  // namespace
