// What the kernel says of this process's threads, for the stack report: which there are, the
// name of each, and the call a thread waits in.
//
// Invariant: async-signal-safe as the report itself: system calls into the caller's storage, no
// allocation, no lock, no stdio.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "quenz/frames.h"
#include "quenz/internal.h"

namespace quenz {

namespace {

// The calls that a handled signal ends early even with SA_RESTART (they fail with EINTR, or
// return what time is left): a thread waiting in one is not asked, as its host would see the
// call fail. The calls the kernel restarts (futex waits, read, write, accept) are asked as any.
struct BlockingCall {
  long number;
  const char* name;
};

constexpr BlockingCall kEndedEarly[] = {
#ifdef SYS_poll
    {SYS_poll, "poll"},
#endif
#ifdef SYS_select
    {SYS_select, "select"},
#endif
#ifdef SYS_epoll_wait
    {SYS_epoll_wait, "epoll_wait"},
#endif
#ifdef SYS_pause
    {SYS_pause, "pause"},
#endif
#ifdef SYS_epoll_pwait2
    {SYS_epoll_pwait2, "epoll_pwait2"},
#endif
    {SYS_ppoll, "ppoll"},
    {SYS_pselect6, "pselect6"},
    {SYS_epoll_pwait, "epoll_pwait"},
    {SYS_nanosleep, "nanosleep"},
    {SYS_clock_nanosleep, "clock_nanosleep"},
    {SYS_rt_sigtimedwait, "rt_sigtimedwait"},
    {SYS_rt_sigsuspend, "rt_sigsuspend"},
    {SYS_io_getevents, "io_getevents"},
    {SYS_io_pgetevents, "io_pgetevents"},
    {SYS_semtimedop, "semtimedop"},
    {SYS_msgrcv, "msgrcv"},
    {SYS_msgsnd, "msgsnd"},
    {SYS_io_uring_enter, "io_uring_enter"},
};

}  // namespace

// The kernel's line is "NR ARG1 ... ARG6 SP PC" for a thread in a call, "running" or
// "-1 SP PC" otherwise.
bool blocked_in_call_ended_early(long thread, const char*& name, void*& at) {
  char path[64] = "/proc/self/task/";
  char* end = write_decimal(path + strlen(path), static_cast<int64_t>(thread));
  memcpy(end, "/syscall", 9);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[256];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0 || text[0] < '0' || text[0] > '9') return false;
  text[got] = '\0';
  long number = 0;
  const char* c = text;
  for (; *c >= '0' && *c <= '9'; ++c) number = number * 10 + (*c - '0');
  name = nullptr;
  for (const BlockingCall& call : kEndedEarly) {
    if (call.number == number) name = call.name;
  }
  if (name == nullptr) return false;
  const char* last = strrchr(text, ' ');
  uintptr_t pc = 0;
  if (last != nullptr && last[1] == '0' && last[2] == 'x') {
    for (c = last + 3; *c != '\0' && *c != '\n'; ++c) {
      const int digit = *c >= 'a' ? *c - 'a' + 10 : *c - '0';
      pc = pc * 16 + static_cast<uintptr_t>(digit);
    }
  }
  at = reinterpret_cast<void*>(pc);  // NOLINT(performance-no-int-to-ptr)
  return true;
}

namespace {

// The kernel's record of one entry of a directory, as getdents64 fills it.
struct DirectoryEntry {
  uint64_t inode;
  int64_t offset;
  unsigned short size;
  unsigned char type;
  char name[1];
};

}  // namespace

int list_threads(long* threads, int room, long left_out) {
  const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  int count = 0;
  alignas(8) char entries[4096];
  for (;;) {
    const long got = syscall(SYS_getdents64, fd, entries, sizeof entries);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const DirectoryEntry*>(entries + at);
      at += entry->size;
      const char* digits = entry->name;
      const Digits id = read_digits(digits);
      if (id.count == 0 || *digits != '\0' || static_cast<long>(id.value) == left_out) continue;
      if (count < room) {
        // In order as they come: the list is short, and the kernel's order is nearly sorted.
        int i = count;
        while (i > 0 && threads[i - 1] > static_cast<long>(id.value)) {
          threads[i] = threads[i - 1];
          --i;
        }
        threads[i] = static_cast<long>(id.value);
      }
      ++count;
    }
  }
  close(fd);
  return count;
}

void thread_name(long thread, char (&name)[17]) {
  char path[64] = "/proc/self/task/";
  char* end = write_decimal(path + strlen(path), static_cast<int64_t>(thread));
  memcpy(end, "/comm", 6);
  name[0] = '\0';
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const ssize_t got = read(fd, name, sizeof name - 1);
  close(fd);
  size_t size = got > 0 ? static_cast<size_t>(got) : 0;
  if (size != 0 && name[size - 1] == '\n') --size;
  name[size] = '\0';
}

}  // namespace quenz
