// Frames written as text without help: the fixed-size line the crash and stack reports are made
// in, and a frame's description — its function and the offset in it, its object and the offset
// that addr2line takes — found from /proc/self/maps and the object's ELF symbol tables.
//
// Invariant: everything here is async-signal-safe: no allocation, no lock, no stdio; files are
// read with open, read and pread into fixed storage.
#ifndef QUENZ_FRAMES_H_
#define QUENZ_FRAMES_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "quenz/internal.h"

namespace quenz {

// A line of the report being made; what does not fit is left out.
class Line {
 public:
  Line(char* storage, size_t room) : begin_(storage), at_(storage), end_(storage + room) {}
  Line& append(const char* bytes, size_t count) { return this->bytes(bytes, count); }
  Line& text(const char* text) {
    for (; *text != '\0' && at_ != end_; ++text) *at_++ = *text;
    return *this;
  }
  // The report is the message's format, so that each of its lines gets the header: every '%'
  // of a name or a path is doubled.
  Line& quoted(const char* text, size_t count) {
    for (size_t i = 0; i < count && at_ + 2 <= end_; ++i) {
      *at_++ = text[i];
      if (text[i] == '%') *at_++ = '%';
    }
    return *this;
  }
  Line& decimal(int64_t value) {
    char digits[24];
    return bytes(digits, static_cast<size_t>(write_decimal(digits, value) - digits));
  }
  Line& hex(uint64_t value) {
    char digits[16];
    char* at = digits + sizeof digits;
    do {
      *--at = "0123456789abcdef"[value & 15];
      value >>= 4;
    } while (value != 0);
    bytes("0x", 2);
    return bytes(at, static_cast<size_t>(digits + sizeof digits - at));
  }
  [[nodiscard]] char* end() const { return at_; }
  [[nodiscard]] size_t size() const { return static_cast<size_t>(at_ - begin_); }

 private:
  Line& bytes(const char* bytes, size_t count) {
    // NOLINTNEXTLINE(clang-analyzer-core.uninitialized.Assign): the digits are written first
    for (size_t i = 0; i < count && at_ != end_; ++i) *at_++ = bytes[i];
    return *this;
  }
  char* const begin_;
  char* at_;
  char* const end_;
};

// "#3 0x7f2a9c41b2d5 train_step+0x45 (/opt/app/libtrain.so+0x12d5)": the address, the function
// and the offset in it where a symbol table knows them, and always the object and the address
// in its own numbering. `lookup` is the address to describe: a return address less one, so that
// the call's own line is found.
void describe_frame(Line& line, int index, uintptr_t address, uintptr_t lookup);

// The same without opening the object: the address and where it lies in its object, from
// /proc/self/maps alone (an offset in the object's file, which is addr2line's for most objects).
void describe_frame_place(Line& line, int index, uintptr_t address, uintptr_t lookup);

// Appends the frames of one stack, a line each ("\n  #0 ..."): return addresses, but the first
// when `first_interrupted` (the address a signal interrupted, described as it is). A recursion that
// ran out of stack is shown once, with how many more times its frame repeats.
void describe_frames(Line& line, void* const* frames, int count, bool first_interrupted);
// One of those lines: frame `index` (and its repeats); returns the index of the next frame.
int describe_frame_group(Line& line, void* const* frames, int count, int index,
                         bool first_interrupted);

// The address a signal interrupted, and the stack pointer there, from the handler's context (0
// where unknown).
uintptr_t interrupted_address(const void* context);
uintptr_t interrupted_stack_pointer(const void* context);

// Whether `size` bytes (up to 64) at `address` can be read, found without touching them.
bool readable(uintptr_t address, size_t size);

// ", thread 18741 \"name\"" for the calling thread.
void describe_this_thread(Line& line);

// ==== This process's threads (task_list.cpp) ====================================================

// Every thread of the process but `left_out` (the companion thread), into `threads` in ascending
// order of id; returns how many there are (those past `room` are counted, not kept).
int list_threads(long* threads, int room, long left_out);
// The name the kernel keeps for a thread (at most 15 bytes).
void thread_name(long thread, char (&name)[17]);
// Whether the kernel shows `thread` waiting in a call that a handled signal would end early even
// with SA_RESTART (poll, nanosleep, ...): then `name` is that call and `at` the thread's
// instruction pointer.
bool blocked_in_call_ended_early(long thread, const char*& name, void*& at);

// ==== A Python host's frames (interpreter.cpp) ===================================================

// Looks up the interpreter's traceback writer; at load, where looking up is allowed.
void find_interpreter();
// Every Python thread's frames as the interpreter writes them, into `out` (NUL-terminated);
// returns their size, 0 outside a Python host.
size_t dump_interpreter_frames(char* out, size_t room);
// Appends the Python frames of the thread whose pthread_self is `thread`, from a dump, a line
// each under a line that says what they are; false when the dump has no such thread.
bool append_python_frames(Line& line, const char* dump, size_t size, unsigned long thread);
// The Python thread identifier (pthread_self) of the kernel's thread `thread` among the dump's
// threads, 0 when it is none of them.
unsigned long python_thread_of(const char* dump, size_t size, long thread);
// Appends every Python thread of a dump but those listed, each under its own line.
void append_other_python_threads(Line& line, const char* dump, size_t size,
                                 const unsigned long* shown, int shown_count);

// ==== The crash report's frames (crash_frames.cpp) ============================================

// Appends the frames from the interrupted one (`interrupted`, its instruction's address) on, a
// line each, walked and named in a copy of the process; only that frame with `only`.
void append_frames(Line& line, uintptr_t interrupted, bool only);

}  // namespace quenz

#endif  // QUENZ_FRAMES_H_
