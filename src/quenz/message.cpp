// Message building: the per-thread text buffers, the one line walk, the one conversion parser,
// the conversions written by hand, and expansion by the C library where it is needed.
//
// A message is defined as its decorated format — for every line of the caller's format the
// header, the line colour's opening code, the line, the closing code and a line feed (none after
// a carriage return), stripped of colour sequences in the plain form — expanded by the C library
// against the caller's arguments. The walk makes those bytes itself, line by line from one
// argument list, expanding each conversion on its own: the common ones by hand, the others by
// the C library one at a time. A format it cannot take conversion by conversion (an invalid or
// unfinished conversion, %n, positional arguments, a letter it does not know) is walked once
// more to make the decorated format, which the C library expands whole.
//
// Invariant: both routes give the same bytes (the fuzzer holds them to it); the parser that
// decides which route a conversion takes is the one the walk writes with; nothing here throws,
// and a message that cannot be made whole is cut and ends its line.
#include <stdio.h>
#include <stdlib.h>  // realloc
#include <wchar.h>   // wint_t

#include <charconv>
#include <type_traits>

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

namespace {

// ==== The conversion parser ===================================================================

// A conversion longer than this (a width of dozens of digits) is left to the whole format.
constexpr size_t kLongestConversion = 48;

enum class Length : uint8_t { kNone, kChar, kShort, kLong, kLongLong, kMax, kSize, kPtrdiff, kBig };

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_flag(char c) {
  return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\'';
}

Arg integer_arg(Length length) {
  switch (length) {
    case Length::kNone:
    case Length::kChar:
    case Length::kShort:
      return Arg::kInt;  // promoted
    case Length::kLong:
      return Arg::kLong;
    case Length::kLongLong:
      return Arg::kLongLong;
    case Length::kMax:
      return Arg::kIntMax;
    case Length::kSize:
      return Arg::kSize;
    case Length::kPtrdiff:
      return Arg::kPtrdiff;
    case Length::kBig:
      break;
  }
  return Arg::kNone;
}

}  // namespace

