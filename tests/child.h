// Test helper: run a host program in a child process with an environment of its own, standard
// output to a pipe, a file or nowhere, and a time limit; then read what it left.
#ifndef QUENZ_TESTS_CHILD_H_
#define QUENZ_TESTS_CHILD_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "capture.h"

namespace quenz_test {

enum class Stdout { kPipe, kFile, kClosed };

struct ChildRun {
  int status = 0;
  bool timed_out = false;
  std::string out;  // standard output, from the pipe or the file
  std::string err;  // standard error

  bool exited_ok() const { return !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
  bool killed_by(int signal_number) const {
    return !timed_out && WIFSIGNALED(status) && WTERMSIG(status) == signal_number;
  }
};

// Runs `args` (the program first) with exactly `env`; a child still running after
// `timeout_s` seconds is killed and reported as timed out.
inline ChildRun run_child(const std::vector<std::string>& args, const std::vector<std::string>& env,
                          Stdout out = Stdout::kPipe, int timeout_s = 60) {
  std::vector<std::string> argv_text = args, env_text = env;
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(&e[0]);
  envp.push_back(nullptr);

  int out_pipe[2] = {-1, -1}, err_pipe[2];
  const std::string out_path = temp_path("stdout.txt");
  if (pipe(err_pipe) != 0 || (out == Stdout::kPipe && pipe(out_pipe) != 0)) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out == Stdout::kPipe) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  } else if (out == Stdout::kFile) {
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  } else {
    posix_spawn_file_actions_addclose(&actions, 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  pid_t pid = -1;
  ChildRun run;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    run.status = -1;
    return run;
  }
  posix_spawn_file_actions_destroy(&actions);
  if (out == Stdout::kPipe) close(out_pipe[1]);
  close(err_pipe[1]);

  // Read both pipes until they close or time runs out.
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  std::vector<pollfd> fds = {{err_pipe[0], POLLIN, 0}};
  if (out == Stdout::kPipe) fds.push_back({out_pipe[0], POLLIN, 0});
  size_t open_fds = fds.size();
  while (open_fds > 0) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long left_ms = timeout_s * 1000L - ((now.tv_sec - start.tv_sec) * 1000L +
                                              (now.tv_nsec - start.tv_nsec) / 1000000L);
    if (left_ms <= 0) {
      run.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds.data(), fds.size(), static_cast<int>(left_ms)) <= 0) continue;
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      char chunk[65536];
      const ssize_t count = read(p.fd, chunk, sizeof chunk);
      if (count > 0) {
        (p.fd == err_pipe[0] ? run.err : run.out).append(chunk, static_cast<size_t>(count));
      } else {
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
  if (out == Stdout::kFile) run.out = read_file(out_path);
  return run;
}

// How often `needle` occurs in `text`.
inline size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace quenz_test

#endif  // QUENZ_TESTS_CHILD_H_
