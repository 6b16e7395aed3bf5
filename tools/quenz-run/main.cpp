// quenz-run [OPTIONS] [--] PROGRAM [ARGS...]: runs PROGRAM with its standard output and error
// captured, and writes every line it prints as a quenz message (tags stdout and stderr, the file
// field PROGRAM's name), then one message (tag run) that says how PROGRAM ended; and ends as
// PROGRAM did. docs/run.md is the manual.
//
// Invariant: one thread. Every byte PROGRAM's processes wrote to the pipes before they ended is
// read and written (until every writer has closed them, or --linger after PROGRAM ended); the
// signals it forwards are read from a signalfd, so none is lost and no handler runs.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <quenz/quenz.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "lines.h"
#include "program.h"

// Tells the library loaded in this process that it is quenz-run's: QUENZ_CRASH, QUENZ_STACKS_*
// and QUENZ_WRITE_OUT are for PROGRAM.
extern "C" __attribute__((visibility("default"), used)) const char quenz_run_self[] = "quenz-run";

namespace quenz_run {

namespace {

constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGCONT};

uint64_t monotonic_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

struct Options {
  quenz_level_t stdout_level = QUENZ_INFO;
  quenz_level_t stderr_level = QUENZ_WARN;
  double progress = 10;
  double quiet = 0;  // 0: no quiet watch
  double linger = 2;
  bool preload = true;
  bool mpi = false;
  char** program = nullptr;
};

// One line, and status 2, before PROGRAM starts.
[[noreturn]] void usage_error(const std::string& why) {
  fprintf(stderr, "quenz-run: %s (quenz-run --help lists the options)\n", why.c_str());
  exit(2);
}

quenz_level_t read_level(const char* option, const char* text) {
  static const struct {
    const char* name;
    quenz_level_t level;
  } kLevels[] = {{"ERROR", QUENZ_ERROR}, {"WARN", QUENZ_WARN},   {"WARNING", QUENZ_WARN},
                 {"INFO", QUENZ_INFO},   {"DEBUG", QUENZ_DEBUG}, {"TRACE", QUENZ_TRACE}};
  for (const auto& known : kLevels) {
    if (strcasecmp(text, known.name) == 0) return known.level;
  }
  usage_error(std::string(option) + ": unknown level \"" + text +
              "\" (ERROR, WARN, INFO, DEBUG or TRACE)");
}

double read_seconds(const char* option, const char* text) {
  char* end = nullptr;
  const double value = strtod(text, &end);
  if (end == text || *end != '\0' || !(value >= 0) || value > 1e9) {
    usage_error(std::string(option) + ": not a number of seconds: \"" + text + "\"");
  }
  return value;
}

Options read_options(int argc, char** argv) {
  Options options;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string name = arg;
    const char* value = nullptr;
    const size_t equals = arg.find('=');
    if (equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = argv[i] + equals + 1;
    }
    const auto needs_value = [&]() {
      if (value != nullptr) return value;
      if (i + 1 >= argc) usage_error(name + " needs a value");
      return static_cast<const char*>(argv[++i]);
    };
    if (name == "--stdout-level") {
      options.stdout_level = read_level("--stdout-level", needs_value());
    } else if (name == "--stderr-level") {
      options.stderr_level = read_level("--stderr-level", needs_value());
    } else if (name == "--progress") {
      options.progress = read_seconds("--progress", needs_value());
    } else if (name == "--quiet") {
      options.quiet = read_seconds("--quiet", needs_value());
    } else if (name == "--linger") {
      options.linger = read_seconds("--linger", needs_value());
    } else if (name == "--no-preload" && value == nullptr) {
      options.preload = false;
    } else if (name == "--mpi" && value == nullptr) {
      options.mpi = true;
    } else if (name == "--help" || name == "-h") {
      printf(
          "usage: quenz-run [OPTIONS] [--] PROGRAM [ARGS...]\n"
          "Runs PROGRAM and writes every line it prints as a quenz message.\n"
          "  --stdout-level LEVEL  the level of its standard output's lines (INFO)\n"
          "  --stderr-level LEVEL  the level of its standard error's lines (WARN)\n"
          "  --progress SECONDS    a progress line goes out at most this often (10)\n"
          "  --quiet SECONDS       its stack report when it prints and logs nothing that long\n"
          "  --linger SECONDS      how long to read after it ended (2)\n"
          "  --no-preload          do not preload libquenz into it\n"
          "  --mpi                 preload the MPI layer that matches its MPI library\n");
      exit(0);
    } else {
      usage_error("unknown option " + arg);
    }
  }
  if (i >= argc) usage_error("no PROGRAM to run");
  options.program = argv + i;
  return options;
}

