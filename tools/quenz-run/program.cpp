// Starting PROGRAM and saying how it ended (program.h).
//
// Invariant: PROGRAM starts with quenz-run's signal mask and dispositions undone, its standard
// input untouched, and no descriptor of quenz-run's but the ones passed to it by name.
#include "program.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <quenz/quenz.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace quenz_run {

namespace {

// "FD:DEV:INO" of a fresh inheritable copy of `fd`, for the library to write the real stream.
std::string passed_stream(int fd) {
  struct stat seen {};
  if (fstat(fd, &seen) != 0) return "";
  const int copy = fcntl(fd, F_DUPFD, 10);  // no FD_CLOEXEC: PROGRAM inherits it
  if (copy < 0) return "";
  return std::to_string(copy) + ":" + std::to_string(seen.st_dev) + ":" +
         std::to_string(seen.st_ino);
}

void set_unless_set(const char* name, const std::string& value) {
  if (getenv(name) == nullptr) setenv(name, value.c_str(), 1);
}

// The folders of quenz-run's memory cgroup, the unified hierarchy's first: each mount's root
// taken off the process's own path, as a container's cgroup namespace shows them.
std::vector<std::string> cgroup_folders() {
  std::string unified_path;
  std::string memory_path;
  std::ifstream cgroup("/proc/self/cgroup");
  std::string line;
  while (std::getline(cgroup, line)) {
    if (line.rfind("0::", 0) == 0) unified_path = line.substr(3);
    const size_t memory = line.find(":memory:");
    if (memory != std::string::npos) memory_path = line.substr(memory + 8);
  }
  std::vector<std::string> folders;
  // Where the cgroups are mounted as usual, the mounts need no reading.
  for (const std::string& usual :
       {unified_path.empty() ? "" : "/sys/fs/cgroup" + unified_path + "/memory.events",
        memory_path.empty() ? "" : "/sys/fs/cgroup/memory" + memory_path + "/memory.oom_control"}) {
    if (!usual.empty() && access(usual.c_str(), R_OK) == 0) {
      folders.push_back(usual.substr(0, usual.rfind('/')));
      return folders;
    }
  }
  std::ifstream mounts("/proc/self/mountinfo");
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string skipped;
    std::string root;
    std::string point;
    std::string field;
    fields >> skipped >> skipped >> skipped >> root >> point;
    while (fields >> field && field != "-") {
    }
    std::string type;
    std::string options;
    fields >> type >> skipped >> options;
    const bool unified = type == "cgroup2" && !unified_path.empty();
    const bool memory = type == "cgroup" && !memory_path.empty() &&
                        ("," + options + ",").find(",memory,") != std::string::npos;
    if (!unified && !memory) continue;
    std::string path = unified ? unified_path : memory_path;
    if (root != "/" && path.rfind(root, 0) == 0) path = path.substr(root.size());
    folders.push_back(point + (path == "/" ? "" : path));
  }
  return folders;
}

}  // namespace

int stacks_signal() { return SIGRTMAX - 8; }

std::string own_library() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&quenz_log_text), &info) == 0 || info.dli_fname == nullptr) {
    return "";
  }
  char resolved[PATH_MAX];
  if (realpath(info.dli_fname, resolved) == nullptr) return "";
  char self[PATH_MAX];
  const ssize_t size = readlink("/proc/self/exe", self, sizeof self - 1);
  if (size > 0) {
    self[size] = '\0';
    if (strcmp(self, resolved) == 0) return "";  // linked in: no library to preload
  }
  return resolved;
}

