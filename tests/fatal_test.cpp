// The fatal path: log at ERROR, flush every stream, abort with the assertion diagnostic.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "capture.h"

namespace {

using quenz_test::normalize_time;
using quenz_test::read_file;
using quenz_test::temp_path;

// The source is named as the project names it, not by the path of the tree it was built in.
const char* const kDiagnostic =
    ": src/quenz/quenz.cpp:[0-9]+: .*quenz_vthrow.*Assertion `false' failed";

// Death tests run the statement in a child; it sends its standard output to `path` so the
// parent can read what reached it before the abort (no exit handler runs after one).
void redirect_stdout(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 1);
  close(fd);
}

void vthrow_wrapper(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  quenz_vthrow("wrap", "w.c", 5, fmt, args);
}

using Fatal = quenz_test::Fresh;

TEST_F(Fatal, LogsAtErrorFlushesAndAborts) {
  const std::string out = temp_path("stdout");
  EXPECT_EXIT(
      {
        redirect_stdout(out);
        quenz_throw("io", "src/disk.c", 12, "cannot open %s", "x.bin");
        _exit(0);  // never reached
      },
      testing::KilledBySignal(SIGABRT), kDiagnostic);
  EXPECT_EQ(normalize_time(read_file(out)),
            "[\033[1;31mERROR\033[0m][  T.TT][\033[1mio\033[0m] \033[1mdisk\033[0m"
            " (\033[1m12\033[0m)" +
                std::string(26, ' ') + "\033[1;31mcannot open x.bin\033[0m\n");
}

TEST_F(Fatal, EveryLineGetsTheHeaderAndTheListIsExpanded) {
  const std::string out = temp_path("stdout");
  quenz_set_color(0);
  EXPECT_EXIT(
      {
        redirect_stdout(out);
        vthrow_wrapper("a=%d\nb=%s", 1, "two");
      },
      testing::KilledBySignal(SIGABRT), kDiagnostic);
  const std::string header = "[ERROR][  T.TT][wrap] w (5)" + std::string(28, ' ');
  EXPECT_EQ(normalize_time(read_file(out)), header + "a=1\n" + header + "b=two\n");
}

TEST_F(Fatal, LogFileAndTheHostsOwnStreamsAreWrittenOut) {
  const std::string log = temp_path("fatal.log");
  const std::string own = temp_path("own.txt");
  const std::string out = temp_path("stdout");  // made here, so that this process removes it
  EXPECT_EXIT(
      {
        redirect_stdout(out);
        quenz_set_file(log.c_str());
        FILE* host_stream = fopen(own.c_str(), "w");
        fputs("host data", host_stream);
        quenz_throw("", "", 0, "dying");
      },
      testing::KilledBySignal(SIGABRT), kDiagnostic);
  EXPECT_EQ(normalize_time(read_file(log)), "[ERROR][  T.TT] " + std::string(39, ' ') + "dying\n");
  EXPECT_EQ(read_file(own), "host data");
}

TEST_F(Fatal, SilencedOrNullFormatStillAborts) {
  const std::string out = temp_path("stdout");
  const std::string log = temp_path("silent.log");
  EXPECT_EXIT(
      {
        redirect_stdout(out);
        quenz_set_file(log.c_str());
        quenz_set_level(static_cast<quenz_level_t>(0));
        quenz_throw("t", "f.c", 1, "not shown");
      },
      testing::KilledBySignal(SIGABRT), kDiagnostic);
  EXPECT_EQ(read_file(out), "");
  EXPECT_EQ(read_file(log), "");
  EXPECT_EXIT(
      {
        redirect_stdout(out);
        quenz_throw("t", "f.c", 1, nullptr);
      },
      testing::KilledBySignal(SIGABRT), kDiagnostic);
  EXPECT_EQ(read_file(out), "");
}

}  // namespace