// A byte that cannot continue a conversion — a line feed, an ESC, the terminating NUL — is
// taken as its letter and makes it one for the whole format, so the walk never reads past a line.
Conversion parse_conversion(const char* percent) {
  Conversion c;
  const char* at = percent + 1;
  switch (*at) {  // the commonest conversions, read at once
    case '%':
      c.route = Conversion::Route::kPercent;
      c.end = at + 1;
      return c;
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'c':
      c.arg = Arg::kInt;
      c.route = Conversion::Route::kHand;
      c.letter = *at;
      c.end = at + 1;
      return c;
    case 's':
      c.arg = Arg::kString;
      c.route = Conversion::Route::kHand;
      c.letter = 's';
      c.end = at + 1;
      return c;
    default:
      break;
  }
  bool bare = true;  // no flag, width or precision
  for (; is_flag(*at); ++at) bare = false;
  if (*at == '*') {
    ++at;
    ++c.stars;
    bare = false;
    if (is_digit(*at)) return c;  // "*1$": a positional width
  } else if (is_digit(*at)) {
    bare = false;
    while (is_digit(*at)) ++at;
    if (*at == '$') return c;  // a positional argument
  }
  if (*at == '.') {
    ++at;
    bare = false;
    if (*at == '*') {
      ++at;
      ++c.stars;
      if (is_digit(*at)) return c;
    } else {
      while (is_digit(*at)) ++at;
    }
  }
  Length length = Length::kNone;
  switch (*at) {
    case 'h':
      length = at[1] == 'h' ? Length::kChar : Length::kShort;
      at += at[1] == 'h' ? 2 : 1;
      break;
    case 'l':
      length = at[1] == 'l' ? Length::kLongLong : Length::kLong;
      at += at[1] == 'l' ? 2 : 1;
      break;
    case 'j':
      length = Length::kMax;
      ++at;
      break;
    case 'z':
      length = Length::kSize;
      ++at;
      break;
    case 't':
      length = Length::kPtrdiff;
      ++at;
      break;
    case 'L':
      length = Length::kBig;
      ++at;
      break;
    case 'q':
    case 'Z':
    case 'I':
      return c;  // the C library's own spellings and locale digits: left to it
    default:
      break;
  }
  c.letter = *at;
  c.end = at + 1;
  if (static_cast<size_t>(c.end - percent) > kLongestConversion) return c;

  using Route = Conversion::Route;
  switch (c.letter) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'o':
    case 'X':
      c.arg = integer_arg(length);
      if (c.arg == Arg::kNone) return c;
      c.route = bare && c.letter != 'o' && c.letter != 'X' &&
                        (length == Length::kNone || length == Length::kLong ||
                         length == Length::kLongLong || length == Length::kSize)
                    ? Route::kHand
                    : Route::kLibrary;
      return c;
    case 'c':
    case 's':
      if (length == Length::kNone) {
        c.arg = c.letter == 'c' ? Arg::kInt : Arg::kString;
        c.route = bare ? Route::kHand : Route::kLibrary;
      } else if (length == Length::kLong) {
        c.arg = c.letter == 'c' ? Arg::kWideChar : Arg::kWideString;
        c.route = Route::kLibrary;
      }
      return c;
    case 'C':
    case 'S':
    case 'p':
    case 'm':
      if (length == Length::kNone) {
        c.arg = c.letter == 'C'   ? Arg::kWideChar
                : c.letter == 'S' ? Arg::kWideString
                : c.letter == 'p' ? Arg::kPointer
                                  : Arg::kNone;
        c.route = Route::kLibrary;
      }
      return c;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (length == Length::kNone || length == Length::kLong) {
        c.arg = Arg::kDouble;  // 'l' means nothing to a floating conversion
        c.route = Route::kLibrary;
      } else if (length == Length::kBig) {
        c.arg = Arg::kLongDouble;
        c.route = Route::kLibrary;
      }
      return c;
    default:
      return c;  // %n (it counts from the message's start), unknown letters, invalid ones
  }
}

