// The crash report's frames, walked and named in a copy of the process: the unwinder may wait
// for a lock the crashed thread held, and naming a frame opens its object, which can block for
// good on a file system that does not answer.
//
// Invariant: the report waits for the copy kNameFramesWithinMs at most, and shows the frames it
// did not get named by address alone; nothing here takes a lock or allocates.
#include <execinfo.h>  // backtrace
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quenz/frames.h"
#include "quenz/internal.h"

namespace quenz {

namespace {

// Both run in a bare clone of the process (no fork handler runs) that sends what it finds
// through a pipe.
constexpr uint64_t kNameFramesWithinMs = 2000;
constexpr int kMaxFrames = 64;

// The child's storage, static so that a small stack does not have to hold it; the report reads
// each line the child sends into the text buffer's copy of its own.
void* s_quenz_child_frames[kMaxFrames];
char s_quenz_child_text[1024];
// The report's copy of the frames' addresses, as the child sent them.
void* s_quenz_frames_sent[kMaxFrames];

// What the child sends, whole or not at all: a report that has stopped waiting is gone.
bool send_to_report(int fd, const void* data, size_t size) {
  return write_fully(fd, static_cast<const char*>(data), size, true) == size;
}

// Reads `size` bytes before `deadline` (monotonic ms); false at the deadline or the pipe's end.
bool read_all_by(int fd, void* data, size_t size, uint64_t deadline) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    const uint64_t now = monotonic_ms();
    if (now >= deadline) return false;
    pollfd ready{fd, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(deadline - now));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    const ssize_t got = read(fd, at, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// The frames from the interrupted one on (the handler's own and the signal's left out).
int walk_frames(void** frames, uintptr_t interrupted) {
  const int count = backtrace(frames, kMaxFrames);
  int first = 0;
  while (first < count && reinterpret_cast<uintptr_t>(frames[first]) != interrupted) ++first;
  if (first == count) first = 0;
  for (int i = first; i < count; ++i) frames[i - first] = frames[i];
  return count - first;
}

// In the child: the addresses (their count, then each), then for each line of frames the index
// of the next frame, the line's size and the line.
// `only`: name the interrupted frame alone, without a walk.
[[noreturn]] void walk_and_name_in_child(int fd, uintptr_t interrupted, bool only) {
  // A fault here ends the child, not a second report.
  struct sigaction standard = {};
  standard.sa_handler = SIG_DFL;
  for (const int number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS}) {
    sigaction(number, &standard, nullptr);
  }
  s_quenz_child_frames[0] =
      reinterpret_cast<void*>(interrupted);  // NOLINT(performance-no-int-to-ptr)
  const int32_t count = only ? 1 : walk_frames(s_quenz_child_frames, interrupted);
  if (send_to_report(fd, &count, sizeof count) &&
      send_to_report(fd, s_quenz_child_frames, sizeof(void*) * static_cast<size_t>(count))) {
    for (int i = 0; i < count;) {
      Line part(s_quenz_child_text, sizeof s_quenz_child_text);
      const int32_t head[2] = {describe_frame_group(part, s_quenz_child_frames, count, i, true),
                               static_cast<int32_t>(part.size())};
      if (!send_to_report(fd, head, sizeof head) ||
          !send_to_report(fd, s_quenz_child_text, part.size())) {
        break;
      }
      i = head[0];
    }
  }
  syscall(SYS_exit_group, 0);
  __builtin_unreachable();
}

// Appends the frames as the child names them, and by address those it did not name in time.
void read_named_frames(Line& line, int fd, uintptr_t interrupted) {
  const uint64_t deadline = monotonic_ms() + kNameFramesWithinMs;
  int32_t count = 0;
  if (!read_all_by(fd, &count, sizeof count, deadline) || count < 0 || count > kMaxFrames ||
      !read_all_by(fd, s_quenz_frames_sent, sizeof(void*) * static_cast<size_t>(count), deadline)) {
    line.text("; the stack could not be walked within ").decimal(kNameFramesWithinMs / 1000);
    line.text(" s\n  #0 ").hex(interrupted);
    return;
  }
  int next = 0;
  while (next < count) {
    int32_t head[2];
    if (!read_all_by(fd, head, sizeof head, deadline) || head[0] <= next || head[0] > count ||
        head[1] < 0 || static_cast<size_t>(head[1]) > sizeof s_quenz_child_text ||
        !read_all_by(fd, s_quenz_child_text, static_cast<size_t>(head[1]), deadline)) {
      break;
    }
    line.append(s_quenz_child_text, static_cast<size_t>(head[1]));
    next = head[0];
  }
  if (next < count) {
    if (monotonic_ms() >= deadline) {
      line.text("\n  (the frames below are not named, only placed: naming them took over ");
      line.decimal(kNameFramesWithinMs / 1000).text(" s; an object may be on a file system that");
      line.text(" does not answer)");
    } else {  // the copy ended early: it faulted on what it read
      line.text("\n  (the frames below could not be named)");
    }
    for (int i = next; i < count; ++i) {
      const auto address = reinterpret_cast<uintptr_t>(s_quenz_frames_sent[i]);
      line.text("\n  ");
      describe_frame_place(line, i, address, i == 0 ? address : address - 1);
    }
  }
}

}  // namespace

void append_frames(Line& line, uintptr_t interrupted, bool only) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) == 0) {
    const long child = syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (child == 0) {
      close(ends[0]);
      walk_and_name_in_child(ends[1], interrupted, only);
    }
    close(ends[1]);
    if (child > 0) {
      read_named_frames(line, ends[0], interrupted);
      close(ends[0]);
      // One that is stuck in a call ends when the call does; it is not waited for.
      kill(static_cast<pid_t>(child), SIGKILL);
      waitpid(static_cast<pid_t>(child), nullptr, WNOHANG);
      return;
    }
    close(ends[0]);
  }
  // No child could be made (a sandbox that forbids it): the frames are walked and named here.
  s_quenz_frames_sent[0] =
      reinterpret_cast<void*>(interrupted);  // NOLINT(performance-no-int-to-ptr)
  const int count = only ? 1 : walk_frames(s_quenz_frames_sent, interrupted);
  describe_frames(line, s_quenz_frames_sent, count, true);
}

}  // namespace quenz
