// Decimal digits written by hand: the header's numbers, the JSON fields and most %d go through
// these, and the C++ library's to_chars is not always inlined across the stages. A header with
// bodies on purpose: they are inlined into every caller.
#ifndef QUENZ_DECIMAL_H_
#define QUENZ_DECIMAL_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <array>

namespace quenz {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal digits of 0 to 99, two by two.
inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// 10^0 to 10^19.
inline constexpr auto kPowersOfTen = [] {
  std::array<uint64_t, 20> powers{};
  uint64_t power = 1;
  for (uint64_t& each : powers) {
    each = power;
    power *= 10;  // wraps after the last, which is never read
  }
  return powers;
}();

// How many digits `value` has: a guess from its bit length (1233/4096 is log10(2) rounded up,
// so the guess is the count or one more), then one compare.
inline size_t decimal_digits(uint64_t value) {
  const auto bits = static_cast<size_t>(64 - __builtin_clzll(value | 1));
  const size_t guess = (bits * 1233) >> 12;
  return guess + 1 - ((value | 1) < kPowersOfTen[guess] ? 1 : 0);
}

// Writes `value` in decimal at `out` (room for 20 bytes, 21 with a sign) and returns the end.
// Inline on purpose: the header's line number and most %d go through it, and the C++ library's
// to_chars is not always inlined across the stages. The digits are counted first and written
// in place: copying them from a scratch array right after writing them would stall on store
// forwarding. Two at a time, so that the chain of divisions, each waiting on the one before, is
// half as long.
inline char* write_decimal(char* out, uint64_t value) {
  char* const end = out + decimal_digits(value);
  char* at = end;
  while (value >= 100) {
    const uint64_t pair = value % 100;
    value /= 100;
    at -= 2;
    memcpy(at, kDigitPairs + 2 * pair, 2);
  }
  if (value >= 10) {
    memcpy(at - 2, kDigitPairs + 2 * value, 2);
  } else {
    at[-1] = static_cast<char>('0' + value);
  }
  return end;
}

inline char* write_decimal(char* out, int64_t value) {
  if (value >= 0) return write_decimal(out, static_cast<uint64_t>(value));
  *out++ = '-';
  return write_decimal(out, 0 - static_cast<uint64_t>(value));  // INT64_MIN too
}

}  // namespace quenz

#endif  // QUENZ_DECIMAL_H_
