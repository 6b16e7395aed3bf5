// A job's log files of one rank each, read back as one log in elapsed-time order: the engine
// behind `python3 -m quenz merge` for its common case. It owns no library state and logs
// nothing; it only reads the inputs and writes the output descriptor.
// Invariant: nothing is written unless every input was first read through and each of its lines
// found to be one whose time this reader knows exactly as the Python merge reads it: a header
// of the file's one rank in the library's plain layout, or a line that starts with neither '['
// nor an escape (it keeps the time of the line before). Anything else declines, and the
// caller's own reader, which knows every shape, takes over.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "quenz_merge/merge.h"

namespace {

using std::string_view;

// What all inputs read at a time together; a file of one long line reads further.
constexpr size_t kReadBudget = size_t{4} << 20;
constexpr size_t kOutput = size_t{1} << 20;
constexpr int kDeclined = 1;  // returned when the caller's reader must take over
// The longest line this reader takes; a longer one is the caller's reader's, which cuts it.
constexpr size_t kLongestLine = size_t{1} << 20;
constexpr int kLineTooLong = -2;

struct Line {
  const char* data;
  size_t size;  // without its line feed
};

// "[R/S][" where the header has a rank field, "[" where it has none (a single process).
string_view lead_of(string_view line) {
  size_t at = 1;
  for (int field = 0; field < 2; ++field) {
    if (at < line.size() && line[at] == '-') ++at;
    const size_t digits = at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    if (at == digits || at - digits > 19) return line.substr(0, 1);
    const char after = field == 0 ? '/' : ']';
    if (at >= line.size() || line[at] != after) return line.substr(0, 1);
    ++at;
  }
  if (at >= line.size() || line[at] != '[') return line.substr(0, 1);
  return line.substr(0, at + 1);
}

enum class Kind { kHeader, kPlain, kDeclined };

bool is_level(string_view text) {
  return text == "ERROR" || text == "INFO " || text == "WARN " || text == "DEBUG" ||
         text == "TRACE";
}

// Whether `line` is a header after `lead`, and its elapsed time: the level (one of the five,
// or none), the right-aligned field in plain decimals, then a tag and a blank, or a blank.
Kind classify(string_view line, string_view lead, double* time) {
  if (line.empty() || (line[0] != '[' && line[0] != '\033')) return Kind::kPlain;
  if (line.compare(0, lead.size(), lead) != 0) return Kind::kDeclined;
  size_t at = lead.size();
  if (at < line.size() && line[at] == ']') {
    at += 1;
  } else if (line.size() > at + 5 && is_level(line.substr(at, 5)) && line[at + 5] == ']') {
    at += 6;
  } else {
    return Kind::kDeclined;
  }
  if (at >= line.size() || line[at] != '[') return Kind::kDeclined;
  ++at;
  while (at < line.size() && line[at] == ' ') ++at;
  const size_t number = at;
  if (at < line.size() && line[at] == '-') ++at;
  const size_t whole = at;
  while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
  if (at == whole || at >= line.size() || line[at] != '.') return Kind::kDeclined;
  const size_t fraction = ++at;
  while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
  if (at == fraction || at + 1 >= line.size() || line[at] != ']') return Kind::kDeclined;
  const size_t closed = at;
  ++at;
  if (line[at] == '[') {
    if (line.find("] ", at + 1) == string_view::npos) return Kind::kDeclined;
  } else if (line[at] != ' ') {
    return Kind::kDeclined;
  }
  const auto parsed = std::from_chars(line.data() + number, line.data() + closed, *time);
  return parsed.ec == std::errc{} ? Kind::kHeader : Kind::kDeclined;
}

// One input, read a piece at a time from where its descriptor stood, up to the size it had
// when it was checked (a file still being written is merged as it was then).
class Input {
 public:
  Input(int fd, size_t piece)
      : fd_(fd),
        begin_(std::max<off_t>(lseek(fd, 0, SEEK_CUR), 0)),
        offset_(begin_),
        buffer_(piece) {}

