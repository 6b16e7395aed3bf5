// TextBuffer's growth and the end of a cut message.
//
// Invariant: growth never throws (realloc, not new), and a cut line ends with a reset where
// colours may be open and a line feed, never inside an escape sequence.
#include <stdlib.h>  // realloc

#include "quenz/internal.h"

namespace quenz {

// ==== Text buffers ============================================================================

namespace {
constexpr size_t kFirstRoom = 4096;
}

bool TextBuffer::grow(size_t count) {
  if (fixed_ || count > (SIZE_MAX >> 2) - size_) return false;
  const size_t needed = size_ + count + kEndRoom;
  size_t room = room_ < kFirstRoom ? kFirstRoom : room_;
  while (room < needed) room *= 2;
  // realloc: it never throws (running out of memory cuts the message instead), and it moves a
  // large block by remapping its pages rather than copying them.
  char* data = static_cast<char*>(realloc(data_, room));  // NOLINT(cppcoreguidelines-no-malloc)
  if (data == nullptr) return false;
  data_ = data;
  room_ = room;
  return true;
}

void TextBuffer::release() {
  if (fixed_) return;
  free(data_);  // NOLINT(cppcoreguidelines-no-malloc): the pair of the realloc above
  data_ = nullptr;
  room_ = 0;
}

const char* TextBuffer::c_str() {
  if (room_ == 0 && !grow(0)) return nullptr;
  data_[size_] = '\0';  // the end room has space for it
  return data_;
}

void TextBuffer::end_cut_line(bool colored) {
  const bool referred_last = references_ != 0 && reference_[references_ - 1].at == size_;
  const char* const end = referred_last
                              ? reference_[references_ - 1].data + reference_[references_ - 1].size
                              : data_ + size_;
  if (total_size() == 0 || end[-1] == '\n' || end[-1] == '\r') return;
  // Not in the middle of a colour sequence: one the cut left unfinished goes.
  if (!referred_last) {
    for (size_t back = 1; back <= kColorCodeLength && back <= size_; ++back) {
      const char c = data_[size_ - back];
      if (c == '\033') {
        size_ -= back;
        break;
      }
      if (c != '[' && c != ';' && (c < '0' || c > '9')) break;
    }
  }
  // A cut right after the line's own closing code needs its line feed alone.
  const char* const last = referred_last ? end : data_ + size_;
  const size_t before = referred_last ? reference_[references_ - 1].size : size_;
  if (colored &&
      !(before >= kResetLength && memcmp(last - kResetLength, kReset, kResetLength) == 0)) {
    memcpy(data_ + size_, kReset, kResetLength);
    size_ += kResetLength;
  }
  data_[size_++] = '\n';
}

}  // namespace quenz
