// Whole lines out of the bytes a program writes to one stream, as quenz-run captures them.
//
// A line ends at a line feed; a carriage return right before it belongs to the line end. A
// partial line with no carriage return in it goes out once no byte has come for kIdleUs, or
// when its writer ends. A line holding a carriage return is a progress line: its state is the
// text after its last carriage return (the one before when that is still empty); it goes out
// with its last state when it ends, and while it keeps changing at most once a progress period,
// never by the idle rule. A line longer than kLongest goes out in parts of that size.
//
// Invariant: at most kLongest bytes of the current text and kLongest of a progress line's last
// state are held, whatever the writer sends.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace quenz_run {

class Lines {
 public:
  static constexpr size_t kLongest = size_t{1} << 20;
  static constexpr uint64_t kIdleUs = 100 * 1000;

  // Called with each line (or part, or progress state), without its line end.
  using Write = void (*)(void* context, const char* text, size_t size);

  Lines(Write write, void* context, uint64_t progress_us)
      : write_(write), context_(context), progress_us_(progress_us) {}

  // The bytes that came at `now_us` (microseconds on one monotonic clock).
  void take(const char* bytes, size_t size, uint64_t now_us);
  // What is due by `now_us`: a partial line gone idle, a progress line's next state.
  void tick(uint64_t now_us);
  // The writer has ended: what is held goes out.
  void finish();
  // When tick has something to do, UINT64_MAX for never.
  uint64_t next_due() const;

 private:
  void carriage_return();
  void end_line();
  void write_held(const std::string& text);
  void append(const char* bytes, size_t size);

  Write write_;
  void* context_;
  uint64_t progress_us_;
  std::string text_;             // the current text: the line, or a progress line's newest state
  std::string last_state_;       // a progress line's state before its newest carriage return
  bool progress_ = false;        // the line has had a carriage return
  bool changed_ = false;         // a progress line changed since it last went out
  bool pending_return_ = false;  // a carriage return at the end of what came: its LF may follow
  uint64_t last_byte_us_ = 0;
  uint64_t last_out_us_ = 0;  // a progress line: when it began, or last went out
};

}  // namespace quenz_run