  // 1 and the next whole line (a last one without its line feed counts), 0 at the end, -1 in
  // errno's way on a read error, kLineTooLong for a line longer than kLongestLine.
  int next(Line* line) {
    for (;;) {
      const char* start = buffer_.data() + used_;
      const auto* feed = static_cast<const char*>(memchr(start, '\n', filled_ - used_));
      if (feed != nullptr) {
        if (static_cast<size_t>(feed - start) > kLongestLine) return kLineTooLong;
        *line = {start, static_cast<size_t>(feed - start)};
        used_ = static_cast<size_t>(feed - buffer_.data()) + 1;
        return 1;
      }
      if (filled_ - used_ > kLongestLine) return kLineTooLong;
      const int got = fill();
      if (got < 0) return -1;
      if (got == 0) {
        if (used_ == filled_) return 0;
        *line = {buffer_.data() + used_, filled_ - used_};
        used_ = filled_;
        return 1;
      }
    }
  }

  void rewind(off_t end) {
    end_ = end;
    offset_ = begin_;
    used_ = filled_ = 0;
  }
  [[nodiscard]] off_t offset() const { return offset_; }

 private:
  // Moves what is left to the front and reads on; the buffer doubles for a line longer than it.
  int fill() {
    if (end_ >= 0 && offset_ >= end_) return 0;
    memmove(buffer_.data(), buffer_.data() + used_, filled_ - used_);
    filled_ -= used_;
    used_ = 0;
    if (filled_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    size_t room = buffer_.size() - filled_;
    if (end_ >= 0) room = std::min(room, static_cast<size_t>(end_ - offset_));
    for (;;) {
      const ssize_t got = pread(fd_, buffer_.data() + filled_, room, offset_);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return got < 0 ? -1 : 0;
      filled_ += static_cast<size_t>(got);
      offset_ += got;
      return 1;
    }
  }

  int fd_;
  off_t begin_ = 0;
  off_t offset_ = 0;
  off_t end_ = -1;  // none while checking: read to the end
  std::vector<char> buffer_;
  size_t used_ = 0;
  size_t filled_ = 0;
};

struct Source {
  Input input;
  std::string lead;
  int64_t rank = 0;
  size_t position = 0;  // among the inputs given
  double latest = 0;    // the time of the current line: never less than the line before
  Line line{};
};

int64_t rank_of(string_view lead) {
  if (lead.size() == 1) return 0;
  int64_t rank = 0;
  const char* end = lead.data() + lead.size();
  const auto parsed = std::from_chars(lead.data() + 1, end, rank);
  return parsed.ec == std::errc{} ? rank : INT64_MIN;
}

enum class Checked { kError, kDeclined, kKnown };

// Reads one input through: whether every line is one this reader knows.
Checked check(Source& source) {
  Line line;
  double time = 0;
  for (bool first = true;; first = false) {
    const int got = source.input.next(&line);
    if (got == kLineTooLong) return Checked::kDeclined;
    if (got <= 0) return got < 0 ? Checked::kError : Checked::kKnown;
    const string_view text(line.data, line.size);
    if (first) {
      source.lead.assign(lead_of(text));
      source.rank = rank_of(source.lead);
      // Lines before the first header sort before every other line: the caller's way.
      if (source.rank == INT64_MIN || classify(text, source.lead, &time) != Kind::kHeader) {
        return Checked::kDeclined;
      }
    } else if (classify(text, source.lead, &time) == Kind::kDeclined) {
      return Checked::kDeclined;
    }
  }
}

// Reads the source's next line and its time: 1, 0 at its end, -1 on a read error.
int advance(Source& source) {
  const int got = source.input.next(&source.line);
  if (got == kLineTooLong) {  // grown since it was checked
    errno = EFBIG;
    return -1;
  }
  if (got <= 0) return got;
  double time = 0;
  if (classify({source.line.data, source.line.size}, source.lead, &time) == Kind::kHeader &&
      time > source.latest) {
    source.latest = time;
  }
  return 1;
}

class Output {
 public:
  explicit Output(int fd) : fd_(fd) {
    buffer_.reserve(kOutput);
    // A pipe's write of up to PIPE_BUF bytes is all or nothing: one that waits on a full pipe
    // and meets a signal writes nothing and says EINTR, where a larger one would go on waiting
    // after writing part of its bytes.
    struct stat status {};
    if (fstat(fd, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode))) {
      most_ = PIPE_BUF;
    }
  }
  bool put(const Line& line) {
    if (buffer_.size() + line.size + 1 > kOutput && !flush()) return false;
    if (line.size + 1 > kOutput) {
      return write_all(line.data, line.size) && write_all("\n", 1);
    }
    buffer_.append(line.data, line.size);
    buffer_.push_back('\n');
    return true;
  }
  bool flush() {
    const bool done = write_all(buffer_.data(), buffer_.size());
    buffer_.clear();
    return done;
  }

