// The JSON file (QUENZ_JSON): JSON Lines, one object per message, for a log pipeline to ingest.
// A row of the sinks' table over a FileSink, with the same placement, durability and whole-line
// guarantee as the log file.
//
// Invariant: every line is one valid JSON object whatever the message holds: quotes,
// backslashes and control bytes are escaped, and a byte that is not part of valid UTF-8 is
// written as U+FFFD. A message cut for want of room still closes its string and its object.
#include <stdlib.h>  // getenv
#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <string>  // std::char_traits

#include "quenz/file_sink.h"
#include "quenz/internal.h"

namespace quenz {

// Three times the log file's buffer: an object is about three times a log-file line, and as many
// messages go out in one write (a JSON line costs about a tenth less than with 16 KiB).
FileSink s_quenz_json_file{json_file_row_index, 49152};

namespace {

// Read once at start and again in a forked child: a message costs no system call for them.
char s_quenz_host[256] = "";
size_t s_quenz_host_length = 0;
int32_t s_quenz_pid = 0;

// The room the end of an object needs: the message's closing quote, '}' and a line feed.
constexpr size_t kClosingRoom = 3;
constexpr size_t kFieldsKeyRoom = 12;  // ,"fields": and the object's closing
// The room the fields after a caller's string (tag, file) need at most, so that a long string
// is cut rather than the object.
constexpr size_t kRestRoom = 160;
// The least room an object is written in.
constexpr size_t kLeastRoom = 512;

// Where the run of plain bytes that starts at `at` ends: sixteen bytes to a compare where the
// processor has vector compares (a path or a long message is mostly such runs), the last few
// too; one by one elsewhere.
const unsigned char* plain_run_end(const unsigned char* at, const unsigned char* end) {
#ifdef __SSE2__
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // A mark for each byte to escape or check; compared as signed, a byte of 0x80 or more is
  // below the space too.
  const auto special = [&](__m128i bytes) {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
        _mm_cmplt_epi8(bytes, space),
        _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)))));
  };
  while (end - at >= 16) {
    const unsigned found = special(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
    if (found != 0) return at + __builtin_ctz(found);
    at += 16;
  }
  // The last bytes, fewer than sixteen: two overlapping loads of eight (or four) that stay
  // within the text, their marks put where their bytes are. Loads, not a copy to a block: the
  // processor cannot hand small stores on to one wider load without waiting for them.
  const auto left = static_cast<unsigned>(end - at);
  // The marks of the `width` bytes at `from`, read as one word (the lanes above it are zero,
  // so marked, and dropped).
  const auto word_marks = [&](const unsigned char* from, unsigned width) {
    uint64_t word = 0;
    memcpy(&word, from, width);
    return special(_mm_cvtsi64_si128(static_cast<int64_t>(word))) & ((1u << width) - 1);
  };
  unsigned found = 1u << left;  // the end stops the run
  if (left >= 8) {
    found |= word_marks(at, 8) | word_marks(end - 8, 8) << (left - 8);
  } else if (left >= 4) {
    found |= word_marks(at, 4) | word_marks(end - 4, 4) << (left - 4);
  } else {
    for (unsigned i = 0; i < left; ++i) {
      const unsigned char c = at[i];
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') found |= 1u << i;
    }
  }
  return at + __builtin_ctz(found);
#else
  // Printable ASCII but the quote and the backslash.
  while (at != end && *at >= 0x20 && *at < 0x80 && *at != '"' && *at != '\\') ++at;
  return at;
#endif
}

// Writes into `room` bytes; the fields' own bytes always fit (room is at least kLeastRoom), and
// the caller's strings are cut where room runs out.
class JsonWriter {
 public:
  JsonWriter(char* out, size_t room)
      : out_(out), at_(out), end_(out + room - kClosingRoom), limit_(end_) {}

  void raw(const char* text, size_t size) {
    if (size > static_cast<size_t>(limit_ - at_)) size = static_cast<size_t>(limit_ - at_);
    memcpy(at_, text, size);
    at_ += size;
  }
  // A key or punctuation: always in room, which is kept for the fields after a caller's string.
  template <size_t N>
  void raw(const char (&text)[N]) {
    memcpy(at_, text, N - 1);
    at_ += N - 1;
  }
  void number(int64_t value) {
    char digits[24];
    raw(digits, static_cast<size_t>(write_decimal(digits, value) - digits));
  }