namespace {

// ==== Conversions written by hand =============================================================

// d i u x (with no modifier, l, ll or z), c and s, as printf writes them without flags, width
// or precision. They are most of what logs print, and the C library's machinery costs more
// than the rest of a short message.
bool write_by_hand(const Conversion& c, va_list* args, TextBuffer& out) {
  va_list& list = *args;
  if (c.letter == 's') {
    const char* text = va_arg(list, const char*);
    if (text == nullptr) text = "(null)";
    return out.append_or_refer(text, strlen(text));
  }
  if (c.letter == 'c') {
    const char byte = static_cast<char>(static_cast<unsigned char>(va_arg(list, int)));
    return out.append(&byte, 1);
  }
  // Written in place when there is room for the longest number of 64 bits; near the end of
  // fixed storage, aside first, so that a short number is not cut for want of room for a long one.
  constexpr size_t kDigits = 24;
  char aside[kDigits];
  const bool in_place = out.spare() >= kDigits;
  char* const to = in_place ? out.extend(kDigits) : aside;
  char* end;
  if (c.letter == 'd' || c.letter == 'i') {
    const long long value = c.arg == Arg::kInt        ? va_arg(list, int)
                            : c.arg == Arg::kLong     ? va_arg(list, long)
                            : c.arg == Arg::kLongLong ? va_arg(list, long long)
                                                      : va_arg(list, ssize_t);
    end = write_decimal(to, static_cast<int64_t>(value));
  } else {
    const unsigned long long value = c.arg == Arg::kInt        ? va_arg(list, unsigned)
                                     : c.arg == Arg::kLong     ? va_arg(list, unsigned long)
                                     : c.arg == Arg::kLongLong ? va_arg(list, unsigned long long)
                                                               : va_arg(list, size_t);
    end = c.letter == 'x' ? std::to_chars(to, to + kDigits, value, 16).ptr
                          : write_decimal(to, static_cast<uint64_t>(value));
  }
  if (!in_place) return out.append(aside, static_cast<size_t>(end - aside));
  out.trim(kDigits - static_cast<size_t>(end - to));
  return true;
}

// ==== Conversions expanded by the C library, one at a time ======================================

enum class Written : uint8_t { kWhole, kNoRoom, kFailed };

struct NoValue {};

// The directive is one conversion the parser has checked, and the value has the type it asks for.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
template <typename T>
int print_one(char* to, size_t room, const char* directive, const int* stars, unsigned star_count,
              T value) {
  if constexpr (std::is_same_v<T, NoValue>) {
    (void)value;
    switch (star_count) {
      case 0:
        return snprintf(to, room, directive);
      case 1:
        return snprintf(to, room, directive, stars[0]);
      default:
        return snprintf(to, room, directive, stars[0], stars[1]);
    }
  } else {
    switch (star_count) {
      case 0:
        return snprintf(to, room, directive, value);
      case 1:
        return snprintf(to, room, directive, stars[0], value);
      default:
        return snprintf(to, room, directive, stars[0], stars[1], value);
    }
  }
}
#pragma GCC diagnostic pop

// Prints one value into the buffer, growing it when the first try did not fit. When the C
// library fails (a wide character with no multibyte form), what it wrote before failing stays,
// as it would in the whole format.
template <typename T>
Written print_value(TextBuffer& out, const char* directive, const int* stars, unsigned star_count,
                    T value) {
  for (bool grown = false;; grown = true) {
    const size_t room = out.spare();
    char* to = out.data() == nullptr ? nullptr : out.data() + out.size();
    const int length =
        print_one(to, to == nullptr ? 0 : room + 1, directive, stars, star_count, value);
    if (length < 0) {
      if (to != nullptr) out.set_size(out.size() + strnlen(to, room));
      return Written::kFailed;
    }
    if (static_cast<size_t>(length) <= room) {
      out.set_size(out.size() + static_cast<size_t>(length));
      return Written::kWhole;
    }
    if (grown || !out.reserve(static_cast<size_t>(length))) {
      out.set_size(out.size() + room);  // what fitted
      return Written::kNoRoom;
    }
  }
}

Written write_by_library(const Conversion& c, const char* percent, va_list* args, int caller_errno,
                         TextBuffer& out) {
  va_list& list = *args;
  char directive[kLongestConversion + 1];
  const auto length = static_cast<size_t>(c.end - percent);
  memcpy(directive, percent, length);
  directive[length] = '\0';
  int stars[2] = {0, 0};
  for (unsigned i = 0; i < c.stars; ++i) stars[i] = va_arg(list, int);
  switch (c.arg) {
    case Arg::kNone:
      errno = caller_errno;  // %m
      return print_value(out, directive, stars, c.stars, NoValue{});
    case Arg::kInt:
      return print_value(out, directive, stars, c.stars, va_arg(list, int));
    case Arg::kLong:
      return print_value(out, directive, stars, c.stars, va_arg(list, long));
    case Arg::kLongLong:
      return print_value(out, directive, stars, c.stars, va_arg(list, long long));
    case Arg::kIntMax:
      return print_value(out, directive, stars, c.stars, va_arg(list, intmax_t));
    case Arg::kSize:
      return print_value(out, directive, stars, c.stars, va_arg(list, size_t));
    case Arg::kPtrdiff:
      return print_value(out, directive, stars, c.stars, va_arg(list, ptrdiff_t));
    case Arg::kDouble:
      return print_value(out, directive, stars, c.stars, va_arg(list, double));
    case Arg::kLongDouble:
      return print_value(out, directive, stars, c.stars, va_arg(list, long double));
    case Arg::kPointer:
      return print_value(out, directive, stars, c.stars, va_arg(list, void*));
    case Arg::kString:
      return print_value(out, directive, stars, c.stars, va_arg(list, const char*));
    case Arg::kWideString:
      return print_value(out, directive, stars, c.stars, va_arg(list, const wchar_t*));
    case Arg::kWideChar:
      return print_value(out, directive, stars, c.stars, va_arg(list, wint_t));
  }
  return Written::kFailed;
}

// ==== The line walk ===========================================================================

// One form of a message being written: coloured (a terminal), plain (the log file) or bare
// (the JSON file's message: no header, no colour, the lines joined by line feeds).
struct Form {
  TextBuffer* text;
  FormKind kind;
  size_t header_at = 0;     // where its first header starts in the text
  size_t header_size = 0;   // 0 until the first line is begun
  size_t line_text_at = 0;  // where the current line's text starts
  bool line_open = false;
  bool begun = false;  // a line has been begun

