// Test helpers for tests that run a host in a child process: the one way to start one (the
// probe, by default) with an environment of its own, standard output to a pipe, a file or
// nowhere, and a time limit; and the one check that every line of the probe's test messages
// arrived whole, each message's lines together.
#ifndef QUENZ_TESTS_CHILD_H_
#define QUENZ_TESTS_CHILD_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "capture.h"

extern char** environ;

namespace quenz_test {

enum class Stdout {
  kPipe,    // read by the test, and returned
  kFile,    // a file, read when the child is done, and returned
  kClosed,  // fd 1 closed
  kNull,    // /dev/null
  kFd,      // a descriptor of the test's, shared (several children on one pipe or file)
};

struct ChildOptions {
  std::vector<std::string> env;  // the whole environment, unless `inherit`
  bool inherit = false;          // this process's environment, `env` not used
  Stdout out = Stdout::kPipe;
  int out_fd = -1;                // for Stdout::kFd
  int timeout_s = 60;             // then the child is killed and reported as timed out
  bool nonblocking = false;       // the pipe's write end non-blocking, as a parent may make it
  int read_pause_us = 0;          // a slow reader: the pause before each read of the pipe
  size_t read_size = 65536;       // at most this much per read
  size_t close_after = SIZE_MAX;  // the reader goes away after this many bytes
  const char* program = QUENZ_PROBE;
  bool close_stderr = false;  // fd 2 closed, standard error not read
};

struct ChildRun {
  int status = 0;
  bool timed_out = false;
  std::string out;  // standard output, from the pipe or the file
  std::string err;  // standard error