Started start_program(char** argv, const StartOptions& options, const sigset_t& mask) {
  Started started;
  int out[2];
  int err[2];
  int told[2];  // PROGRAM's exec failure, as errno; closed by a successful exec
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(told, O_CLOEXEC) != 0) {
    started.failure = strerror(errno);
    started.failure_status = 126;
    return started;
  }

  setenv("QUENZ_RUN_STDOUT", passed_stream(1).c_str(), 1);
  setenv("QUENZ_RUN_STDERR", passed_stream(2).c_str(), 1);
  setenv("PYTHONUNBUFFERED", "1", 1);
  setenv("GFORTRAN_UNBUFFERED_PRECONNECTED", "y", 1);
  std::string preload;
  if (options.preload) preload = own_library();
  for (const std::string& layer : options.mpi) preload += (preload.empty() ? "" : " ") + layer;
  if (!preload.empty()) {
    const char* before = getenv("LD_PRELOAD");
    setenv("LD_PRELOAD",
           (before != nullptr && *before != '\0' ? std::string(before) + " " + preload : preload)
               .c_str(),
           1);
    set_unless_set("QUENZ_CRASH", "ON");
    set_unless_set("QUENZ_WRITE_OUT", "0.2");
    const int page = static_cast<int>(syscall(SYS_memfd_create, "quenz-run-activity", 0));
    if (page >= 0 && ftruncate(page, 4096) == 0) {
      started.activity = page;
      setenv("QUENZ_RUN_ACTIVITY", std::to_string(page).c_str(), 1);
    }
    if (options.quiet) set_unless_set("QUENZ_STACKS_SIGNAL", std::to_string(stacks_signal()));
  }

  // PROGRAM's group holds the terminal when quenz-run's did: Ctrl-C reaches PROGRAM once, from
  // the terminal, and it reads the terminal as it would alone.
  started.terminal = isatty(0) != 0 && tcgetpgrp(0) == getpgrp();
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    started.failure = strerror(errno);
    started.failure_status = 126;
    return started;
  }
  if (child == 0) {
    setpgid(0, 0);
    if (started.terminal) {
      // From the background group it is in until then; SIGTTOU is blocked here still.
      tcsetpgrp(0, getpgrp());
    }
    signal(SIGPIPE, options.pipe_ignored ? SIG_IGN : SIG_DFL);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(126);  // quenz-run died before the line above
    dup2(out[1], 1);
    dup2(err[1], 2);
    execvp(argv[0], argv);
    const int why = errno;
    if (write(told[1], &why, sizeof why) < 0) _exit(126);
    _exit(127);
  }
  setpgid(child, child);  // as the child does: whichever runs first
  if (started.terminal) tcsetpgrp(0, child);
  close(out[1]);
  close(err[1]);
  close(told[1]);
  int why = 0;
  ssize_t got;
  while ((got = read(told[0], &why, sizeof why)) < 0 && errno == EINTR) {
  }
  close(told[0]);
  if (got == static_cast<ssize_t>(sizeof why)) {
    started.failure = strerror(why);
    started.failure_status = why == ENOENT ? 127 : 126;
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return started;
  }
  started.pid = child;
  started.out = out[0];
  started.err = err[0];
  return started;
}

namespace {

// The folder whose count can be read, and the count; -1 when none can.
long read_kills(std::string* folder) {
  for (const std::string& candidate : cgroup_folders()) {
    for (const char* name : {"/memory.events", "/memory.oom_control"}) {
      std::ifstream events(candidate + name);
      std::string key;
      long value = 0;
      while (events >> key >> value) {
        if (key != "oom_kill") continue;
        if (folder != nullptr) *folder = candidate;
        return value;
      }
    }
  }
  return -1;
}

}  // namespace

long out_of_memory_kills() { return read_kills(nullptr); }

bool cgroup_holds_only_this_process() {
  std::string folder;
  if (read_kills(&folder) < 0) return false;
  std::ifstream procs(folder + "/cgroup.procs");
  if (!procs) return false;
  long pid = 0;
  while (procs >> pid) {
    if (pid != getpid()) return false;
  }
  return true;
}

std::string describe_end(int status, double seconds, const struct rusage& usage, long kills_before,
                         long kills_after) {
  char text[256];
  char time[64];
  snprintf(time, sizeof time, "after %.2f s", seconds);
  // ru_maxrss is a member of a union in the C library's struct.
  const long kib = usage.ru_maxrss;  // NOLINT(cppcoreguidelines-pro-type-union-access)
  const double mib = static_cast<double>(kib) / 1024.0;
  char memory[64];
  if (mib >= 1024.0) {
    snprintf(memory, sizeof memory, "peak memory %.1f GiB", mib / 1024.0);
  } else {
    snprintf(memory, sizeof memory, "peak memory %.1f MiB", mib);
  }
  if (WIFSIGNALED(status)) {
    const int number = WTERMSIG(status);
    const char* name = sigabbrev_np(number);
    std::string named =
        name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(number);
    snprintf(text, sizeof text, "killed by %s (signal %d) %s, %s", named.c_str(), number, time,
             memory);
    std::string said = text;
    if (number == SIGKILL && kills_before >= 0 && kills_after > kills_before) {
      said += cgroup_holds_only_this_process()
                  ? ": the kernel's out-of-memory killer ended it"
                  : ": the kernel's out-of-memory killer ended a process of its cgroup";
    }
    return said;
  }
  snprintf(text, sizeof text, "exited with status %d %s, %s", WEXITSTATUS(status), time, memory);
  return text;
}

}  // namespace quenz_run