  Form() = default;
  Form(TextBuffer* buffer, FormKind form_kind) : text(buffer), kind(form_kind) {}
  [[nodiscard]] bool colored() const { return kind == FormKind::kColored; }
  [[nodiscard]] bool bare() const { return kind == FormKind::kBare; }
};

// Ends a form's text where it was cut: a decorated form ends its line; a bare one has none.
void end_cut(Form& form) {
  if (!form.bare()) form.text->end_cut_line(form.colored());
}

enum class Walk : uint8_t {
  kExpand,  // the arguments expanded: the message itself
  kCopy,    // the conversions left as they are: the decorated format, for the C library
};

enum class Walked : uint8_t { kWhole, kCut, kNotWalkable };

// A literal run, into every form; where one has no room for all of it, what fits.
template <size_t kForms>
bool append_all(Form* forms, const char* bytes, size_t size) {
  bool whole = true;
  for (size_t i = 0; i < kForms; ++i) whole = forms[i].text->append_what_fits(bytes, size) && whole;
  return whole;
}

// The same for a run of the caller's format in a message, which a long run is not copied for.
template <size_t kForms>
bool append_or_refer_all(Form* forms, const char* bytes, size_t size) {
  bool whole = true;
  for (size_t i = 0; i < kForms; ++i) whole = forms[i].text->append_or_refer(bytes, size) && whole;
  return whole;
}

// The header, and the line colour's opening code in a coloured form. The first line renders
// the header; the others copy it.
bool begin_line(const HeaderLayout& layout, const char* open, bool as_format, Form& form) {
  TextBuffer& text = *form.text;
  if (form.bare()) {
    if (form.begun && !text.append("\n", 1)) return false;
    form.begun = true;
    form.line_text_at = text.size();
    form.line_open = true;
    return true;
  }
  if (form.header_size == 0) {
    char* room = text.extend(kHeaderRoom);
    if (room == nullptr) return false;
    form.header_size = render_header(layout, form.colored(), as_format, room);
    form.header_at = static_cast<size_t>(room - text.data());
    text.trim(kHeaderRoom - form.header_size);
  } else {
    char* room = text.extend(form.header_size);  // may move the text: copy afterwards
    if (room == nullptr) return false;
    memcpy(room, text.data() + form.header_at, form.header_size);
  }
  // The line's colour code with its header, or neither: a cut never leaves one without it.
  if (form.colored() && open != nullptr && !text.append(open, kColorCodeLength)) {
    text.trim(form.header_size);
    return false;
  }
  form.line_text_at = text.size();
  form.line_open = true;
  return true;
}

// The bytes where a literal run of a format ends: the NUL, a line feed, an ESC, a '%'.
struct Stops {
  bool at[256] = {};
  constexpr Stops() {
    at[0] = at[static_cast<unsigned char>('\n')] = at[0x1b] = true;
    at[static_cast<unsigned char>('%')] = true;
  }
};

// Where the literal run that starts at `at` ends. Most runs are a few bytes, which a loop finds
// sooner than the vectorised search (which has a start-up cost) does; a long run is left to it.
const char* end_of_run(const char* at) {
  static constexpr Stops kStops;
  for (int i = 0; i < 16; ++i, ++at) {
    if (kStops.at[static_cast<unsigned char>(*at)]) return at;
  }
  return at + strcspn(at, "%\n\033");
}

// Past what can continue a conversion before its letter: flags, widths, precisions, argument
// positions and length modifiers, in any order (a wider reading than the C library's, which is
// all the copying walk and a cut need of it). `end` bounds the text; null: the NUL does.
const char* past_conversion_prefix(const char* at, const char* end) {
  while (at != end && (is_flag(*at) || is_digit(*at) || *at == '*' || *at == '$' || *at == '.' ||
                       *at == 'I' || *at == 'h' || *at == 'l' || *at == 'L' || *at == 'q' ||
                       *at == 'j' || *at == 'z' || *at == 'Z' || *at == 't')) {
    ++at;
  }
  return at;
}

// Copies the '%' at `at` and what may continue its conversion, with the '%' that ends one such
// as "%5.%". A colour sequence right after it is the invalid letter that ends the conversion as
// the C library reads it, which then prints the conversion as it stands. A colourless form
// leaves the sequence out, and must not join the conversion to what follows it ("%\033[0md"
// would become a "%d" that reads an argument the caller never passed, "%n" one that writes
// through it): there the '%' is doubled, so that it prints as itself, as in the coloured form.
template <size_t kForms>
bool copy_conversion_start(const char*& at, Form* forms) {
  const char* end = past_conversion_prefix(at + 1, nullptr);
  if (*end == '%') {
    ++end;  // "%-%" ends in its own '%', as the C library reads it: the next '%' starts anew
  } else if (*end == '\033') {
    if (const size_t sequence = color_sequence_at(end, nullptr)) {
      for (size_t i = 0; i < kForms; ++i) {
        TextBuffer& text = *forms[i].text;
        const bool kept = forms[i].colored() ? text.append(at, static_cast<size_t>(end - at)) &&
                                                   text.append(end, sequence)
                                             : text.append("%%", 2) &&
                                                   text.append(at + 1, static_cast<size_t>(end - at - 1));
        if (!kept) return false;
      }
      at = end + sequence;
      return true;
    }
  }
  if (!append_all<kForms>(forms, at, static_cast<size_t>(end - at))) return false;
  at = end;
  return true;
}

// Walks the lines of `fmt` once and writes every form asked for. A plain form leaves out the
// format's colour sequences as it goes, as stripping each decorated line would (no sequence
// spans a line), but for one that ends an unfinished conversion (a '%' before an ESC is not one
// the expanding walk takes). Whether a line gets a line feed is decided on the line as the
// caller wrote it.
template <Walk kWalk, size_t kForms>
Walked walk_lines(const HeaderLayout& layout, const char* open, const char* fmt, va_list* args,
                  int caller_errno, Form* forms) {
  for (const char* at = fmt; *at != '\0';) {
    const char* const line_begin = at;
    for (size_t i = 0; i < kForms; ++i) {
      if (!begin_line(layout, open, kWalk == Walk::kCopy, forms[i])) return Walked::kCut;
    }
    for (;;) {
      const char* const run_end = end_of_run(at);
      const auto run = static_cast<size_t>(run_end - at);
      if (run != 0 && !(kWalk == Walk::kExpand ? append_or_refer_all<kForms>(forms, at, run)
                                               : append_all<kForms>(forms, at, run))) {
        return Walked::kCut;
      }
      at = run_end;
      if (*at == '\0' || *at == '\n') break;
      if (*at == '\033') {
        const size_t sequence = color_sequence_at(at, nullptr);
        const size_t kept = sequence != 0 ? sequence : 1;
        for (size_t i = 0; i < kForms; ++i) {
          if ((sequence == 0 || forms[i].colored()) && !forms[i].text->append(at, kept)) {
            return Walked::kCut;
          }
        }
        at += kept;
        continue;
      }
      if constexpr (kWalk == Walk::kCopy) {
        if (at[1] == '%') {  // a literal '%', already as a format writes it
          if (!append_all<kForms>(forms, at, 2)) return Walked::kCut;
          at += 2;
        } else if (!copy_conversion_start<kForms>(at, forms)) {
          return Walked::kCut;
        }
      } else {
        const Conversion conversion = parse_conversion(at);
        if (conversion.route == Conversion::Route::kWhole) return Walked::kNotWalkable;
        if (conversion.route == Conversion::Route::kPercent) {
          if (!append_all<kForms>(forms, "%", 1)) return Walked::kCut;
        } else {
          // Expanded once, into the first form, and copied into the other (or referred to, as
          // the first form refers to a long string).
          TextBuffer& first = *forms[0].text;
          const size_t before = first.size();
          const size_t references_before = first.references();
          const Written written =
              conversion.route == Conversion::Route::kHand
                  ? (write_by_hand(conversion, args, first) ? Written::kWhole : Written::kNoRoom)
                  : write_by_library(conversion, at, args, caller_errno, first);
          for (size_t i = 1; i < kForms; ++i) {
            bool copied = false;
            if (first.references() != references_before) {
              const TextBuffer::Reference& referred = first.reference(references_before);
              copied = forms[i].text->append_or_refer(referred.data, referred.size);
            } else {
              copied = forms[i].text->append(first.data() + before, first.size() - before);
            }
            if (!copied) return Walked::kCut;
          }
          if (written != Written::kWhole) return Walked::kCut;
        }
        at = conversion.end;
      }
    }
    const bool feed = at == line_begin || at[-1] != '\r';
    for (size_t i = 0; i < kForms; ++i) {
      TextBuffer& text = *forms[i].text;
      forms[i].line_open = false;
      if (forms[i].bare()) continue;  // its lines are joined as the next one begins
      if (forms[i].colored() && open != nullptr && !text.append(kReset, kResetLength)) {
        return Walked::kCut;
      }
      if (feed && !text.append("\n", 1)) return Walked::kCut;
    }
    if (*at == '\n') ++at;
  }
  return Walked::kWhole;
}

// Where the C library's reading of the conversion at `percent` ends: just past its first byte
// that is not a flag, a digit, a precision, an argument number or a length modifier; null when
// the text ends first.
const char* library_conversion_end(const char* percent, const char* end) {
  const char* const at = past_conversion_prefix(percent + 1, end);
  return at == end ? nullptr : at + 1;
}

// A decorated format cut short (fixed storage ran out) must not end inside a conversion: the
// line being copied stops before the first conversion that the cut leaves unfinished (a '%'
// can itself end the conversion before it, as in "%5.%"). What is left prints as it stands.
void end_cut_format(Form& form) {
  TextBuffer& text = *form.text;
  if (form.line_open) {
    const char* at = text.data() + form.line_text_at;
    const char* const end = text.data() + text.size();
    while ((at = static_cast<const char*>(memchr(at, '%', static_cast<size_t>(end - at)))) !=
           nullptr) {
      const char* const after = library_conversion_end(at, end);
      if (after == nullptr) {
        text.set_size(static_cast<size_t>(at - text.data()));
        break;
      }
      at = after;
    }
  }
  end_cut(form);
}

}  // namespace