  bool exited_ok() const { return !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
  bool killed_by(int signal_number) const {
    return !timed_out && WIFSIGNALED(status) && WTERMSIG(status) == signal_number;
  }
  std::string why() const { return timed_out ? "hung" : "status " + std::to_string(status); }
};

// Starts a child: `args` are the program's arguments (the program itself not among them).
// Returns its pid, or -1. With Stdout::kPipe, `out_read` gets the pipe's read end; standard
// error goes to `err_read`'s pipe when it is given, else stays the test's.
inline pid_t spawn_child(const std::vector<std::string>& args, const ChildOptions& options,
                         int* out_read = nullptr, int* err_read = nullptr,
                         const std::string& out_path = "") {
  std::vector<std::string> argv_text = {options.program}, env_text = options.env;
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(&e[0]);
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  switch (options.out) {
    case Stdout::kPipe:
      if (pipe(out_pipe) != 0) return -1;
      if (options.nonblocking) fcntl(out_pipe[1], F_SETFL, O_NONBLOCK);
      posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
      if (options.close_after == 0) {  // a reader gone before the child writes anything
        close(out_pipe[0]);
        out_pipe[0] = -1;
      } else {
        posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
      }
      break;
    case Stdout::kFile:
      posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
      break;
    case Stdout::kClosed:
      posix_spawn_file_actions_addclose(&actions, 1);
      break;
    case Stdout::kNull:
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      break;
    case Stdout::kFd:
      posix_spawn_file_actions_adddup2(&actions, options.out_fd, 1);
      break;
  }
  if (options.close_stderr) {
    posix_spawn_file_actions_addclose(&actions, 2);
  } else if (err_read != nullptr) {
    if (pipe(err_pipe) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  }
  pid_t pid = -1;
  const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(),
                                  options.inherit ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  for (int fd : {out_pipe[1], err_pipe[1]}) {
    if (fd >= 0) close(fd);
  }
  if (out_read != nullptr) *out_read = out_pipe[0];
  if (err_read != nullptr) *err_read = err_pipe[0];
  return started == 0 ? pid : -1;
}

inline long milliseconds_since(const timespec& start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
}

// The options of a child with exactly `env` as its environment.
inline ChildOptions with_env(std::vector<std::string> env, Stdout out = Stdout::kPipe) {
  ChildOptions options;
  options.env = std::move(env);
  options.out = out;
  return options;
}

// Runs a child to its end and reads what it left.
inline ChildRun run_child(const std::vector<std::string>& args, const ChildOptions& options = {}) {
  ChildRun run;
  const std::string out_path = options.out == Stdout::kFile ? temp_path("stdout.txt") : "";
  int out_fd = -1, err_fd = -1;
  const pid_t pid = spawn_child(args, options, &out_fd, &err_fd, out_path);
  if (pid < 0) {
    run.status = -1;
    return run;
  }
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  std::vector<pollfd> fds;
  if (err_fd >= 0) fds.push_back({err_fd, POLLIN, 0});
  if (out_fd >= 0) fds.push_back({out_fd, POLLIN, 0});
  size_t open_fds = fds.size();
  std::vector<char> chunk(std::max<size_t>(options.read_size, 1));
  while (open_fds > 0) {
    const long left_ms = options.timeout_s * 1000L - milliseconds_since(start);
    if (left_ms <= 0) {
      run.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    if (options.read_pause_us > 0) usleep(static_cast<useconds_t>(options.read_pause_us));
    if (poll(fds.data(), fds.size(), static_cast<int>(std::min(left_ms, 100L))) <= 0) continue;
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      const ssize_t count = read(p.fd, chunk.data(), chunk.size());
      const bool is_out = p.fd == out_fd;
      if (count > 0) (is_out ? run.out : run.err).append(chunk.data(), static_cast<size_t>(count));
      if (count <= 0 || (is_out && run.out.size() >= options.close_after)) {
        close(p.fd);
        p.fd = -1;
        --open_fds;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  waitpid(pid, &run.status, 0);
  if (options.out == Stdout::kFile) run.out = read_file(out_path);
  return run;
}

// Runs `ranks` probes at once as the ranks of one job (RANK, WORLD_SIZE and one rank per node
// added to `env`), standard output to nowhere, and expects each to exit 0.
inline void run_ranks(int ranks, const std::vector<std::string>& env,
                      const std::vector<std::string>& args) {
  std::vector<pid_t> pids;
  for (int rank = 0; rank < ranks; ++rank) {
    std::vector<std::string> rank_env = env;
    for (const std::string& variable :
         {"RANK=" + std::to_string(rank), "WORLD_SIZE=" + std::to_string(ranks),
          std::string("LOCAL_RANK=0"), std::string("LOCAL_WORLD_SIZE=1")}) {
      rank_env.push_back(variable);
    }
    pids.push_back(spawn_child(args, with_env(rank_env, Stdout::kNull)));
  }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

// The probe's test messages in a log. Each line must be one whole line of one message: a
// header (colour codes allowed) with the given tag, then "@<id>", then " <k>/<n>" for the k-th
// line of a message of n lines, then an optional payload of 'x's. The lines of a message must
// follow each other in order.
struct Messages {
  std::multiset<std::string> ids;  // of the messages found whole
  size_t torn = 0;                 // lines that are not one whole line of a message
  size_t apart = 0;                // messages whose lines are not together
  std::string first_bad;           // the first torn line, to show
};

inline Messages read_messages(const std::string& text, const std::string& tag = "[^\\]]*") {
  static const std::regex color("\033\\[[0-9;]+m");
  const std::regex whole(
      "(\\[-?[0-9]+/-?[0-9]+\\])?\\[(ERROR|INFO |WARN |DEBUG|TRACE)\\]"
      "\\[ *-?[0-9]+\\.[0-9][0-9]\\]\\[" +
      tag + "\\] [^ ]*( \\(-?[0-9]+\\))? *@([^ ]+)( ([0-9]+)/([0-9]+))?");
  Messages messages;
  std::string open_id;  // the message whose lines are being read
  int next_part = 0, parts = 0;
  std::smatch match;
  for (const std::string& raw : lines_of(text)) {
    if (raw.rfind("level=", 0) == 0) continue;  // the probe's settings line
    std::string line = std::regex_replace(raw, color, "");
    // A payload of 'x's is taken off first: the matcher recurses once per character.
    const size_t payload = line.find_last_not_of('x');
    if (payload != std::string::npos && payload + 1 < line.size() && line[payload] == ' ') {
      line.resize(payload);
    }
    if (!std::regex_match(line, match, whole)) {
      if (messages.torn++ == 0) messages.first_bad = raw;
      continue;
    }
    const std::string id = match[4];
    const int part = match[6].matched ? std::stoi(match[6]) : 1;
    const int of = match[7].matched ? std::stoi(match[7]) : 1;
    if (!open_id.empty() && (id != open_id || part != next_part)) {
      ++messages.apart;
      open_id.clear();
    }
    if (open_id.empty()) {
      if (part != 1) {
        ++messages.apart;
        continue;
      }
      open_id = id;
      parts = of;
    }
    next_part = part + 1;
    if (part == parts) {
      messages.ids.insert(id);
      open_id.clear();
    }
  }
  if (!open_id.empty()) ++messages.apart;
  return messages;
}

// The messages of a log, expected whole: no torn line, no message apart.
inline Messages whole_messages(const std::string& text, const std::string& tag = "[^\\]]*") {
  Messages messages = read_messages(text, tag);
  EXPECT_EQ(messages.torn, 0u) << messages.first_bad;
  EXPECT_EQ(messages.apart, 0u);
  return messages;
}

// The ids "<prefix>0" to "<prefix><count - 1>".
inline std::multiset<std::string> ids(const std::string& prefix, int count, int first = 0) {
  std::multiset<std::string> all;
  for (int i = first; i < count; ++i) all.insert(prefix + std::to_string(i));
  return all;
}

// The ids of `messages` that start with `prefix`.
inline std::multiset<std::string> with_prefix(const Messages& messages, const std::string& prefix) {
  std::multiset<std::string> kept;
  for (const std::string& id : messages.ids) {
    if (id.rfind(prefix, 0) == 0) kept.insert(id);
  }
  return kept;
}

// What `got` lacks and what it has too many of, against `expected`: a failure's own words, where
// printing two sets of thousands of ids shows neither.
inline std::string id_difference(const std::multiset<std::string>& got,
                                 const std::multiset<std::string>& expected) {
  std::vector<std::string> missing;
  std::vector<std::string> extra;
  std::set_difference(expected.begin(), expected.end(), got.begin(), got.end(),
                      std::back_inserter(missing));
  std::set_difference(got.begin(), got.end(), expected.begin(), expected.end(),
                      std::back_inserter(extra));
  std::string text = std::to_string(missing.size()) + " missing:";
  for (size_t i = 0; i < missing.size() && i < 20; ++i) text += " " + missing[i];
  text += "; " + std::to_string(extra.size()) + " too many:";
  for (size_t i = 0; i < extra.size() && i < 20; ++i) text += " " + extra[i];
  return text;
}

}  // namespace quenz_test

#endif  // QUENZ_TESTS_CHILD_H_