  // The bytes of a string's value, escaped; false once room ran out.
  bool escaped(const char* bytes, size_t size) {
    const auto* at = reinterpret_cast<const unsigned char*>(bytes);
    const unsigned char* const end = at + size;
    if (static_cast<size_t>(limit_ - at_) / 6 >= size) {  // room for the worst: no checks
      char* out = at_;
      while (at != end) {
        const unsigned char* const run = plain_run_end(at, end);
        memcpy(out, at, static_cast<size_t>(run - at));
        out += run - at;
        at = run;
        if (at == end) break;
        const unsigned char c = *at;
        if (c < 0x80) {
          out = escape(c, out);
          ++at;
        } else if (const size_t length = utf8_length(at, end)) {
          memcpy(out, at, length);
          out += length;
          at += length;
        } else {
          out = replacement(out);  // U+FFFD for one byte that is not valid UTF-8
          ++at;
        }
      }
      at_ = out;
      return true;
    }
    while (at != end) {
      // A run of plain printable ASCII, copied at once: most of any message.
      const unsigned char* const run = plain_run_end(at, end);
      if (run != at) {
        const auto length = static_cast<size_t>(run - at);
        if (length > static_cast<size_t>(limit_ - at_)) {
          raw(reinterpret_cast<const char*>(at), static_cast<size_t>(limit_ - at_));
          return false;
        }
        raw(reinterpret_cast<const char*>(at), length);
        at = run;
        if (at == end) break;
      }
      if (limit_ - at_ < 6) return false;
      const unsigned char c = *at;
      if (c < 0x80) {
        at_ = escape(c, at_);
        ++at;
        continue;
      }
      const size_t length = utf8_length(at, end);
      if (length == 0) {
        at_ = replacement(at_);  // U+FFFD for one byte that is not valid UTF-8
        ++at;
      } else {
        raw(reinterpret_cast<const char*>(at), length);
        at += length;
      }
    }
    return true;
  }

  // A field's string, cut where it would leave too little room for the fields after it; false
  // when it was cut.
  bool string(const char* bytes, size_t size) {
    raw("\"");
    limit_ = end_ - kRestRoom;
    const bool whole = escaped(bytes, size);
    limit_ = end_;
    raw("\"");
    return whole;
  }

  [[nodiscard]] size_t size() const { return static_cast<size_t>(at_ - out_); }
  [[nodiscard]] const char* position() const { return at_; }

  // Ends the message's string and the object, in the room kept for them; returns the size.
  size_t close_message() {
    memcpy(at_, "\"}\n", kClosingRoom);
    at_ += kClosingRoom;
    return static_cast<size_t>(at_ - out_);
  }

 private:
  static char* replacement(char* out) {
    out[0] = '\xEF';
    out[1] = '\xBF';
    out[2] = '\xBD';
    return out + 3;
  }

  static char* escape(unsigned char c, char* out) {
    static constexpr char kHex[] = "0123456789abcdef";
    *out++ = '\\';
    switch (c) {
      case '"':
      case '\\':
        *out++ = static_cast<char>(c);
        return out;
      case '\n':
        *out++ = 'n';
        return out;
      case '\r':
        *out++ = 'r';
        return out;
      case '\t':
        *out++ = 't';
        return out;
      case '\b':
        *out++ = 'b';
        return out;
      case '\f':
        *out++ = 'f';
        return out;
      default:
        out[0] = 'u';
        out[1] = '0';
        out[2] = '0';
        out[3] = kHex[c >> 4];
        out[4] = kHex[c & 15];
        return out + 5;
    }
  }

  // The length of the valid UTF-8 sequence at `at` (a byte of 0x80 or above), or 0: no
  // overlong forms, no surrogates, nothing above U+10FFFF.
  static size_t utf8_length(const unsigned char* at, const unsigned char* end) {
    const unsigned char c = at[0];
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return 0;
    }
    if (static_cast<size_t>(end - at) < length || at[1] < low || at[1] > high) return 0;
    for (size_t i = 2; i < length; ++i) {
      if (at[i] < 0x80 || at[i] > 0xBF) return 0;
    }
    return length;
  }

  char* out_;
  char* at_;
  char* end_;    // where the room kept for the end of the object begins
  char* limit_;  // how far the text being written may go
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_date(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  year = static_cast<int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
}

// What stays the same from message to message, written once: the process's fields (again in
// a forked child). Every other field is written anew for each message: a per-thread copy of
// them would be met half-written by a handler that logs on the same thread.
char s_quenz_process_fields[1792];  // ,"rank":…,"pid":…,"thread":
size_t s_quenz_process_fields_length = 0;

