// Splitting a captured stream into lines (lines.h).
#include "lines.h"

#include <string.h>

namespace quenz_run {

// Turns a byte stream that arrives in arbitrary pieces into writes of one line each, and thins out
// lines redrawn with carriage returns. Bytes enter through take, while tick writes what has waited
// long enough by the time next_due gives. Both work on the same held text and flags, so finish has
// to come last to write what is still held. Empty text is never written, so blank lines vanish.
void Lines::write_held(const std::string& text) {
  if (!text.empty()) write_(context_, text.data(), text.size());
}

void Lines::append(const char* bytes, size_t size) {
  while (size != 0) {
    const size_t room = kLongest - text_.size();
    const size_t taken = size < room ? size : room;
    text_.append(bytes, taken);
    bytes += taken;
    size -= taken;
    // Emptying a full buffer at once keeps room above zero on the next pass, so the loop always
    // advances.
    if (text_.size() == kLongest) {
      write_held(text_);
      text_.clear();
      if (progress_) changed_ = false;
    }
  }
}

void Lines::carriage_return() {
  if (!progress_) {
    progress_ = true;
    last_out_us_ = last_byte_us_;
  }
  // A repeated return finds no text and keeps the earlier state.
  if (!text_.empty()) {
    last_state_.swap(text_);
    text_.clear();
  }
}

void Lines::end_line() {
  // With "10%\r20%\r\n" in one piece, text_ is "20%" here and "10%" is dropped.
  write_held(progress_ && text_.empty() ? last_state_ : text_);
  text_.clear();
  last_state_.clear();
  progress_ = false;
  changed_ = false;
}

void Lines::take(const char* bytes, size_t size, uint64_t now_us) {
  if (size == 0) return;
  last_byte_us_ = now_us;
  const char* const end = bytes + size;
  if (pending_return_) {
    pending_return_ = false;
    if (*bytes == '\n') {
      end_line();
      ++bytes;
    } else {
      carriage_return();
    }
  }
  while (bytes < end) {
    const char* feed =
        static_cast<const char*>(memchr(bytes, '\n', static_cast<size_t>(end - bytes)));
    const char* const stop = feed != nullptr ? feed : end;
    // The carriage returns before the line feed (or the end of what came).
    for (const char* at = bytes; at < stop;) {
      const char* cr = static_cast<const char*>(memchr(at, '\r', static_cast<size_t>(stop - at)));
      const char* const text_end = cr != nullptr ? cr : stop;
      if (text_end != at) {
        if (progress_) changed_ = true;
        append(at, static_cast<size_t>(text_end - at));
      }
      if (cr == nullptr) break;
      if (cr + 1 == stop) {
        // Right before the line feed, it belongs to the line end; at the end of what came, the
        // next byte tells.
        if (feed == nullptr) pending_return_ = true;
      } else {
        carriage_return();
        // Text before the first return was appended with progress_ still false, so it has not been
        // marked as changed yet.
        changed_ = true;
      }
      at = cr + 1;
    }
    if (feed == nullptr) break;
    end_line();
    bytes = feed + 1;
  }
}

uint64_t Lines::next_due() const {
  if (pending_return_ || (!progress_ && !text_.empty())) return last_byte_us_ + kIdleUs;
  if (progress_ && changed_) return last_out_us_ + progress_us_;
  return UINT64_MAX;
}

void Lines::tick(uint64_t now_us) {
  if (pending_return_ && now_us >= last_byte_us_ + kIdleUs) {
    pending_return_ = false;  // nothing followed it: the line is a progress line
    carriage_return();
    changed_ = true;
  }
  if (!progress_) {
    if (!text_.empty() && now_us >= last_byte_us_ + kIdleUs) {
      write_held(text_);
      text_.clear();
    }
    return;
  }
  if (changed_ && now_us >= last_out_us_ + progress_us_) {
    // text_ stays held, since later bytes may extend this state.
    write_held(text_.empty() ? last_state_ : text_);
    changed_ = false;
    last_out_us_ = now_us;
  }
}

void Lines::finish() {
  pending_return_ = false;
  end_line();
}

}  // namespace quenz_run
