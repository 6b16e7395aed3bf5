// The crash report, turned on by QUENZ_CRASH=ON: handlers for the signals that end a process.
// A fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS, an abort of the host's own) writes
// out what the sinks hold and logs one ERROR message: the signal, its code and address, the
// thread, and the stack, a frame a line, each with the object file and the offset in it that
// addr2line takes. A termination signal (SIGTERM, SIGINT, SIGHUP, SIGXCPU) writes out the sinks
// and logs which signal ended the process. Either way the process then dies of the same signal
// as it would have without quenz.
//
// Invariant: the handlers take no lock the interrupted code may hold, allocate nothing and call
// no stdio: the stack is walked and its frames described (from /proc/self/maps and the objects'
// ELF symbol tables, read with open and pread) in a bare clone of the process that the report
// waits for two seconds at most, and the message goes through the re-entrant path. A handler is
// installed only where the disposition at load is the default one, and removed again at unload.
#include <elf.h>
#include <errno.h>
#include <execinfo.h>  // backtrace
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <initializer_list>

#include "quenz/frames.h"
#include "quenz/internal.h"

namespace quenz {

std::atomic<bool> s_quenz_aborting{false};

namespace {

struct Watched {  // NOLINT(clang-analyzer-optin.performance.Padding): a table of ten
  int number;
  const char* name;
  const char* meaning;
  bool fatal;  // else a termination signal
};

// SIGQUIT is left alone: it asks for a core dump, and debuggers and runtimes use it.
constexpr Watched kWatched[] = {
    {SIGSEGV, "SIGSEGV", "segmentation fault", true},
    {SIGBUS, "SIGBUS", "bus error", true},
    {SIGFPE, "SIGFPE", "arithmetic error", true},
    {SIGILL, "SIGILL", "illegal instruction", true},
    {SIGABRT, "SIGABRT", "aborted", true},
    {SIGSYS, "SIGSYS", "bad system call", true},
    {SIGTERM, "SIGTERM", "terminated", false},
    {SIGINT, "SIGINT", "interrupted", false},
    {SIGHUP, "SIGHUP", "hangup", false},
    {SIGXCPU, "SIGXCPU", "CPU time limit exceeded", false},
};

struct sigaction s_quenz_previous[NSIG];  // what each installed handler replaced
bool s_quenz_installed[NSIG];
bool s_quenz_crash_on = false;                     // QUENZ_CRASH=ON installed the report
std::atomic<long> s_quenz_reporter{0};             // the thread writing a report, 0 for none
std::atomic<bool> s_quenz_crash_reporting{false};  // that report is of a fatal signal
// The sinks that other threads, reached by a fatal signal while they held them, have written
// out (as bits, 1 << row): the reporter ends the process only after them.
std::atomic<unsigned> s_quenz_written_out_by_holders{0};

// ==== The report ================================================================================

const char* code_meaning(int number, int code) {
  switch (number) {
    case SIGSEGV:
      return code == SEGV_MAPERR   ? "SEGV_MAPERR (address not mapped)"
             : code == SEGV_ACCERR ? "SEGV_ACCERR (access not permitted)"
                                   : nullptr;
    case SIGBUS:
      return code == BUS_ADRALN   ? "BUS_ADRALN (misaligned address)"
             : code == BUS_ADRERR ? "BUS_ADRERR (no such physical address)"
             : code == BUS_OBJERR ? "BUS_OBJERR (object-specific hardware error)"
                                  : nullptr;
    case SIGFPE:
      return code == FPE_INTDIV   ? "FPE_INTDIV (integer divide by zero)"
             : code == FPE_INTOVF ? "FPE_INTOVF (integer overflow)"
             : code == FPE_FLTDIV ? "FPE_FLTDIV (floating-point divide by zero)"
             : code == FPE_FLTOVF ? "FPE_FLTOVF (floating-point overflow)"
             : code == FPE_FLTINV ? "FPE_FLTINV (invalid floating-point operation)"
                                  : nullptr;
    case SIGILL:
      return code == ILL_ILLOPC   ? "ILL_ILLOPC (illegal opcode)"
             : code == ILL_ILLOPN ? "ILL_ILLOPN (illegal operand)"
             : code == ILL_PRVOPC ? "ILL_PRVOPC (privileged opcode)"
                                  : nullptr;
    default:
      return nullptr;
  }
}

// One report at a time; only the reporting thread touches these.
char s_quenz_report[32768];
char s_quenz_report_text[32768];
char s_quenz_python_dump[32768];

// The sinks were written out just before: once is enough.
void report_variadic(unsigned rows, const HeaderLayout& layout, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const Message message{QUENZ_ERROR, "crash", "",      0,       &layout,
                        nullptr,     nullptr, nullptr, nullptr, true};
  log_direct(message, format, args, 0, true, s_quenz_report_text, sizeof s_quenz_report_text, true,
             rows);
  va_end(args);
}

// Adds `note` at the end of the report's first line, as room allows.
void add_to_first_line(const char* note) {
  const size_t size = strlen(s_quenz_report);
  const size_t first = strcspn(s_quenz_report, "\n");
  const size_t length = strlen(note);
  if (size + length >= sizeof s_quenz_report) return;
  memmove(s_quenz_report + first + length, s_quenz_report + first, size - first + 1);
  for (size_t i = 0; i < length; ++i) s_quenz_report[first + i] = note[i];  // not its NUL
}

// A stack overflow leaves the stack pointer in the unmapped gap below the stack, with the frames
// that called it readable within a frame's size above: only where none of the next 64 KiB can be
// read does the stack pointer point nowhere.
bool stack_readable_near(uintptr_t stack_pointer) {
  constexpr uintptr_t kPage = 4096;
  if (readable(stack_pointer, sizeof(void*))) return true;
  for (uintptr_t page = (stack_pointer | (kPage - 1)) + 1; page - stack_pointer <= 16 * kPage;
       page += kPage) {
    if (page < stack_pointer) return false;  // wrapped past the top of the address space
    if (readable(page, sizeof(void*))) return true;
  }
  return false;
}

// Makes the report's text in s_quenz_report; `skipped`: the file rows that could not be written
// out first.
void make_report(int number, const Watched& watched, const siginfo_t* info, const void* context,
                 unsigned skipped) {
  Line line(s_quenz_report, sizeof s_quenz_report - 1);
  const bool sent = info->si_code <= 0;  // kill, tgkill, sigqueue: from a process, not a fault
  if (watched.fatal) {
    line.text(watched.name).text(" (").text(watched.meaning).text(")");
    if (!sent && number != SIGABRT) {
      line.text(" at address ").hex(reinterpret_cast<uintptr_t>(info->si_addr)).text(", code ");
      if (const char* meaning = code_meaning(number, info->si_code)) {
        line.text(meaning);
      } else {
        line.decimal(info->si_code);
      }
    }
  } else {
    line.text("terminated by ").text(watched.name).text(" (").text(watched.meaning).text(")");
  }
  if (sent && number != SIGABRT) {
    line.text(", sent by process ").decimal(info->si_pid);
  }
  describe_this_thread(line);
  for (int row = 0; row < kSinkCount; ++row) {
    if ((skipped & (1u << row)) != 0) {
      line.text("; ").text(kSinks[row].name).text(" could not be written out first");
    }
  }

  if (watched.fatal) {
    // The frames from the interrupted one on; the handler's own and the signal's are left out.
    // A stack pointer that points nowhere would fault the unwinder inside this handler: the
    // interrupted frame alone is named then.
    const uintptr_t interrupted = interrupted_address(context);
    const uintptr_t stack_pointer = interrupted_stack_pointer(context);
    if (stack_pointer != 0 && !stack_readable_near(stack_pointer)) {
      line.text("; the stack pointer ").hex(stack_pointer).text(" is not readable: no frames past");
      line.text(" the first");
      append_frames(line, interrupted, true);
      *line.end() = '\0';
      return;
    }
    append_frames(line, interrupted, false);
    // A Python host: this thread's Python frames, then every other Python thread's.
    const size_t size = dump_interpreter_frames(s_quenz_python_dump, sizeof s_quenz_python_dump);
    if (size != 0) {
      const unsigned long self = pthread_self();
      append_python_frames(line, s_quenz_python_dump, size, self);
      append_other_python_threads(line, s_quenz_python_dump, size, &self, 1);
    }
  }
  *line.end() = '\0';
}

constexpr uint64_t kWriteOutWithinMs = 1000;

// Gives the signal back to the disposition it had, to end the process as it would have: the
// signal is blocked while its handler runs, so it is delivered as the handler returns. A fault
// the kernel raised for an instruction is not raised again: the handler returns and the
// instruction faults anew, so that the disposition (a handler another library installed after
// ours, or the default and its core dump) sees the fault itself, address and all.
void die_as_without_quenz(int number, const siginfo_t* info = nullptr) {
  sigaction(number, &s_quenz_previous[number], nullptr);
  const bool synchronous =
      number == SIGSEGV || number == SIGBUS || number == SIGFPE || number == SIGILL;
  if (synchronous && info != nullptr && info->si_code > 0) return;
  raise(number);
}

// Sinks that another thread held when the report wanted them written out. That thread writes
// them out itself when a fatal signal reaches it too (a signal sent to every thread, two faults
// at once), or lets go of them; the process must not end under it. Waited for within the
// write-out deadline, so a thread that never lets go (a reader that takes nothing) keeps no
// process from ending.
void wait_for_holders(unsigned rows) {
  while (rows != 0 && monotonic_ms() < s_quenz_write_deadline.load(std::memory_order_relaxed)) {
    rows &= ~s_quenz_written_out_by_holders.load(std::memory_order_acquire);
    if (rows != 0) rows = write_out_without_waiting(true, rows);
  }
}

// A write of the report's that has waited this long for its descriptor (a full pipe) is what a
// second termination signal may cut short; anything quicker is waited for.
constexpr uint64_t kStuckAfterMs = 100;
bool write_out_stuck() {
  const uint64_t since = s_quenz_stuck_since.load(std::memory_order_relaxed);
  return since != 0 && monotonic_ms() - since >= kStuckAfterMs;
}

void on_signal(int number, siginfo_t* info, void* context) {
  const Watched* watched = nullptr;
  for (const Watched& w : kWatched) {
    if (w.number == number) watched = &w;
  }
  // The library's own fatal path has reported already; an abort is how it ends.
  if (watched == nullptr || (number == SIGABRT && s_quenz_aborting.load())) {
    die_as_without_quenz(number);
    return;
  }
  // One report: a second thread that gets a signal meanwhile waits for the first to end the
  // process, and ends it itself if that takes more than a few seconds.
  const long thread = syscall(SYS_gettid);
  long none = 0;
  if (!s_quenz_reporter.compare_exchange_strong(none, thread) && none == thread) {
    // A second signal on the reporting thread, inside its report: the report goes on and ends
    // the process, unless a termination signal comes while the report's write has waited for
    // a reader that takes nothing (the reason a second Ctrl-C exists).
    if (!watched->fatal && !s_quenz_crash_reporting.load() && write_out_stuck()) {
      die_as_without_quenz(number);
    }
    return;
  }
  if (none != 0) {
    // This thread may hold a sink, interrupted in a call: the reporter cannot take it, and it
    // would die with what it holds. What this thread holds it writes out itself.
    s_quenz_written_out_by_holders.fetch_or(write_out_held_sinks(), std::memory_order_release);
    // Then it waits for the report to end the process, as long as the report may take; a
    // termination signal ends it at once where the report is stuck on a reader.
    for (int waited = 0; waited < 5000; ++waited) {
      if (!watched->fatal && !s_quenz_crash_reporting.load() && write_out_stuck()) break;
      const timespec pause{0, 1000L * 1000};
      nanosleep(&pause, nullptr);
    }
    die_as_without_quenz(number);
    return;
  }
  s_quenz_crash_reporting.store(watched->fatal);
  // What the sinks take within about a second: a reader that takes nothing keeps no process
  // from ending. The files first, report included, so that a terminal that takes nothing
  // costs them nothing.
  s_quenz_write_deadline.store(monotonic_ms() + kWriteOutWithinMs, std::memory_order_relaxed);
  constexpr unsigned kFiles = [] {
    unsigned rows = 0;
    for (int row = 0; row < kSinkCount; ++row) rows |= kSinks[row].is_file ? 1u << row : 0;
    return rows;
  }();
  constexpr unsigned kTerminal = kAllRows & ~kFiles;
  const bool reported = is_active(QUENZ_ERROR);
  HeaderLayout layout;
  quenz_format(QUENZ_ERROR, {"crash", 5}, {"", 0}, 0, layout);
  const unsigned skipped = write_out_without_waiting(true, kFiles);
  if (reported) {
    make_report(number, *watched, info, context, skipped);
    report_variadic(kFiles, layout, s_quenz_report);
  }
  // Naming the frames has a bound of its own: the terminal gets its full second after it.
  s_quenz_write_deadline.store(monotonic_ms() + kWriteOutWithinMs, std::memory_order_relaxed);
  const unsigned terminal_skipped = write_out_without_waiting(true, kTerminal);
  for (int row = 0; row < kSinkCount && reported; ++row) {
    if ((terminal_skipped & (1u << row)) != 0) {
      char note[96];
      Line text(note, sizeof note - 1);
      *text.text("; ").text(kSinks[row].name).text(" could not be written out first").end() = '\0';
      add_to_first_line(note);
    }
  }
  if (reported) report_variadic(kTerminal, layout, s_quenz_report);
  wait_for_holders(skipped | terminal_skipped);
  // Where the signal's own disposition ends the process, no other thread starts a write to a
  // file meanwhile; a host's handler it is handed on to may go on, and must find them free.
  const struct sigaction& next = s_quenz_previous[number];
  if ((next.sa_flags & SA_SIGINFO) == 0 && next.sa_handler == SIG_DFL) {
    for (const SinkRow& sink : kSinks) {
      if (sink.is_file) sink.hold_for_exit();
    }
  }
  die_as_without_quenz(number, info);
}

// A stack overflow leaves no stack to run a handler on: the thread that loads the library
// (usually the main thread) gets one of its own, unless the host gave it one.
constexpr size_t kAlternateStack = size_t{64} * 1024;

void* give_this_thread_an_alternate_stack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return nullptr;
  void* memory =
      mmap(nullptr, kAlternateStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  const stack_t stack{memory, 0, kAlternateStack};
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(memory, kAlternateStack);
    return nullptr;
  }
  return memory;
}

}  // namespace