// The fields after the thread's id, by level: ,"level":"WARN","tag":
constexpr const char* kLevelFields[6] = {
    "",
    R"(,"level":"ERROR","tag":)",
    R"(,"level":"INFO","tag":)",
    R"(,"level":"WARN","tag":)",
    R"(,"level":"DEBUG","tag":)",
    R"(,"level":"TRACE","tag":)",
};
constexpr size_t kLevelFieldsLength[6] = {
    0,
    std::char_traits<char>::length(kLevelFields[1]),
    std::char_traits<char>::length(kLevelFields[2]),
    std::char_traits<char>::length(kLevelFields[3]),
    std::char_traits<char>::length(kLevelFields[4]),
    std::char_traits<char>::length(kLevelFields[5]),
};

// The most the fixed fields take: the process's, the time, the elapsed seconds, the numbers and
// the keys. Room beyond it is for the caller's strings, which are cut where it runs out.
constexpr size_t kFixedRoom = sizeof s_quenz_process_fields + 256;

char* put(char* at, const char* text, size_t size) {
  memcpy(at, text, size);
  return at + size;
}

// `value` in `width` digits (an even width), zero-padded. In 32 bits: the divisions by 100 are
// cheaper, and no field needs more.
[[gnu::always_inline]] inline char* put_padded(char* at, uint32_t value, int width) {
  for (int i = width - 2; i >= 0; i -= 2, value /= 100)
    memcpy(at + i, kDigitPairs + size_t{2} * (value % 100), 2);
  return at + width;
}

// The fields from the rank to the message's opening quote: the process's, the thread's and the
// call's, each caller's string cut where it would leave too little room for the rest.
void write_call_fields(const Message& message, JsonWriter& json) {
  json.raw(s_quenz_process_fields, s_quenz_process_fields_length);
  json.number(thread_id());
  if (is_named_level(message.level)) {
    json.raw(kLevelFields[message.level], kLevelFieldsLength[message.level]);
  } else {
    json.raw(R"(,"level":")");
    json.number(message.level);
    json.raw(R"(","tag":)");
  }
  json.string(message.tag, strlen(message.tag));
  json.raw(",\"file\":");
  json.string(message.file, strlen(message.file));
  json.raw(",\"line\":");
  json.number(message.line);
  json.raw(R"(,"message":")");
}

// The time and elapsed fields at `out`, from the header's clock read; returns the end.
char* put_time_fields(char* out, uint64_t micros, uint64_t start) {
  const uint64_t seconds = micros / 1000000;
  const uint64_t minute = seconds / 60;
  int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_date(static_cast<int64_t>(minute / 1440), year, month, day);
  const uint64_t of_day = minute % 1440;
  char* at = put(out, R"({"time":")", 9);
  at = put_padded(at, static_cast<uint32_t>(year), 4);
  *at++ = '-';
  at = put_padded(at, month, 2);
  *at++ = '-';
  at = put_padded(at, day, 2);
  *at++ = 'T';
  at = put_padded(at, static_cast<uint32_t>(of_day / 60), 2);
  *at++ = ':';
  at = put_padded(at, static_cast<uint32_t>(of_day % 60), 2);
  *at++ = ':';
  at = put_padded(at, static_cast<uint32_t>(seconds % 60), 2);
  *at++ = '.';
  at = put_padded(at, static_cast<uint32_t>(micros % 1000000), 6);
  at = put(at, R"(Z","elapsed":)", 13);
  const uint64_t begun = start * 1000;  // the job's start, in microseconds
  if (micros >= begun) {
    at = write_decimal(at, (micros - begun) / 1000000);
    *at++ = '.';
    return put_padded(at, static_cast<uint32_t>((micros - begun) % 1000000), 6);
  }
  *at++ = '-';
  at = write_decimal(at, (begun - micros) / 1000000);
  *at++ = '.';
  return put_padded(at, static_cast<uint32_t>((begun - micros) % 1000000), 6);
}

