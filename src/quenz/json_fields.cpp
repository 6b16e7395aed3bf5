// The check of a caller's fields for the JSON file (quenz_log_fields): the text must be one
// JSON object, as RFC 8259 has it, in valid UTF-8, so that every line of the file stays valid
// JSON whatever the caller passed. Fields that fail the check are left out of the message.
//
// Invariant: reads no byte outside the text, and nests at most kDeepest levels (no recursion
// deeper than that, whatever the input).
#include "quenz/internal.h"

namespace quenz {

namespace {

constexpr int kDeepest = 64;

struct Reader {
  const unsigned char* at;
  const unsigned char* end;
  int depth;
};

void skip_blanks(Reader& r) {
  while (r.at < r.end && (*r.at == ' ' || *r.at == '\t' || *r.at == '\n' || *r.at == '\r')) ++r.at;
}

// The length of the UTF-8 sequence at `at` (two to four bytes), 0 where it is not a valid one
// (overlong, a surrogate, past U+10FFFF, or cut).
size_t sequence_length(const unsigned char* at, const unsigned char* end) {
  const unsigned char c = *at;
  size_t length = 0;
  uint32_t code = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    code = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    code = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    code = c & 0x07u;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - at) < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((at[i] & 0xC0u) != 0x80u) return 0;
    code = code << 6 | (at[i] & 0x3Fu);
  }
  const uint32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

bool is_hex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool read_string(Reader& r) {
  if (r.at >= r.end || *r.at != '"') return false;
  ++r.at;
  while (r.at < r.end) {
    const unsigned char c = *r.at;
    if (c == '"') {
      ++r.at;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      if (++r.at >= r.end) return false;
      const unsigned char escaped = *r.at++;
      if (escaped == 'u') {
        for (int i = 0; i < 4; ++i) {
          if (r.at >= r.end || !is_hex(*r.at)) return false;
          ++r.at;
        }
      } else if (escaped != '"' && escaped != '\\' && escaped != '/' && escaped != 'b' &&
                 escaped != 'f' && escaped != 'n' && escaped != 'r' && escaped != 't') {
        return false;
      }
      continue;
    }
    if (c >= 0x80) {
      const size_t length = sequence_length(r.at, r.end);
      if (length == 0) return false;
      r.at += length;
      continue;
    }
    ++r.at;
  }
  return false;
}

bool read_digits(Reader& r) {
  const unsigned char* const begin = r.at;
  while (r.at < r.end && *r.at >= '0' && *r.at <= '9') ++r.at;
  return r.at != begin;
}

bool read_number(Reader& r) {
  if (r.at < r.end && *r.at == '-') ++r.at;
  if (r.at < r.end && *r.at == '0') {
    ++r.at;
  } else if (!read_digits(r)) {
    return false;
  }
  if (r.at < r.end && *r.at == '.') {
    ++r.at;
    if (!read_digits(r)) return false;
  }
  if (r.at < r.end && (*r.at == 'e' || *r.at == 'E')) {
    ++r.at;
    if (r.at < r.end && (*r.at == '+' || *r.at == '-')) ++r.at;
    if (!read_digits(r)) return false;
  }
  return true;
}

bool read_word(Reader& r, const char* word) {
  const size_t size = strlen(word);
  if (static_cast<size_t>(r.end - r.at) < size || memcmp(r.at, word, size) != 0) return false;
  r.at += size;
  return true;
}

bool read_value(Reader& r);

// An object or an array, its opening byte at r.at.
bool read_container(Reader& r) {
  const bool object = *r.at == '{';
  const unsigned char closing = object ? '}' : ']';
  if (++r.depth > kDeepest) return false;
  ++r.at;
  skip_blanks(r);
  if (r.at < r.end && *r.at == closing) {
    ++r.at;
    --r.depth;
    return true;
  }
  for (;;) {
    if (object) {
      if (!read_string(r)) return false;
      skip_blanks(r);
      if (r.at >= r.end || *r.at++ != ':') return false;
    }
    if (!read_value(r)) return false;
    skip_blanks(r);
    if (r.at >= r.end) return false;
    const unsigned char next = *r.at++;
    if (next == closing) break;
    if (next != ',') return false;
    skip_blanks(r);
  }
  --r.depth;
  return true;
}

bool read_value(Reader& r) {
  skip_blanks(r);
  if (r.at >= r.end) return false;
  switch (*r.at) {
    case '{':
    case '[':
      return read_container(r);
    case '"':
      return read_string(r);
    case 't':
      return read_word(r, "true");
    case 'f':
      return read_word(r, "false");
    case 'n':
      return read_word(r, "null");
    default:
      return read_number(r);
  }
}

}  // namespace

bool is_json_object(const char* text, size_t size) {
  Reader r{reinterpret_cast<const unsigned char*>(text),
           reinterpret_cast<const unsigned char*>(text) + size, 0};
  skip_blanks(r);
  if (r.at >= r.end || *r.at != '{' || !read_value(r)) return false;
  skip_blanks(r);
  return r.at == r.end;
}

}  // namespace quenz