void* give_thread_an_alternate_stack() {
  return s_quenz_crash_on ? give_this_thread_an_alternate_stack() : nullptr;
}

// Only while it is still this thread's, and not in use: a host that set its own since keeps it.
void let_go_of_alternate_stack(void* memory) {
  if (memory == nullptr) return;
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || current.ss_sp != memory ||
      (current.ss_flags & SS_ONSTACK) != 0) {
    return;
  }
  const stack_t none{nullptr, SS_DISABLE, 0};
  if (sigaltstack(&none, nullptr) == 0) munmap(memory, kAlternateStack);
}

void install_crash_report() {
  s_quenz_crash_on = true;
  void* warm[2];
  backtrace(warm, 2);  // its first call loads the unwinder, which allocates
  // The loading thread's is kept mapped for good: it may still be running on it when the
  // library goes.
  give_this_thread_an_alternate_stack();
  // One report is not interrupted by another fatal signal; a termination signal may come in
  // and end the process at once.
  sigset_t fatal_signals;
  sigemptyset(&fatal_signals);
  for (const Watched& w : kWatched) {
    if (w.fatal) sigaddset(&fatal_signals, w.number);
  }
  for (const Watched& w : kWatched) {
    struct sigaction previous {};
    if (sigaction(w.number, nullptr, &previous) != 0) continue;
    // Never in place of a host's own handler, nor of a signal the host ignores.
    if ((previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_sigaction = on_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    action.sa_mask = fatal_signals;
    if (sigaction(w.number, &action, nullptr) == 0) {
      s_quenz_previous[w.number] = previous;
      s_quenz_installed[w.number] = true;
    }
  }
}

// A fault of an instruction ends the process whoever handles it, so the report goes in front of
// a handler that was there at load too (an MPI library's, installed by its constructor); the
// other signals only where the report was installed and then replaced, since a host's own
// handler for them may let the process go on.
bool reclaims(const Watched& w, const struct sigaction& current) {
  if (s_quenz_installed[w.number]) return true;
  const bool fault =
      w.number == SIGSEGV || w.number == SIGBUS || w.number == SIGFPE || w.number == SIGILL;
  return fault && ((current.sa_flags & SA_SIGINFO) != 0 ||
                   (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN));
}

void reclaim_crash_report() {
  if (!s_quenz_crash_on) return;
  // No signal of the set comes in while a disposition and what it replaced change together.
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &saved);
  for (const Watched& w : kWatched) {
    struct sigaction current {};
    if (sigaction(w.number, nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == on_signal) continue;
    if (!reclaims(w, current)) continue;
    struct sigaction ours {};
    ours.sa_sigaction = on_signal;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
    for (const Watched& f : kWatched) {
      if (f.fatal) sigaddset(&ours.sa_mask, f.number);
    }
    s_quenz_previous[w.number] = current;  // the one a fault is handed on to
    if (sigaction(w.number, &ours, nullptr) == 0) s_quenz_installed[w.number] = true;
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

void remove_crash_report() {
  s_quenz_crash_on = false;
  for (const Watched& w : kWatched) {
    if (!s_quenz_installed[w.number]) continue;
    struct sigaction current {};
    // A handler the host put in place of ours since stays.
    if (sigaction(w.number, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
        current.sa_sigaction == on_signal) {
      sigaction(w.number, &s_quenz_previous[w.number], nullptr);
    }
    s_quenz_installed[w.number] = false;
  }
}

}  // namespace quenz
