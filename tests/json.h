// A strict reader of the flat JSON objects that the JSON file holds, one a line: string and
// number values only, every escape and every byte of UTF-8 checked as RFC 8259 asks. A line it
// cannot read whole is reported with the reason.
#ifndef QUENZ_TESTS_JSON_H_
#define QUENZ_TESTS_JSON_H_

#include <string>
#include <utility>
#include <vector>

namespace quenz_test {

// Parses one line in a single forward pass when a JsonLine is constructed, then answers lookups
// from the stored fields. The object reader takes key, colon and value in turn, handing strings
// and numbers to their own readers, which share one cursor into the text. Each reader returns
// false on failure, and that result is passed straight up, so parsing stops at the first fault.
// Callers should check ok() first, because a failed line looks like one with no fields. No
// whitespace between tokens is accepted, and neither is an empty object.
struct JsonField {
  std::string key;
  std::string value;  // a string's value decoded; a number's text as it stands
  bool is_string;
};

class JsonLine {
 public:
  // Reads one object; error() says why when it cannot.
  explicit JsonLine(const std::string& text) : text_(text) {
    // Drops the fields read before the fault, so a broken line never offers half its content.
    if (!read_object()) fields_.clear();
  }
  [[nodiscard]] bool ok() const { return error_.empty(); }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] const std::vector<JsonField>& fields() const { return fields_; }
  [[nodiscard]] std::vector<std::string> keys() const {
    std::vector<std::string> keys;
    for (const JsonField& f : fields_) keys.push_back(f.key);
    return keys;
  }
  // The value of `key` ("" when absent).
  [[nodiscard]] std::string operator[](const std::string& key) const {
    // Fields keep their order in the text and duplicates are not refused: the first match wins
    // here, while keys() lists both.
    for (const JsonField& f : fields_) {
      if (f.key == key) return f.value;
    }
    return "";
  }
  [[nodiscard]] bool is_string(const std::string& key) const {
    for (const JsonField& f : fields_) {
      if (f.key == key) return f.is_string;
    }
    return false;
  }

 private:
  bool fail(const std::string& why) {
    // Keeps only the first reason, with the cursor where it stood then. It returns false so that a
    // reader can fail in one statement.
    if (error_.empty()) error_ = why + " at byte " + std::to_string(at_);
    return false;
  }
  [[nodiscard]] bool more() const { return at_ < text_.size(); }
  [[nodiscard]] unsigned char peek() const {
    // The end of the text reads as 0, which matches no token, so callers can compare without a
    // bounds check.
    return more() ? static_cast<unsigned char>(text_[at_]) : 0;
  }

  bool read_object() {
    if (peek() != '{') return fail("no '{'");
    ++at_;
    for (;;) {
      JsonField field;
      if (!read_string(field.key)) return false;
      if (peek() != ':') return fail("no ':'");
      ++at_;
      if (peek() == '"') {
        field.is_string = true;
        if (!read_string(field.value)) return false;
      } else {
        field.is_string = false;
        if (!read_number(field.value)) return false;
      }
      fields_.push_back(std::move(field));
      if (peek() == ',') {
        ++at_;
        // The next round demands a key, so a trailing comma as in {"a":1,} fails with "no '\"'".
        continue;
      }
      if (peek() != '}') return fail("no ',' or '}'");
      ++at_;
      if (more()) return fail("bytes after the object");
      return true;
    }
  }

  bool read_number(std::string& out) {
    const size_t begin = at_;
    if (peek() == '-') ++at_;
    if (!isdigit(peek())) return fail("no digit");
    // A lone 0 and 0.5 pass, but 01 is refused.
    if (peek() == '0' && at_ + 1 < text_.size() && isdigit(text_[at_ + 1])) {
      return fail("a leading zero");
    }
    while (isdigit(peek())) ++at_;
    if (peek() == '.') {
      ++at_;
      if (!isdigit(peek())) return fail("no digit after '.'");
      while (isdigit(peek())) ++at_;
    }
    // The text is kept unconverted, so 1.50 stays "1.50" and no precision is lost. An exponent is
    // not consumed: in 1e5 the caller meets the e and fails.
    out = text_.substr(begin, at_ - begin);
    return true;
  }

  static bool isdigit(unsigned char c) { return c >= '0' && c <= '9'; }

  // Expects a scalar value, which read_string ensures by refusing lone surrogates. For example,
  // 0xE9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
  static void put_utf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  bool read_hex4(unsigned& code) {
    code = 0;
    for (int i = 0; i < 4; ++i, ++at_) {
      const unsigned char c = peek();
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return fail("a bad \\u escape");
      }
      code = code * 16 + digit;
    }
    return true;
  }

  // One UTF-8 sequence, decoded by the definition (RFC 3629): the lead byte gives the length
  // and the top bits, each continuation byte six more; the code point must need that length
  // (no overlong form) and be a scalar value (no surrogate, nothing past U+10FFFF).
  bool read_utf8(std::string& out) {
    const unsigned char c = peek();
    size_t length = 0;
    unsigned code = 0;
    if ((c & 0xE0) == 0xC0) {
      length = 2;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      code = c & 0x07;
    } else {
      return fail("a byte that starts no UTF-8 sequence");
    }
    // Must come before the loop, which indexes the text directly.
    if (at_ + length > text_.size()) return fail("a cut UTF-8 sequence");
    for (size_t i = 1; i < length; ++i) {
      const auto b = static_cast<unsigned char>(text_[at_ + i]);
      if ((b & 0xC0) != 0x80) return fail("a UTF-8 sequence without its continuation");
      code = code << 6 | (b & 0x3F);
    }
    static constexpr unsigned kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    // C1 BF decodes to 0x7F, below the 0x80 that two bytes need, so it is overlong.
    if (code < kLeast[length]) return fail("an overlong UTF-8 form");
    if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return fail("not a scalar value");
    out.append(text_, at_, length);
    // The cursor moves only once the whole sequence has passed, so every error above names its
    // lead byte.
    at_ += length;
    return true;
  }

  bool read_string(std::string& out) {
    if (peek() != '"') return fail("no '\"'");
    ++at_;
    for (;;) {
      // Tells the end of the text from a raw NUL byte, since peek() gives 0 for both.
      if (!more()) return fail("an unended string");
      const unsigned char c = peek();
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return fail("a raw control byte");
      // Runs before the cursor advances because read_utf8 starts at the lead byte.
      if (c >= 0x80) {
        if (!read_utf8(out)) return false;
        continue;
      }
      ++at_;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      const unsigned char e = peek();
      ++at_;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += static_cast<char>(e);
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned code = 0;
          if (!read_hex4(code)) return false;
          if (code >= 0xD800 && code <= 0xDBFF) {
            unsigned low = 0;
            // The comma expression steps over the backslash before testing for the u, so both must
            // follow directly.
            if (peek() != '\\' || (++at_, peek() != 'u')) return fail("a lone high surrogate");
            ++at_;
            if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return fail("a bad surrogate");
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return fail("a lone low surrogate");
          }
          put_utf8(out, code);
          break;
        }
        default:
          return fail("an unknown escape");
      }
    }
  }

  std::string text_;
  size_t at_ = 0;
  std::vector<JsonField> fields_;
  // Empty means success; ok() relies on every failure setting a reason.
  std::string error_;
};

}  // namespace quenz_test

#endif  // QUENZ_TESTS_JSON_H_