bool expand_decorated(TextBuffer& format, va_list args, int caller_errno, FormKind kind,
                      TextBuffer& out) {
  const char* text = format.c_str();
  if (text == nullptr) return false;
  out.reserve(format.size() + 1024);  // what the arguments usually add
  for (bool grown = false;;) {
    const size_t room = out.spare();
    char* to = out.data();
    va_list copy;
    va_copy(copy, args);
    errno = caller_errno;
    const int length = vsnprintf(to, to == nullptr ? 0 : room + 1, text, copy);
    va_end(copy);
    if (length >= 0 && static_cast<size_t>(length) <= room) {
      out.set_size(static_cast<size_t>(length));
      return true;
    }
    const size_t written = to == nullptr ? 0 : strnlen(to, room);
    // Too small for the text, or for what came before a failure: once more with room enough.
    const size_t needed = length >= 0 ? static_cast<size_t>(length) : 2 * room + 1024;
    if ((length >= 0 ? grown : written < room) || !out.reserve(needed)) {
      out.set_size(written);
      if (kind != FormKind::kBare) out.end_cut_line(kind == FormKind::kColored);
      return false;
    }
    grown = true;
  }
}

bool build_decorated_format(const HeaderLayout& layout, int32_t level, const char* fmt,
                            FormKind kind, TextBuffer& out) {
  out.clear();
  Form format{&out, kind};
  if (walk_lines<Walk::kCopy, 1>(layout, line_color(level), fmt, nullptr, 0, &format) ==
      Walked::kWhole) {
    return true;
  }
  end_cut_format(format);
  return false;
}