 private:
  bool write_all(const char* data, size_t size) const {
    while (size > 0) {
      // A signal that interrupts a write that waits (a full pipe) ends the merge with EINTR:
      // the caller's handler (an interpreter's Ctrl-C) gets its turn.
      const ssize_t put = write(fd_, data, std::min(size, most_));
      if (put <= 0) return false;
      data += put;
      size -= static_cast<size_t>(put);
    }
    return true;
  }
  int fd_;
  size_t most_ = SIZE_MAX;  // bytes in one write
  std::string buffer_;
};

}  // namespace

extern "C" QUENZ_MERGE_API int quenz_merge_rank_files(const int* inputs, size_t count, int out) {
  const size_t piece =
      std::clamp(kReadBudget / std::max<size_t>(count, 1), size_t{4096}, size_t{1} << 16);
  std::vector<Source> sources;
  sources.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    Source source{Input(inputs[i], piece), {}, 0, i};
    const Checked checked = check(source);
    if (checked == Checked::kError) return -1;
    if (checked == Checked::kDeclined) return kDeclined;
    if (source.lead.empty()) continue;  // an empty file
    source.input.rewind(source.input.offset());
    sources.push_back(std::move(source));
  }
  // Equal times come in rank order, then in the order the inputs were given.
  std::sort(sources.begin(), sources.end(), [](const Source& a, const Source& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.position < b.position;
  });
  // A heap of the sources by their current line's time, then by their place in that order.
  std::vector<size_t> heap;
  for (size_t i = 0; i < sources.size(); ++i) {
    sources[i].latest = -HUGE_VAL;
    const int got = advance(sources[i]);
    if (got < 0) return -1;
    if (got > 0) heap.push_back(i);
  }
  const auto later = [&sources](size_t a, size_t b) {
    return sources[a].latest != sources[b].latest ? sources[a].latest > sources[b].latest : a > b;
  };
  std::make_heap(heap.begin(), heap.end(), later);
  // The first source's time grew, or it ended and the last took its place: moved down to where
  // it belongs.
  const auto sink_first = [&heap, &later] {
    const size_t moving = heap.front();
    size_t at = 0;
    for (size_t child = 1; child < heap.size(); child = 2 * at + 1) {
      if (child + 1 < heap.size() && later(heap[child], heap[child + 1])) ++child;
      if (!later(moving, heap[child])) break;
      heap[at] = heap[child];
      at = child;
    }
    heap[at] = moving;
  };
  Output output(out);
  while (!heap.empty()) {
    Source& source = sources[heap.front()];
    if (!output.put(source.line)) return -1;
    const double before = source.latest;
    const int got = advance(source);
    if (got < 0) return -1;
    if (got == 0) {
      heap.front() = heap.back();
      heap.pop_back();
      if (heap.empty()) break;
    } else if (source.latest == before) {
      continue;  // still the first: a later time or a later place would follow it
    }
    sink_first();
  }
  return output.flush() ? 0 : -1;
}
