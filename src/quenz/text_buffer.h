// TextBuffer: the bytes of one form of a message, on the heap (one set per thread, kept from
// message to message) or over fixed storage (the re-entrant path's stack).
//
// Invariant: it never throws and never writes past its room: when it cannot grow, extend()
// returns null and the message is cut there, with kEndRoom bytes still free to end the line.
#ifndef QUENZ_TEXT_BUFFER_H_
#define QUENZ_TEXT_BUFFER_H_

#include <stddef.h>
#include <string.h>  // memcpy

namespace quenz {

inline constexpr const char kReset[] = "\033[0m";
inline constexpr size_t kResetLength = sizeof kReset - 1;

// A byte buffer for message texts: on the heap, one set per thread kept from message to message,
// or over fixed storage (the re-entrant path's stack). It never throws: when it cannot grow,
// extend() returns null and the message is cut there. kEndRoom bytes always stay free beyond
// what extend() hands out, so that a cut message can still end its line, and c_str() its text.
class TextBuffer {
 public:
  static constexpr size_t kEndRoom = kResetLength + 2;  // a reset, a line feed, the NUL

  TextBuffer() = default;
  TextBuffer(char* storage, size_t room) : data_(storage), room_(room), fixed_(true) {}
  ~TextBuffer() { release(); }
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  TextBuffer(TextBuffer&&) = delete;
  TextBuffer& operator=(TextBuffer&&) = delete;

  // Room for `count` more bytes, to be filled by the caller; null when there is none. These two
  // run several times a message: inlined, the usual case is a compare and a copy, not a call.
  [[gnu::always_inline]] char* extend(size_t count) {
    if (room_ < kEndRoom || count > room_ - kEndRoom - size_) {
      if (!grow(count)) return nullptr;
    }
    char* end = data_ + size_;
    size_ += count;
    return end;
  }
  [[gnu::always_inline]] bool append(const char* bytes, size_t count) {
    char* to = extend(count);
    if (to == nullptr) return false;
    memcpy(to, bytes, count);
    return true;
  }
  // As much of `bytes` as there is room for; true when that was all of them.
  bool append_what_fits(const char* bytes, size_t count) {
    if (append(bytes, count)) return true;
    const size_t fitting = spare();
    memcpy(data_ + size_, bytes, fitting);
    size_ += fitting;
    return false;
  }
  // How many bytes extend() can hand out without growing.
  [[nodiscard]] size_t spare() const { return room_ < kEndRoom ? 0 : room_ - kEndRoom - size_; }
  // Makes spare() at least `count`; false when that is not possible.
  bool reserve(size_t count) { return spare() >= count || grow(count); }

  void trim(size_t count) { size_ -= count; }
  void clear() {
    size_ = 0;
    references_ = 0;
    referred_ = 0;
  }
  void set_size(size_t size) { size_ = size; }
  char* data() { return data_; }
  [[nodiscard]] const char* data() const { return data_; }
  [[nodiscard]] size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0 && referred_ == 0; }

  // A long run of the caller's bytes — a format's text, a %s argument — need not be copied: the
  // buffer can note where it is, between its own bytes, and the sinks write it from there
  // (while the logging call lasts, which is as long as a message lives). False when this buffer
  // takes no more references (fixed storage, or kReferences already): the caller copies.
  static constexpr size_t kReferences = 4;
  static constexpr size_t kReferenceAbove = 16384;
  struct Reference {
    size_t at;  // before which of the buffer's own bytes it goes
    const char* data;
    size_t size;
  };
  bool refer(const char* bytes, size_t count) {
    if (fixed_ || references_ == kReferences || count < kReferenceAbove) return false;
    reference_[references_++] = {size_, bytes, count};
    referred_ += count;
    return true;
  }
  bool append_or_refer(const char* bytes, size_t count) {
    return refer(bytes, count) || append_what_fits(bytes, count);
  }
  [[nodiscard]] size_t references() const { return references_; }
  [[nodiscard]] const Reference& reference(size_t i) const { return reference_[i]; }
  // The whole message: the buffer's own bytes and the runs it refers to.
  [[nodiscard]] size_t total_size() const { return size_ + referred_; }
  // Calls `take(bytes, count)` for each piece of the message in order.
  template <typename Take>
  void for_each_piece(Take take) const {
    size_t from = 0;
    for (size_t i = 0; i < references_; ++i) {
      if (reference_[i].at > from) take(data_ + from, reference_[i].at - from);
      take(reference_[i].data, reference_[i].size);
      from = reference_[i].at;
    }
    if (size_ > from) take(data_ + from, size_ - from);
  }

  // The text with a NUL after it (null when no memory could be had at all).
  const char* c_str();
  // Ends a message that was cut mid-line: a reset where colours may be open, and a line feed.
  void end_cut_line(bool colored);
  // A buffer that one very long message grew is given back rather than kept for the thread.
  void shrink_to(size_t limit) {
    if (room_ > limit && !fixed_) {  // on almost every message, the first test says no
      release();
      clear();
    }
  }

 private:
  bool grow(size_t count);
  void release();

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t room_ = 0;
  bool fixed_ = false;
  Reference reference_[kReferences] = {};
  size_t references_ = 0;
  size_t referred_ = 0;
};

}  // namespace quenz

#endif  // QUENZ_TEXT_BUFFER_H_
