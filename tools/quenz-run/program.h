// PROGRAM as quenz-run starts, watches and ends it.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace quenz_run {

struct Started {
  pid_t pid = -1;
  int out = -1;  // the read ends of PROGRAM's standard output and error
  int err = -1;
  int activity = -1;       // the shared page's descriptor (-1 without the preload)
  bool terminal = false;   // PROGRAM's process group holds the terminal
  std::string failure;     // why PROGRAM could not start, empty when it did
  int failure_status = 0;  // 127 not found, 126 found but not runnable
};

struct StartOptions {
  bool preload = true;
  bool pipe_ignored = false;     // SIGPIPE was ignored when quenz-run started: PROGRAM's too
  bool quiet = false;            // a quiet watch: PROGRAM's stack signal is set for it
  std::vector<std::string> mpi;  // the MPI layer to preload too, when asked and found
};

// The stack report's signal PROGRAM's library takes under the quiet watch.
int stacks_signal();

// Starts PROGRAM with its standard output and error on pipes, in a process group of its own
// (holding the terminal when quenz-run did), killed should quenz-run die.
// `mask` is the signal mask quenz-run started with, PROGRAM's own.
Started start_program(char** argv, const StartOptions& options, const sigset_t& mask);

// The library quenz-run itself runs with, by its full path; empty for a static build.
std::string own_library();
// The MPI layer for PROGRAM's MPI library, empty when there is none or PROGRAM links none.
std::string mpi_layer_for(const char* program);

// The kernel's count of out-of-memory kills in quenz-run's cgroup, -1 when it cannot be read.
long out_of_memory_kills();
// Whether the cgroup holds no process but quenz-run now.
bool cgroup_holds_only_this_process();

// "exited with status 1 after 2.31 s, peak memory 45.2 MiB" or "killed by SIGKILL (signal 9)
// ...", with the out-of-memory killer's part when it is known.
std::string describe_end(int status, double seconds, const struct rusage& usage, long kills_before,
                         long kills_after);

}  // namespace quenz_run