// One message as a JSON object and a line feed, in `room` bytes at `out` (at least kFixedRoom
// and some); returns its size.
size_t encode(const Message& message, char* out, size_t room) {
  char* const at = put_time_fields(out, message.layout->now_us, s_quenz_start);
  // The caller's fields go after the message whole, or not at all: their room is kept first.
  const size_t fields_room = message.fields_size != 0 ? message.fields_size + kFieldsKeyRoom : 0;
  const bool with_fields =
      fields_room != 0 && room - static_cast<size_t>(at - out) >= fields_room + kLeastRoom;
  JsonWriter json(at, room - static_cast<size_t>(at - out) - (with_fields ? fields_room : 0));
  write_call_fields(message, json);
  bool whole = true;
  message.bare->for_each_piece(
      [&](const char* bytes, size_t size) { whole = whole && json.escaped(bytes, size); });
  size_t size = static_cast<size_t>(at - out) + json.close_message();
  if (with_fields) {
    char* end = out + size - 2;  // over the closing "}\n"
    end = put(end, R"(,"fields":)", 10);
    end = put(end, message.fields, message.fields_size);
    end = put(end, "}\n", 2);
    size = static_cast<size_t>(end - out);
  }
  return size;
}

// An upper bound of the encoded size: six bytes for each byte of the caller's texts, and the
// fixed fields.
size_t encoded_bound(const Message& message) {
  return kFixedRoom + message.fields_size + kFieldsKeyRoom +
         6 * (strlen(message.tag) + strlen(message.file) + message.bare->total_size());
}

void place_object(const Message& message) {
  TextBuffer& encoded = *message.encoded;
  encoded.clear();
  encoded.reserve(encoded_bound(message));  // short of memory: cut
  const size_t room = encoded.spare();
  if (room < kFixedRoom + kLeastRoom || encoded.extend(room) == nullptr) return;
  encoded.set_size(encode(message, encoded.data(), room));
  s_quenz_json_file.place(encoded, message.layout->now, message.forced);
}

// On the re-entrant path the object is made on the stack, the message cut to what fits.
__attribute__((noinline)) void write_direct_on_stack(const Message& message) {
  char storage[kFixedRoom + 2048];
  const size_t size = encode(message, storage, sizeof storage);
  s_quenz_json_file.write_direct(storage, size);
}

// The last message of a process (a crash report, a fatal call) is made in storage of its own:
// it may run on a small stack, and a report of many frames is long. One at a time; another
// meanwhile takes the stack.
char s_quenz_final_object[kFixedRoom + 16384];
std::atomic<bool> s_quenz_final_object_taken{false};

void write_object_direct(const Message& message, bool fatal) {
  if (!fatal || s_quenz_final_object_taken.exchange(true)) {
    write_direct_on_stack(message);
    return;
  }
  const size_t size = encode(message, s_quenz_final_object, sizeof s_quenz_final_object);
  s_quenz_json_file.write_direct(s_quenz_final_object, size);
  s_quenz_final_object_taken.store(false);
}

// The process's fields, escaped once.
void learn_process() {
  s_quenz_pid = static_cast<int32_t>(getpid());
  if (gethostname(s_quenz_host, sizeof s_quenz_host - 1) != 0) s_quenz_host[0] = '\0';
  s_quenz_host_length = strlen(s_quenz_host);
  JsonWriter json(s_quenz_process_fields, sizeof s_quenz_process_fields);
  json.raw(",\"rank\":");
  json.number(s_quenz_global_rank);
  json.raw(",\"size\":");
  json.number(s_quenz_global_size);
  json.raw(",\"local_rank\":");
  json.number(s_quenz_local_rank);
  json.raw(",\"host\":");
  json.string(s_quenz_host, s_quenz_host_length);
  json.raw(",\"pid\":");
  json.number(s_quenz_pid);
  json.raw(",\"thread\":");
  s_quenz_process_fields_length = json.size();
}

}  // namespace

namespace json_file_row {

void start() {
  learn_process();
  if (const char* path = getenv("QUENZ_JSON")) s_quenz_json_file.ask_switch(path);
}

bool takes(int32_t /*level*/) { return s_quenz_json_file.is_open(); }

unsigned wants(int32_t /*level*/, bool /*color*/) {
  return s_quenz_json_file.is_open() ? kBareForm : 0;
}

void place(const Message& message) { place_object(message); }
void flush() { s_quenz_json_file.flush(); }
bool write_out_soon(bool fatal) { return s_quenz_json_file.write_out_soon(fatal); }
void write_direct(const Message& message, bool fatal) { write_object_direct(message, fatal); }
void do_pending_work() { s_quenz_json_file.do_pending_work(); }
void before_fork() { s_quenz_json_file.before_fork(); }

void after_fork(bool in_child) {
  if (in_child) learn_process();
  s_quenz_json_file.after_fork(in_child);
}

void stop() { s_quenz_json_file.stop(); }
bool hold_for_exit() { return s_quenz_json_file.hold_for_exit(); }

}  // namespace json_file_row

}  // namespace quenz
