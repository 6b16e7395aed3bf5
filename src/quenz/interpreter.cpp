// The Python frames of a Python host's threads, for the stack and crash reports: the
// interpreter's own traceback writer (the one its fault handler uses, safe in a signal handler)
// writes every Python thread's frames into an anonymous in-memory file, and each report shows a
// thread's frames under that thread, in a traceback's own words.
//
// Invariant: the writer is looked up once, at load, and only used while the interpreter is
// initialised; a report never allocates or locks here: the file is made with a system call,
// read with pread into the caller's storage, and closed.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "quenz/frames.h"
#include "quenz/internal.h"

namespace quenz {

namespace {

using DumpThreads = const char* (*)(int fd, void* interpreter, void* current_thread);
using IsInitialized = int (*)();

DumpThreads s_quenz_dump_threads = nullptr;
IsInitialized s_quenz_interpreter_ready = nullptr;

// "Thread 0x00007f2b4c1fe640 (most recent call first):" or "Current thread 0x...": the thread's
// identifier (pthread_self in that thread); false for any other line.
bool thread_line(const char* line, const char* end, unsigned long& thread) {
  const auto starts = [line, end](const char* text) {
    const size_t size = strlen(text);
    return static_cast<size_t>(end - line) >= size && memcmp(line, text, size) == 0;
  };
  const char* at = nullptr;
  if (starts("Thread 0x")) {
    at = line + 9;
  } else if (starts("Current thread 0x")) {
    at = line + 17;
  } else {
    return false;
  }
  thread = 0;
  for (; at < end; ++at) {
    const char c = *at;
    if (c >= '0' && c <= '9') {
      thread = thread * 16 + static_cast<unsigned long>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      thread = thread * 16 + static_cast<unsigned long>(c - 'a' + 10);
    } else {
      break;
    }
  }
  return true;
}

// Whether a dump's frame line is the Python package's own (its log_stacks): left out of the
// report, as the native reporting frames are.
bool package_frame(const char* text, const char* end) {
  static constexpr char kPackage[] = "/quenz/__init__.py\"";
  const char* const quote_end =
      static_cast<const char*>(memchr(text + 8, '"', static_cast<size_t>(end - text - 8)));
  if (quote_end == nullptr) return false;
  const size_t size = sizeof kPackage - 1;
  return quote_end + 1 - text >= static_cast<ptrdiff_t>(size) + 8 &&
         memcmp(quote_end + 1 - size, kPackage, size) == 0;
}

// One line of the dump, as a report line: '  File "x.py", line 3 in f' becomes a traceback's
// '  File "x.py", line 3, in f'; other lines ("  <no Python frame>") stay.
void append_frame_line(Line& line, const char* text, const char* end) {
  static constexpr char kIn[] = " in ";
  line.text("\n");
  const char* in = nullptr;
  if (end - text > 8 && memcmp(text, "  File \"", 8) == 0) {
    for (const char* at = end - (sizeof kIn - 1); at > text; --at) {
      if (memcmp(at, kIn, sizeof kIn - 1) == 0) {
        in = at;
        break;
      }
    }
  }
  if (in == nullptr) {
    line.quoted(text, static_cast<size_t>(end - text));
    return;
  }
  line.quoted(text, static_cast<size_t>(in - text)).text(",");
  line.quoted(in, static_cast<size_t>(end - in));
}

}  // namespace

void find_interpreter() {
  // Present only in a Python host (the executable exports it, or its shared library does).
  s_quenz_dump_threads =
      reinterpret_cast<DumpThreads>(dlsym(RTLD_DEFAULT, "_Py_DumpTracebackThreads"));
  s_quenz_interpreter_ready =
      reinterpret_cast<IsInitialized>(dlsym(RTLD_DEFAULT, "Py_IsInitialized"));
}

size_t dump_interpreter_frames(char* out, size_t room) {
  if (s_quenz_dump_threads == nullptr || s_quenz_interpreter_ready == nullptr ||
      s_quenz_interpreter_ready() == 0 || room == 0) {
    return 0;
  }
  const int fd = static_cast<int>(syscall(SYS_memfd_create, "quenz-python-frames", MFD_CLOEXEC));
  if (fd < 0) return 0;
  s_quenz_dump_threads(fd, nullptr, nullptr);
  size_t size = 0;
  for (;;) {
    const ssize_t got = pread(fd, out + size, room - 1 - size, static_cast<off_t>(size));
    if (got <= 0) break;
    size += static_cast<size_t>(got);
    if (size == room - 1) break;
  }
  close(fd);
  out[size] = '\0';
  return size;
}

bool append_python_frames(Line& line, const char* dump, size_t size, unsigned long thread) {
  const char* const end = dump + size;
  bool inside = false;
  bool found = false;
  bool leading = false;  // still at the innermost frames
  for (const char* at = dump; at < end;) {
    const char* newline = static_cast<const char*>(memchr(at, '\n', static_cast<size_t>(end - at)));
    const char* const line_end = newline != nullptr ? newline : end;
    unsigned long listed = 0;
    if (thread_line(at, line_end, listed)) {
      inside = listed == thread;
      leading = inside;
      if (inside) {
        found = true;
        line.text("\n  Python frames, most recent call first:");
      }
    } else if (inside && line_end != at) {
      const bool is_frame = line_end - at > 8 && memcmp(at, "  File \"", 8) == 0;
      leading = leading && is_frame && package_frame(at, line_end);
      if (!leading) append_frame_line(line, at, line_end);
    }
    at = line_end + 1;
  }
  return found;
}

unsigned long python_thread_of(const char* dump, size_t size, long thread) {
  const char* const end = dump + size;
  for (const char* at = dump; at < end;) {
    const char* newline = static_cast<const char*>(memchr(at, '\n', static_cast<size_t>(end - at)));
    const char* const line_end = newline != nullptr ? newline : end;
    unsigned long listed = 0;
    clockid_t clock = 0;
    // The thread's CPU clock names its kernel id: the one question pthreads answers about
    // another thread without signalling it.
    if (thread_line(at, line_end, listed) &&
        pthread_getcpuclockid(static_cast<pthread_t>(listed), &clock) == 0 &&
        ~(static_cast<long>(clock) >> 3) == thread) {
      return listed;
    }
    at = line_end + 1;
  }
  return 0;
}

void append_other_python_threads(Line& line, const char* dump, size_t size,
                                 const unsigned long* shown, int shown_count) {
  const char* const end = dump + size;
  bool inside = false;
  for (const char* at = dump; at < end;) {
    const char* newline = static_cast<const char*>(memchr(at, '\n', static_cast<size_t>(end - at)));
    const char* const line_end = newline != nullptr ? newline : end;
    unsigned long listed = 0;
    if (thread_line(at, line_end, listed)) {
      inside = true;
      for (int i = 0; i < shown_count; ++i) inside = inside && shown[i] != listed;
      if (inside) line.text("\nPython thread ").hex(listed).text(", most recent call first:");
    } else if (inside && line_end != at) {
      append_frame_line(line, at, line_end);
    }
    at = line_end + 1;
  }
}

}  // namespace quenz
