// Conversions: the one parser that reads a printf conversion as the C library reads it, and
// the two ways one is expanded on the walk — by hand for the common ones, by the C library one
// conversion at a time for the others.
//
// Invariant: the route a conversion takes and the bytes it gets come from the same reading; a
// conversion that does not fit ends the message there, and nothing here throws.
#include <stdio.h>
#include <wchar.h>  // wint_t

#include <charconv>
#include <type_traits>

#include "quenz/internal.h"

namespace quenz {

namespace {

// ==== The conversion parser ===================================================================

// A conversion longer than this (a width of dozens of digits) is left to the whole format.
constexpr size_t kLongestConversion = 48;

enum class Length : uint8_t { kNone, kChar, kShort, kLong, kLongLong, kMax, kSize, kPtrdiff, kBig };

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

namespace {

bool is_flag(char c) {
  return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\'';
}

// Past an argument number ("2$") at `at`, if there is one; else `at`. Zero is none ("%0$d" is
// the flag '0' and the letter '$', as the C library reads it).
const char* past_argument_number(const char* at, const char* end) {
  const char* digits = at;
  bool zero = true;
  for (; digits != end && is_digit(*digits); ++digits) zero = zero && *digits == '0';
  return !zero && digits != end && *digits == '$' ? digits + 1 : at;
}

// A '*' width or precision at `at`, with its own argument number if it has one.
const char* past_star(const char* at, const char* end, ConversionPrefix& prefix) {
  ++prefix.stars;
  const char* const after = past_argument_number(at + 1, end);
  if (after != at + 1) prefix.positional = true;
  return after;
}

Length length_of(const ConversionPrefix& prefix) {
  switch (prefix.modifier) {
    case 'h':
      return prefix.doubled ? Length::kChar : Length::kShort;
    case 'l':
      return prefix.doubled ? Length::kLongLong : Length::kLong;
    case 'j':
      return Length::kMax;
    case 'z':
      return Length::kSize;
    case 't':
      return Length::kPtrdiff;
    case 'L':
      return Length::kBig;
    default:
      return Length::kNone;
  }
}

}  // namespace

ConversionPrefix read_conversion_prefix(const char* at, const char* end) {
  ConversionPrefix prefix;
  const char* const first = at;
  at = past_argument_number(at, end);
  prefix.positional = at != first;
  for (; at != end && (is_flag(*at) || *at == 'I'); ++at) {
    prefix.bare = false;
    if (*at == 'I') prefix.library_only = true;
  }
  if (at != end && *at == '*') {
    prefix.bare = false;
    at = past_star(at, end, prefix);
  } else {
    for (; at != end && is_digit(*at); ++at) prefix.bare = false;
  }
  if (at != end && *at == '.') {
    ++at;
    prefix.bare = false;
    if (at != end && *at == '*') {
      at = past_star(at, end, prefix);
    } else {
      while (at != end && is_digit(*at)) ++at;
    }
  }
  if (at != end) {
    const char modifier = *at;
    if (modifier == 'h' || modifier == 'l') {
      prefix.modifier = modifier;
      ++at;
      if (at != end && *at == modifier) {
        prefix.doubled = true;
        ++at;
      }
    } else if (modifier == 'L' || modifier == 'q' || modifier == 'j' || modifier == 'z' ||
               modifier == 'Z' || modifier == 't') {
      prefix.modifier = modifier;
      prefix.library_only = prefix.library_only || modifier == 'q' || modifier == 'Z';
      ++at;
    }
  }
  prefix.letter = at;
  return prefix;
}

namespace {

// Any conversion but the commonest: out of line, so that parse_conversion stays small enough to
// be inlined into the walk.
__attribute__((noinline)) Conversion parse_uncommon_conversion(const char* percent);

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
      return parse_uncommon_conversion(percent);
  }
}

namespace {

Conversion parse_uncommon_conversion(const char* percent) {
  Conversion c;
  const char* at = percent + 1;
  const ConversionPrefix prefix = read_conversion_prefix(at, nullptr);
  // An argument number, and the C library's own spellings and locale digits: left to it.
  if (prefix.positional || prefix.library_only || prefix.letter == nullptr) return c;
  c.stars = prefix.stars;
  const bool bare = prefix.bare;
  const Length length = length_of(prefix);
  at = prefix.letter;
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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace quenz