namespace {

// The route through the C library: for each form, the decorated format, then its expansion.
void build_through_format(const HeaderLayout& layout, int32_t level, const char* fmt, va_list args,
                          int caller_errno, Form* forms, size_t count, TextBuffer& scratch) {
  for (size_t i = 0; i < count; ++i) {
    forms[i].text->clear();
    build_decorated_format(layout, level, fmt, forms[i].kind, scratch);
    expand_decorated(scratch, args, caller_errno, forms[i].kind, *forms[i].text);
  }
}

// Fixed storage for the decorated format when the caller has no buffer for it (the re-entrant
// path): on the stack only on this route, and no more than the message's own room, so that a
// handler on a small alternate stack can take it. A format can be longer than what it expands
// to (each header doubles its '%', some conversions print nothing): such a message is cut a
// little sooner.
__attribute__((noinline)) void build_through_format_on_stack(const HeaderLayout& layout,
                                                             int32_t level, const char* fmt,
                                                             va_list args, int caller_errno,
                                                             Form* forms, size_t count) {
  char storage[2048];
  TextBuffer scratch(storage, sizeof storage);
  build_through_format(layout, level, fmt, args, caller_errno, forms, count, scratch);
}

}  // namespace

void build_message(const HeaderLayout& layout, int32_t level, const char* fmt, va_list args,
                   int caller_errno, const MessageForms& wanted, TextBuffer* scratch) {
  const char* open = line_color(level);
  Form forms[3];  // only those in use are set: a message makes one to three
  size_t count = 0;
  const auto add = [&](TextBuffer* text, FormKind kind) {
    if (text == nullptr) return;
    text->clear();
    forms[count++] = Form(text, kind);
  };
  add(wanted.colored, FormKind::kColored);
  add(wanted.plain, FormKind::kPlain);
  add(wanted.bare, FormKind::kBare);
  if (count == 0) return;

  va_list walk_args;
  va_copy(walk_args, args);
  Walked walked = Walked::kWhole;
  switch (count) {
    case 1:
      walked = walk_lines<Walk::kExpand, 1>(layout, open, fmt, &walk_args, caller_errno, forms);
      break;
    case 2:
      walked = walk_lines<Walk::kExpand, 2>(layout, open, fmt, &walk_args, caller_errno, forms);
      break;
    default:
      walked = walk_lines<Walk::kExpand, 3>(layout, open, fmt, &walk_args, caller_errno, forms);
      break;
  }
  va_end(walk_args);
  if (walked == Walked::kWhole) return;
  if (walked == Walked::kCut) {
    for (size_t i = 0; i < count; ++i) end_cut(forms[i]);
    return;
  }
  if (scratch != nullptr) {
    build_through_format(layout, level, fmt, args, caller_errno, forms, count, *scratch);
  } else {
    build_through_format_on_stack(layout, level, fmt, args, caller_errno, forms, count);
  }
}

}  // namespace quenz