// One captured stream.
struct Stream {
  int fd = -1;
  quenz_level_t level = QUENZ_INFO;
  const char* tag = "";
  const char* name = "";
  Lines* lines = nullptr;
  bool wrote = false;  // since the sinks were last written out
};

// A captured line is a message as any other: the threshold and the per-tag levels decide.
void write_line(void* context, const char* text, size_t size) {
  Stream& stream = *static_cast<Stream*>(context);
  if (quenz_is_active_tag(stream.level, stream.tag) == 0) return;
  quenz_log_text(stream.level, stream.tag, stream.name, 0, text, size);
  stream.wrote = true;
}

void log_run(quenz_level_t level, const char* name, const std::string& text) {
  if (quenz_is_active_tag(level, "run") != 0) {
    quenz_log_text(level, "run", name, 0, text.data(), text.size());
  }
}

// Reads what the pipe holds now; false once every writer has closed it.
bool read_stream(Stream& stream, char* buffer, size_t room) {
  for (int reads = 0; reads < 16; ++reads) {
    const ssize_t got = read(stream.fd, buffer, room);
    if (got > 0) {
      stream.lines->take(buffer, static_cast<size_t>(got), monotonic_us());
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    stream.lines->finish();
    close(stream.fd);
    stream.fd = -1;
    return false;
  }
  return true;
}

// Whether `pid` handles `number` (its SigCgt), so that sending it cannot end it.
bool catches(pid_t pid, int number) {
  FILE* status = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (status == nullptr) return false;
  char line[256];
  bool caught = false;
  while (fgets(line, sizeof line, status) != nullptr) {
    if (strncmp(line, "SigCgt:", 7) == 0) {
      const unsigned long long mask = strtoull(line + 7, nullptr, 16);
      caught = ((mask >> (number - 1)) & 1) != 0;
    }
  }
  fclose(status);
  return caught;
}

// PROGRAM stopped from the terminal (Ctrl-Z): quenz-run stops too, so its shell sees the job
// stopped, and gives the terminal back to PROGRAM when it is continued.
void stop_with(pid_t pid) {
  tcsetpgrp(0, getpgrp());
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  raise(SIGTSTP);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  tcsetpgrp(0, pid);
  kill(-pid, SIGCONT);
}

[[noreturn]] void end_as(int status) {
  quenz_flush();
  if (WIFSIGNALED(status)) {
    const int number = WTERMSIG(status);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    signal(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(number);
    _exit(128 + number);
  }
  exit(WEXITSTATUS(status));
}

int run(const Options& options) {
  sigset_t handled;
  sigemptyset(&handled);
  for (int number : kForwarded) sigaddset(&handled, number);
  sigaddset(&handled, SIGCHLD);
  sigaddset(&handled, SIGTTOU);  // taking the terminal back from the background
  sigaddset(&handled, SIGTSTP);
  sigset_t original;
  sigprocmask(SIG_BLOCK, &handled, &original);
  const int signals = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);

  // A reader of quenz-run's own output that goes away (| head) must not end it: the files and
  // PROGRAM's end still matter. PROGRAM starts with the disposition quenz-run was given.
  StartOptions start;
  start.pipe_ignored = signal(SIGPIPE, SIG_IGN) == SIG_IGN;
  start.preload = options.preload;
  start.quiet = options.quiet > 0;
  if (options.mpi) {
    const std::string layer = mpi_layer_for(options.program[0]);
    if (layer.empty()) {
      fprintf(stderr, "quenz-run: --mpi: no MPI layer found for %s's MPI; it runs without one\n",
              options.program[0]);
    } else {
      start.mpi.push_back(layer);
    }
  }
  const long kills_before = out_of_memory_kills();
  const uint64_t started_us = monotonic_us();
  Started program = start_program(options.program, start, original);
  if (program.pid < 0) {
    fprintf(stderr, "quenz-run: cannot run %s: %s\n", options.program[0], program.failure.c_str());
    return program.failure_status;
  }
  const char* slash = strrchr(options.program[0], '/');
  const char* name = slash != nullptr ? slash + 1 : options.program[0];

  const auto progress_us = static_cast<uint64_t>(options.progress * 1e6);
  Stream streams[2];
  Lines out_lines(write_line, &streams[0], progress_us);
  Lines err_lines(write_line, &streams[1], progress_us);
  streams[0] = {program.out, options.stdout_level, "stdout", name, &out_lines, false};
  streams[1] = {program.err, options.stderr_level, "stderr", name, &err_lines, false};
  for (const Stream& stream : streams) fcntl(stream.fd, F_SETFL, O_NONBLOCK);

  std::atomic<uint32_t>* activity = nullptr;
  if (program.activity >= 0) {
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, program.activity, 0);
    if (page != MAP_FAILED) activity = static_cast<std::atomic<uint32_t>*>(page);
    close(program.activity);
  }
  const auto quiet_us = static_cast<uint64_t>(options.quiet * 1e6);
  uint64_t last_activity_us = started_us;
  bool reported_this_spell = false;

  int status = 0;
  rusage usage{};
  bool ended = false;
  uint64_t ended_us = 0;
  uint64_t last_flush_us = started_us;
  bool continued_by_us = false;
  std::vector<char> buffer(size_t{64} * 1024);

  for (;;) {
    const uint64_t now = monotonic_us();
    if (ended && (streams[0].fd < 0 && streams[1].fd < 0)) break;
    if (ended && now >= ended_us + static_cast<uint64_t>(options.linger * 1e6)) break;

    uint64_t due = UINT64_MAX;
    for (const Stream& stream : streams) {
      if (stream.fd >= 0 && stream.lines->next_due() < due) due = stream.lines->next_due();
    }
    if (quiet_us != 0 && !ended) due = std::min(due, now + uint64_t{100} * 1000);
    if (ended) due = std::min(due, ended_us + static_cast<uint64_t>(options.linger * 1e6));
    int timeout = -1;
    if (due != UINT64_MAX) timeout = due <= now ? 0 : static_cast<int>((due - now + 999) / 1000);

    pollfd fds[3] = {{signals, POLLIN, 0}, {streams[0].fd, POLLIN, 0}, {streams[1].fd, POLLIN, 0}};
    const int ready = poll(fds, 3, timeout);
    if (ready < 0 && errno != EINTR) break;

    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd >= 0 && (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        read_stream(streams[i], buffer.data(), buffer.size());
        last_activity_us = monotonic_us();
        reported_this_spell = false;
      }
    }
    if ((fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        const int number = static_cast<int>(info.ssi_signo);
        if (number == SIGCHLD) {
          int got_status = 0;
          rusage got_usage{};
          while (wait4(program.pid, &got_status, WNOHANG | WUNTRACED, &got_usage) > 0) {
            if (WIFSTOPPED(got_status)) {
              if (program.terminal && WSTOPSIG(got_status) != SIGSTOP) {
                stop_with(program.pid);
                continued_by_us = true;
              }
              continue;
            }
            status = got_status;
            usage = got_usage;
            ended = true;
            ended_us = monotonic_us();
          }
        } else if (number == SIGCONT && continued_by_us) {
          continued_by_us = false;  // the shell's, already passed on
        } else if (number != SIGTTOU && number != SIGTSTP && !ended) {
          kill(-program.pid, number);
        }
      }
    }

    const uint64_t after = monotonic_us();
    for (Stream& stream : streams) {
      if (stream.fd >= 0) stream.lines->tick(after);
    }
    if (activity != nullptr && activity->exchange(0, std::memory_order_relaxed) != 0) {
      last_activity_us = after;
      reported_this_spell = false;
    }
    if (quiet_us != 0 && !ended && !reported_this_spell && after >= last_activity_us + quiet_us) {
      reported_this_spell = true;
      char text[128];
      snprintf(text, sizeof text, "nothing printed or logged for %g s", options.quiet);
      std::string said = text;
      if (catches(program.pid, stacks_signal())) {
        kill(program.pid, stacks_signal());
        said += ": its stack report follows";
      } else {
        said += " (it makes no stack report: it runs without quenz's library)";
      }
      log_run(QUENZ_WARN, name, said);
      streams[0].wrote = true;
    }
    // The sinks go out once the pipes are drained, or every 50 ms under a steady stream.
    if ((streams[0].wrote || streams[1].wrote) &&
        (ready == 0 || after >= last_flush_us + uint64_t{50} * 1000)) {
      quenz_flush();
      last_flush_us = after;
      streams[0].wrote = streams[1].wrote = false;
    }
  }
  for (Stream& stream : streams) {
    if (stream.fd >= 0) {
      stream.lines->finish();
      close(stream.fd);
    }
  }
  if (program.terminal) tcsetpgrp(0, getpgrp());
  const double seconds = static_cast<double>(ended_us - started_us) / 1e6;
  const std::string said =
      describe_end(status, seconds, usage, kills_before,
                   WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? out_of_memory_kills() : -1);
  const bool well = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  log_run(well ? QUENZ_INFO : QUENZ_ERROR, name, said);
  end_as(status);
}

}  // namespace

}  // namespace quenz_run

int main(int argc, char** argv) {
  const quenz_run::Options options = quenz_run::read_options(argc, argv);
  return quenz_run::run(options);
}
