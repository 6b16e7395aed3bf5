// The stack report: the stack of every thread of the process, logged at WARN under the tag
// "stacks" — when the process has gone quiet (QUENZ_STACKS_QUIET, from the companion thread),
// on a signal (QUENZ_STACKS_SIGNAL), or when the host asks (quenz_log_stacks). A first message
// says why and how many threads; then one message per thread: its id and name, and its frames as
// the crash report writes them. The reporting thread asks each other thread for its stack with
// a real-time signal; that thread's handler walks its own stack into a slot and returns.
//
// Invariant: async-signal-safe as the crash report (no allocation, no lock, no stdio), and it
// never hangs: a thread that has not answered within kAnswerWithin is named as not answering,
// and a late answer lands in no slot that is read. One report at a time; a request that comes
// while one is being made is dropped. The report's own machinery shows in no stack.
#include <dirent.h>  // struct linux_dirent64's layout, DT_DIR
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>  // strcasecmp, strncasecmp
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "quenz/frames.h"
#include "quenz/internal.h"

namespace quenz {

namespace {

constexpr int kMaxFrames = 64;
constexpr int kMaxThreads = 4096;  // listed in one report; more are counted, not shown
constexpr int kBatch = 64;         // threads asked at once
constexpr long kAnswerWithinMs = 1000;

// Where one asked thread leaves its stack.
struct Slot {
  enum State : int { kFree, kAsked, kTaking, kTaken, kGivenUp, kBlocked };
  std::atomic<long> thread{0};
  const char* blocked_in = nullptr;  // kBlocked: the call the thread waits in, not asked
  void* at = nullptr;                // and its instruction pointer
  std::atomic<int> state{kFree};
  int count = 0;
  unsigned long pthread = 0;  // the thread's pthread_self, which names it in Python's frames
  void* frames[kMaxFrames];
};

Slot s_quenz_slots[kBatch];
// The process and thread making a report (process << 32 | thread), 0 for none.
std::atomic<uint64_t> s_quenz_stacks_reporter{0};
std::atomic<int> s_quenz_capture_signal{0};  // 0 until its handler is in place
bool s_quenz_capture_tried = false;          // only the reporter reads and writes it
std::atomic<int> s_quenz_stacks_signal{0};   // QUENZ_STACKS_SIGNAL's, once installed
struct sigaction s_quenz_stacks_previous {};

// Only the reporter touches these.
long s_quenz_threads[kMaxThreads];
char s_quenz_stacks_format[32768];
char s_quenz_stacks_text[32768];
char s_quenz_python_dump[65536];  // a Python host's frames, every thread's
size_t s_quenz_python_dump_size = 0;
unsigned long s_quenz_python_shown[kMaxThreads];  // the threads whose Python frames are shown
int s_quenz_python_shown_count = 0;

long this_thread() { return syscall(SYS_gettid); }

// The frames from `from` on (none found: all of them) moved to the front; returns their count.
int frames_from(void** frames, int count, uintptr_t from) {
  int first = 0;
  while (first < count && reinterpret_cast<uintptr_t>(frames[first]) != from) ++first;
  if (first == count) return count;
  for (int i = first; i < count; ++i) frames[i - first] = frames[i];
  return count - first;
}

// ==== The asked thread's side ===================================================================

void on_capture_signal(int /*number*/, siginfo_t* info, void* context) {
  const int kept_errno = errno;
  // Sent by this process to this thread; anything else is not a request.
  if (info->si_code == SI_TKILL && info->si_pid == getpid()) {
    const long self = this_thread();
    for (Slot& slot : s_quenz_slots) {
      int asked = Slot::kAsked;
      if (slot.thread.load(std::memory_order_acquire) != self ||
          !slot.state.compare_exchange_strong(asked, Slot::kTaking)) {
        continue;
      }
      slot.pthread = pthread_self();
      const int count = backtrace(slot.frames, kMaxFrames);
      slot.count = frames_from(slot.frames, count, interrupted_address(context));
      slot.state.store(Slot::kTaken, std::memory_order_release);
      break;
    }
  }
  errno = kept_errno;
}

// The highest real-time signal the host leaves at its default, taken for the requests; looked
// for once, and again when the host has put a handler of its own on it since (its signals are
// then its own). The handler restarts what the signal interrupts.
int capture_signal() {
  if (const int taken = s_quenz_capture_signal.load()) {
    struct sigaction current {};
    if (sigaction(taken, nullptr, &current) == 0 &&
        ((current.sa_flags & SA_SIGINFO) == 0 || current.sa_sigaction != on_capture_signal)) {
      s_quenz_capture_signal.store(0);
      s_quenz_capture_tried = false;
    }
  }
  if (!s_quenz_capture_tried) {
    s_quenz_capture_tried = true;
    void* warm[2];
    backtrace(warm, 2);  // loads the unwinder, which allocates, before any handler needs it
    for (int number = SIGRTMAX - 2; number > SIGRTMAX - 8 && number >= SIGRTMIN; --number) {
      struct sigaction previous {};
      if (sigaction(number, nullptr, &previous) != 0 || (previous.sa_flags & SA_SIGINFO) != 0 ||
          previous.sa_handler != SIG_DFL) {
        continue;
      }
      struct sigaction action {};
      action.sa_sigaction = on_capture_signal;
      action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
      sigemptyset(&action.sa_mask);
      if (sigaction(number, &action, nullptr) == 0) {
        s_quenz_capture_signal.store(number);
        break;
      }
    }
  }
  return s_quenz_capture_signal.load();
}

void pause_ms(long ms) {
  const timespec pause{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&pause, nullptr);
}

// ==== The report ================================================================================

// The report's text is the message's format, so that each of its lines gets the header: the
// names and paths in it have had every '%' doubled (Line::quoted).
void log_report_message(const char* format, ...) {
  HeaderLayout layout;
  quenz_format(QUENZ_WARN, {"stacks", 6}, {"", 0}, 0, layout);
  const Message message{QUENZ_WARN, "stacks", "",      0,       &layout,
                        nullptr,    nullptr,  nullptr, nullptr, true};
  va_list args;
  va_start(args, format);
  log_direct(message, format, args, 0, false, s_quenz_stacks_text, sizeof s_quenz_stacks_text,
             true);
  va_end(args);
}

// One thread's message: `frames` null when it did not answer.
void report_thread(long thread, void* const* frames, int count, bool first_interrupted,
                   const char* missing, unsigned long pthread = 0) {
  Line line(s_quenz_stacks_format, sizeof s_quenz_stacks_format - 1);
  char name[17];
  thread_name(thread, name);
  line.text("thread ").decimal(thread).text(" \"").quoted(name, strlen(name)).text("\"");
  if (thread == getpid()) line.text(" (main)");
  if (frames == nullptr) {
    line.text(": ").text(missing);
  } else {
    describe_frames(line, frames, count, first_interrupted);
    if (s_quenz_python_dump_size != 0 &&
        append_python_frames(line, s_quenz_python_dump, s_quenz_python_dump_size, pthread) &&
        s_quenz_python_shown_count < kMaxThreads) {
      s_quenz_python_shown[s_quenz_python_shown_count++] = pthread;
    }
  }
  *line.end() = '\0';
  log_report_message(s_quenz_stacks_format);
}

// A thread left unasked as it waits in a call a signal would end: the call, the frame it is in
// and, in a Python host, its Python frames.
void report_blocked_thread(long thread, const char* call, void* at) {
  Line line(s_quenz_stacks_format, sizeof s_quenz_stacks_format - 1);
  char name[17];
  thread_name(thread, name);
  line.text("thread ").decimal(thread).text(" \"").quoted(name, strlen(name)).text("\"");
  if (thread == getpid()) line.text(" (main)");
  line.text(": blocked in ").text(call);
  if (at != nullptr) describe_frames(line, &at, 1, true);
  if (s_quenz_python_dump_size != 0) {
    const unsigned long pthread =
        python_thread_of(s_quenz_python_dump, s_quenz_python_dump_size, thread);
    if (pthread != 0 &&
        append_python_frames(line, s_quenz_python_dump, s_quenz_python_dump_size, pthread) &&
        s_quenz_python_shown_count < kMaxThreads) {
      s_quenz_python_shown[s_quenz_python_shown_count++] = pthread;
    }
  }
  *line.end() = '\0';
  log_report_message(s_quenz_stacks_format);
}

// Asks the threads s_quenz_threads[first, first + count) for their stacks and reports each in
// turn; the reporter's own stack is `own`.
void report_batch(int first, int count, long self, void* const* own, int own_count,
                  bool own_interrupted) {
  const int signal_number = capture_signal();
  const pid_t process = getpid();
  for (int i = 0; i < count; ++i) {
    Slot& slot = s_quenz_slots[i];
    const long thread = s_quenz_threads[first + i];
    slot.state.store(Slot::kFree);
    slot.thread.store(thread, std::memory_order_release);
    if (thread == self || signal_number == 0) continue;
    if (blocked_in_call_ended_early(thread, slot.blocked_in, slot.at)) {
      slot.state.store(Slot::kBlocked, std::memory_order_release);
      continue;
    }
    slot.state.store(Slot::kAsked, std::memory_order_release);
    if (syscall(SYS_tgkill, process, thread, signal_number) != 0) slot.state.store(Slot::kFree);
  }
  // Every asked thread answers, or the time is up; a thread half-way through its walk is given
  // a moment more, as the walk itself does not block.
  for (long waited = 0;; ++waited) {
    bool waiting = false;
    for (int i = 0; i < count; ++i) {
      const int state = s_quenz_slots[i].state.load(std::memory_order_acquire);
      if (state == Slot::kAsked || state == Slot::kTaking) waiting = true;
    }
    if (!waiting) break;
    if (waited >= kAnswerWithinMs) {
      for (int i = 0; i < count; ++i) {
        int asked = Slot::kAsked;
        s_quenz_slots[i].state.compare_exchange_strong(asked, Slot::kGivenUp);
      }
      if (waited >= kAnswerWithinMs + 200) break;
    }
    pause_ms(1);
  }
  for (int i = 0; i < count; ++i) {
    Slot& slot = s_quenz_slots[i];
    const long thread = s_quenz_threads[first + i];
    if (thread == self) {
      report_thread(thread, own, own_count, own_interrupted, nullptr, pthread_self());
    } else if (slot.state.load(std::memory_order_acquire) == Slot::kTaken) {
      report_thread(thread, slot.frames, slot.count, true, nullptr, slot.pthread);
    } else if (slot.state.load() == Slot::kBlocked) {
      report_blocked_thread(thread, slot.blocked_in, slot.at);
      continue;
    } else if (signal_number == 0) {
      report_thread(thread, nullptr, 0, false,
                    "not asked (no real-time signal was left free to ask with)");
    } else if (slot.state.load() == Slot::kFree) {
      report_thread(thread, nullptr, 0, false, "ended before it could answer");
    } else {
      report_thread(thread, nullptr, 0, false, "not answering (signals blocked, or stopped)");
    }
    // The slot is read: a late answer finds it given up.
    int taken = Slot::kTaken;
    if (!slot.state.compare_exchange_strong(taken, Slot::kGivenUp)) {
      int asked = Slot::kAsked;
      slot.state.compare_exchange_strong(asked, Slot::kGivenUp);
    }
  }
}

}  // namespace

void report_stacks(const StacksReason& why) {
  if (!is_active(QUENZ_WARN, "stacks")) return;
  const long self = this_thread();
  const uint64_t claim = static_cast<uint64_t>(getpid()) << 32 | static_cast<uint32_t>(self);
  uint64_t none = 0;
  if (!s_quenz_stacks_reporter.compare_exchange_strong(none, claim)) {
    // A report that a thread of the parent was making when it forked: none is made here.
    if (none >> 32 == static_cast<uint64_t>(getpid()) ||
        !s_quenz_stacks_reporter.compare_exchange_strong(none, claim)) {
      return;
    }
  }
  // What was logged before the report is on the sinks before it.
  write_out_without_waiting(false);

  void* own[kMaxFrames];
  int own_count = 0;
  bool own_interrupted = false;
  if (why.kind != StacksReason::kQuiet) {  // the companion thread is not the host's
    own_count = backtrace(own, kMaxFrames);
    if (why.context != nullptr) {
      own_count = frames_from(own, own_count, interrupted_address(why.context));
      own_interrupted = true;
    } else {
      own_count = frames_from(own, own_count, reinterpret_cast<uintptr_t>(why.caller));
    }
  }
  const int threads = list_threads(s_quenz_threads, kMaxThreads,
                                   s_quenz_companion_thread.load(std::memory_order_relaxed));

  Line line(s_quenz_stacks_format, sizeof s_quenz_stacks_format - 1);
  line.text("stacks of ").decimal(threads).text(threads == 1 ? " thread" : " threads");
  switch (why.kind) {
    case StacksReason::kQuiet:
      line.text(": nothing logged for ").text(why.quiet_text).text(" s");
      break;
    case StacksReason::kSignal:
      line.text(": signal ").text(why.signal_name);
      if (why.sender != 0) line.text(", sent by process ").decimal(why.sender);
      break;
    case StacksReason::kCall:
      line.text(": asked for by a call of quenz_log_stacks");
      break;
  }
  if (threads > kMaxThreads) {
    line.text(" (the first ").decimal(kMaxThreads).text(" shown)");
  }
  *line.end() = '\0';
  log_report_message(s_quenz_stacks_format);

  s_quenz_python_dump_size =
      dump_interpreter_frames(s_quenz_python_dump, sizeof s_quenz_python_dump);
  s_quenz_python_shown_count = 0;
  const int shown = threads < kMaxThreads ? threads : kMaxThreads;
  for (int first = 0; first < shown; first += kBatch) {
    const int count = shown - first < kBatch ? shown - first : kBatch;
    report_batch(first, count, self, own, own_count, own_interrupted);
  }
  // Python threads whose native thread did not answer: their Python frames still tell.
  if (s_quenz_python_dump_size != 0) {
    Line rest(s_quenz_stacks_format, sizeof s_quenz_stacks_format - 1);
    append_other_python_threads(rest, s_quenz_python_dump, s_quenz_python_dump_size,
                                s_quenz_python_shown, s_quenz_python_shown_count);
    if (rest.end() != s_quenz_stacks_format) {
      *rest.end() = '\0';
      log_report_message(s_quenz_stacks_format + 1);  // past the first line feed
    }
  }
  s_quenz_stacks_reporter.store(0);
}

// ==== QUENZ_STACKS_SIGNAL =======================================================================

namespace {

struct SignalName {
  int number;
  const char* name;  // without "SIG"
};

constexpr SignalName kSignalNames[] = {
    {SIGHUP, "HUP"},   {SIGINT, "INT"},     {SIGQUIT, "QUIT"}, {SIGUSR1, "USR1"},
    {SIGUSR2, "USR2"}, {SIGALRM, "ALRM"},   {SIGTERM, "TERM"}, {SIGCONT, "CONT"},
    {SIGTSTP, "TSTP"}, {SIGURG, "URG"},     {SIGXCPU, "XCPU"}, {SIGVTALRM, "VTALRM"},
    {SIGPROF, "PROF"}, {SIGWINCH, "WINCH"}, {SIGIO, "IO"},     {SIGPWR, "PWR"},
};

// "SIGUSR2" for a signal with a name, "SIGRTMIN+3" for a real-time one, else "signal 40".
void name_signal(int number, char (&out)[24]) {
  for (const SignalName& known : kSignalNames) {
    if (known.number == number) {
      memcpy(out, "SIG", 3);
      memcpy(out + 3, known.name, strlen(known.name) + 1);
      return;
    }
  }
  if (number >= SIGRTMIN && number <= SIGRTMAX) {
    memcpy(out, "SIGRTMIN+", 9);
    *write_decimal(out + 9, static_cast<int64_t>(number - SIGRTMIN)) = '\0';
    return;
  }
  memcpy(out, "signal ", 7);
  *write_decimal(out + 7, static_cast<int64_t>(number)) = '\0';
}

void on_stacks_signal(int number, siginfo_t* info, void* context) {
  const int kept_errno = errno;
  StacksReason why;
  why.kind = StacksReason::kSignal;
  char name[24];
  name_signal(number, name);
  why.signal_name = name;
  why.sender = info->si_code <= 0 ? info->si_pid : 0;  // from a process, not the kernel
  why.context = context;
  report_stacks(why);
  errno = kept_errno;
}

}  // namespace

int read_signal(const char* text) {
  const char* name = text;
  if ((name[0] == 'S' || name[0] == 's') && (name[1] == 'I' || name[1] == 'i') &&
      (name[2] == 'G' || name[2] == 'g')) {
    name += 3;
  }
  for (const SignalName& known : kSignalNames) {
    if (strcasecmp(name, known.name) == 0) return known.number;
  }
  // "RTMIN+3", "RTMAX-1": counted from either end of the real-time signals.
  const char* digits = text;
  int base = 0;
  int sign = 1;
  if (strncasecmp(name, "RTMIN+", 6) == 0) {
    base = SIGRTMIN;
    digits = name + 6;
  } else if (strncasecmp(name, "RTMAX-", 6) == 0) {
    base = SIGRTMAX;
    sign = -1;
    digits = name + 6;
  }
  const Digits number = read_digits(digits);
  if (number.count == 0 || *digits != '\0' || number.value >= NSIG) return 0;
  const int value = base + sign * static_cast<int>(number.value);
  if (base != 0 && (value < SIGRTMIN || value > SIGRTMAX)) return 0;
  return value > 0 && value < NSIG ? value : 0;
}

void install_stacks_signal(int number) {
  struct sigaction previous {};
  if (number == 0 || sigaction(number, nullptr, &previous) != 0) return;
  // Never in place of a host's own handler, nor of a signal the host ignores.
  if ((previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL) return;
  void* warm[2];
  backtrace(warm, 2);
  struct sigaction action {};
  action.sa_sigaction = on_stacks_signal;
  action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  if (sigaction(number, &action, nullptr) == 0) {
    s_quenz_stacks_previous = previous;
    s_quenz_stacks_signal.store(number);
  }
}

void remove_stacks_signals() {
  const auto put_back = [](int number, void (*ours)(int, siginfo_t*, void*),
                           const struct sigaction& previous) {
    struct sigaction current {};
    // A handler the host put in place of ours since stays.
    if (sigaction(number, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
        current.sa_sigaction == ours) {
      sigaction(number, &previous, nullptr);
    }
  };
  if (const int number = s_quenz_stacks_signal.exchange(0)) {
    put_back(number, on_stacks_signal, s_quenz_stacks_previous);
  }
  // The capture handler goes with the library's code; a request still pending then would
  // meet the default action (which ends the process), so the signal is ignored from here on.
  if (const int number = s_quenz_capture_signal.load()) {
    if (s_quenz_stacks_reporter.load() == 0) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      put_back(number, on_capture_signal, ignore);
      s_quenz_capture_signal.store(0);
      s_quenz_capture_tried = false;
    }
  }
}

}  // namespace quenz
