// The companion thread, started only when QUENZ_STACKS_QUIET or QUENZ_WRITE_OUT is set: it
// watches for the process going quiet and then logs every thread's stack (stacks.cpp), once per
// quiet spell; and it writes out what the sinks hold every half write-out window, so that no
// message waits longer than the window for a next call.
//
// Invariant: with both variables unset there is no thread and the logging calls pay nothing;
// with QUENZ_STACKS_QUIET set a logging call pays one relaxed store at most (its clock read is
// the header's), with QUENZ_WRITE_OUT nothing. The thread blocks every signal, so that no
// process-directed signal is delivered to it, never waits long for a sink's lock, and is
// stopped and joined before the sinks close; a forked child gets its own.
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "quenz/internal.h"

namespace quenz {

std::atomic<bool> s_quenz_watching_quiet{false};
std::atomic<uint64_t> s_quenz_last_logged{0};
std::atomic<long> s_quenz_companion_thread{0};

void note_logged() {
  note_run_activity();
  if (s_quenz_watching_quiet.load(std::memory_order_relaxed)) {
    const uint64_t now = monotonic_us();
    if (s_quenz_last_logged.load(std::memory_order_relaxed) < now) {
      s_quenz_last_logged.store(now, std::memory_order_relaxed);
    }
  }
}

namespace {

// Microseconds, on CLOCK_MONOTONIC like everything the thread times.
uint64_t s_quenz_quiet_us = 0;  // 0: not watching for quiet
char s_quenz_quiet_text[24] = "";
uint64_t s_quenz_write_out_us = 0;  // the period of the write-outs, 0 for none

pthread_mutex_t s_quenz_companion_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t s_quenz_companion_wake;  // made by make_wake, before the thread starts
bool s_quenz_companion_stopping = false;  // under the lock
bool s_quenz_companion_running = false;
pthread_t s_quenz_companion;

void* companion_main(void* /*unused*/) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  pthread_setname_np(pthread_self(), "quenz");
  s_quenz_companion_thread.store(syscall(SYS_gettid));

  StacksReason why;
  why.kind = StacksReason::kQuiet;
  why.quiet_text = s_quenz_quiet_text;
  // The moment of the last message whose quiet has been reported: one report per quiet spell.
  uint64_t reported_for = 0;
  uint64_t next_write_out = monotonic_us() + s_quenz_write_out_us;
  pthread_mutex_lock(&s_quenz_companion_lock);
  while (!s_quenz_companion_stopping) {
    const uint64_t last = s_quenz_last_logged.load(std::memory_order_relaxed);
    const uint64_t now = monotonic_us();
    if (s_quenz_write_out_us != 0 && now >= next_write_out) {
      pthread_mutex_unlock(&s_quenz_companion_lock);
      enter_library();
      write_out_without_waiting(false);
      leave_library();
      pthread_mutex_lock(&s_quenz_companion_lock);
      next_write_out = monotonic_us() + s_quenz_write_out_us;
      continue;
    }
    if (s_quenz_quiet_us != 0 && last != reported_for && now >= last + s_quenz_quiet_us) {
      pthread_mutex_unlock(&s_quenz_companion_lock);
      report_stacks(why);
      pthread_mutex_lock(&s_quenz_companion_lock);
      reported_for = last;
      continue;
    }
    // The quiet is due when the current spell reaches its length; after a report, look again a
    // spell later (a message logged meanwhile starts a spell that ends no earlier).
    uint64_t due = UINT64_MAX;
    if (s_quenz_quiet_us != 0) {
      due = last != reported_for ? last + s_quenz_quiet_us : now + s_quenz_quiet_us;
    }
    if (s_quenz_write_out_us != 0 && next_write_out < due) due = next_write_out;
    if (due == UINT64_MAX) due = now + 3600ULL * 1000000;  // never comes: neither is set
    const timespec deadline{static_cast<time_t>(due / 1000000),
                            static_cast<long>(due % 1000000) * 1000L};
    pthread_cond_timedwait(&s_quenz_companion_wake, &s_quenz_companion_lock, &deadline);
  }
  pthread_mutex_unlock(&s_quenz_companion_lock);
  return nullptr;
}

// Its waits end on CLOCK_MONOTONIC, as its times are read.
void make_wake() {
  pthread_condattr_t monotonic;
  pthread_condattr_init(&monotonic);
  pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
  pthread_cond_init(&s_quenz_companion_wake, &monotonic);
  pthread_condattr_destroy(&monotonic);
}

void start_thread() {
  s_quenz_companion_stopping = false;
  s_quenz_last_logged.store(monotonic_us(), std::memory_order_relaxed);
  s_quenz_companion_running =
      pthread_create(&s_quenz_companion, nullptr, companion_main, nullptr) == 0;
  s_quenz_watching_quiet.store(s_quenz_companion_running && s_quenz_quiet_us != 0,
                               std::memory_order_relaxed);
}

// The parent's companion does not exist in a child: the child starts its own, with fresh
// synchronisation (the parent's thread may have held the lock at the fork).
void companion_after_fork_in_child() {
  if (!s_quenz_companion_running) return;
  s_quenz_companion_thread.store(0);
  pthread_mutex_init(&s_quenz_companion_lock, nullptr);
  make_wake();
  start_thread();
}

// "3", "0.5", "120": seconds, with up to three decimals taken; false for anything else or 0.
bool read_seconds(const char* text, uint64_t& ms) {
  const char* at = text;
  const Digits whole = read_digits(at);
  uint64_t thousandths = 0;
  size_t decimals = 0;
  if (*at == '.') {
    for (++at; is_digit(*at); ++at, ++decimals) {
      if (decimals < 3) thousandths = thousandths * 10 + static_cast<uint64_t>(*at - '0');
    }
  }
  for (size_t i = decimals; i < 3; ++i) thousandths *= 10;
  if (*at != '\0' || (whole.count == 0 && decimals == 0) || whole.value > 1000ULL * 1000 * 1000) {
    return false;
  }
  ms = whole.value * 1000 + thousandths;
  return ms != 0;
}

}  // namespace

void start_companion(const char* quiet, const char* write_out) {
  uint64_t ms = 0;
  if (quiet != nullptr && read_seconds(quiet, ms)) {
    s_quenz_quiet_us = ms * 1000;
    const size_t length = strnlen(quiet, sizeof s_quenz_quiet_text - 1);
    memcpy(s_quenz_quiet_text, quiet, length);
    s_quenz_quiet_text[length] = '\0';
  }
  // Every half window: a message logged just after a write-out is out well within the window.
  if (write_out != nullptr && read_seconds(write_out, ms)) {
    s_quenz_write_out_us = ms * 500;
  }
  if (s_quenz_quiet_us == 0 && s_quenz_write_out_us == 0) return;
  make_wake();
  start_thread();
  if (s_quenz_companion_running) pthread_atfork(nullptr, nullptr, companion_after_fork_in_child);
}

void stop_companion() {
  if (!s_quenz_companion_running) return;
  s_quenz_watching_quiet.store(false, std::memory_order_relaxed);
  pthread_mutex_lock(&s_quenz_companion_lock);
  s_quenz_companion_stopping = true;
  pthread_cond_signal(&s_quenz_companion_wake);
  pthread_mutex_unlock(&s_quenz_companion_lock);
  pthread_join(s_quenz_companion, nullptr);
  s_quenz_companion_running = false;
  s_quenz_companion_thread.store(0);
}

}  // namespace quenz
