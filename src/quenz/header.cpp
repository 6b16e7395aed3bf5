// The header: its layout (the 40-column budget shared by the rank, tag, file name, line and
// padding), the elapsed time, its rendering with or without colour codes, and each thread's
// cache of its last header (a loop logging from one site settles the same header again and
// again). Also colour stripping, which the header's plain form and the message's plain form
// both use.
//
// python/quenz/merge.py reads these headers back; its pattern is held to this file's output by
// tests/python/test_merge.py, so a change of layout here fails there until both agree.
//
// Invariant: the layout is settled before a byte is written, so every line of a message gets
// the same header; the plain form is exactly the coloured form less its colour sequences; as a
// printf format, the header consumes no argument; a cached header is byte for byte the one
// settled afresh from the same inputs and clock read.
#ifdef __SSE2__
#include <emmintrin.h>  // _mm_cvtsd_si64: round to an integer in the current rounding mode
#endif

#include <cmath>  // std::nearbyint where the processor's conversion is not at hand

#include "quenz/internal.h"

namespace quenz {

// Because 'm' is not in a sequence's set, a greedy run either ends at 'm' (a match) or there is
// no match at this ESC at all, so one left-to-right pass finds the same leftmost non-overlapping
// matches as a regular-expression replace would. The scan keeps no state, so it also serves
// messages logged during process exit, after every static object of the library is gone.
size_t remove_color(const char* bytes, size_t count, char* out) {
  const char* const end = bytes + count;
  char* written = out;
  for (;;) {
    const char* escape =
        static_cast<const char*>(memchr(bytes, '\033', static_cast<size_t>(end - bytes)));
    if (escape == nullptr) {
      memcpy(written, bytes, static_cast<size_t>(end - bytes));
      return static_cast<size_t>(written - out) + static_cast<size_t>(end - bytes);
    }
    const size_t sequence = color_sequence_at(escape, end);
    const char* kept_end = sequence != 0 ? escape : escape + 1;
    memcpy(written, bytes, static_cast<size_t>(kept_end - bytes));
    written += kept_end - bytes;
    bytes = escape + (sequence != 0 ? sequence : 1);
  }
}

// A minus sign is a column like a digit, so negative values keep the header's width.
void Decimal::set(int32_t n) {
  length = static_cast<size_t>(write_decimal(digits, static_cast<int64_t>(n)) - digits);
}

// The milliseconds go through single precision first, so 5 ms shows 0.00 and 45 ms 0.05. A
// start later than now (clocks of different hosts) shows a small negative time, not a wrapped
// one of about 1.8e16 s. The digits do not depend on the host's locale.
void format_elapsed(Elapsed& out, uint64_t now, uint64_t start) {
  const bool negative = now < start;
  const float seconds = static_cast<float>(negative ? start - now : now - start) / 1000.0f;
  // A float times 100 is exact in double, and below 2^61 however far the clocks are apart.
  // Rounding it to an integer as printf's %.2f would (to nearest, ties to even, in the current
  // rounding mode) is what the processor's own conversion does.
  const double hundredths = static_cast<double>(seconds) * 100.0;
#ifdef __SSE2__
  auto cents = static_cast<uint64_t>(_mm_cvtsd_si64(_mm_set_sd(hundredths)));
#else
  auto cents = static_cast<uint64_t>(std::nearbyint(hundredths));
#endif

  memset(out.text, ' ', sizeof out.text);
  char* const end = out.text + 32;
  char* begin = end;
  *--begin = static_cast<char>('0' + cents % 10);
  cents /= 10;
  *--begin = static_cast<char>('0' + cents % 10);
  cents /= 10;
  *--begin = '.';
  do {
    *--begin = static_cast<char>('0' + cents % 10);
    cents /= 10;
  } while (cents != 0);
  if (negative) *--begin = '-';
  if (end - begin < 6) begin = end - 6;  // the spaces are there already
  out.begin = begin;
  out.length = static_cast<size_t>(end - begin);
}

// After the last '/', up to the last '.' after it.
View file_name(View path) {
  const auto* slash = static_cast<const char*>(memrchr(path.data, '/', path.size));
  const char* begin = slash != nullptr ? slash + 1 : path.data;
  const auto size = static_cast<size_t>(path.data + path.size - begin);
  const auto* dot = static_cast<const char*>(memrchr(begin, '.', size));
  return {begin, dot != nullptr ? static_cast<size_t>(dot - begin) : size};
}

namespace {

template <size_t N>
char* put(char* out, const char (&text)[N]) {
  memcpy(out, text, N - 1);
  return out + N - 1;
}

char* put(char* out, const Decimal& number) {
  memcpy(out, number.digits, sizeof number.digits);  // fixed size: the header has room
  return out + number.length;
}

// The shown part of the tag or the name: less its colour sequences in the plain form, and with
// every '%' doubled when it is part of a printf format (so that it prints once and consumes no
// argument). Both are rare; the usual text is copied as it is.
char* put_text(char* out, View text, bool colored, bool as_format) {
  char stripped[kHeaderBudget];  // a shown tag or name is never longer
  if (!colored && memchr(text.data, '\033', text.size) != nullptr) {
    text = {stripped, remove_color(text.data, text.size, stripped)};
  }
  if (!as_format || memchr(text.data, '%', text.size) == nullptr) {
    memcpy(out, text.data, text.size);
    return out + text.size;
  }
  for (size_t i = 0; i < text.size; ++i) {
    *out++ = text.data[i];
    if (text.data[i] == '%') *out++ = '%';
  }
  return out;
}

template <bool kColored>
size_t render(const HeaderLayout& h, char* const header, bool as_format,
              size_t* elapsed_at = nullptr) {
  char* out = header;
  if (h.show_rank) {
    *out++ = '[';
    if (kColored) out = put(out, "\033[1m");
    out = put(out, h.rank);
    *out++ = '/';
    out = put(out, h.size);
    if (kColored) out = put(out, "\033[0m");
    *out++ = ']';
  }

  *out++ = '[';
  if (h.level_text != nullptr) {
    if (kColored) {
      memcpy(out, h.level_text, kLevelTextLength);
      out += kLevelTextLength;
    } else {
      memcpy(out, h.level_text + kColorCodeLength, 5);
      out += 5;
    }
  }
  out = put(out, "][");
  if (elapsed_at != nullptr) *elapsed_at = static_cast<size_t>(out - header);
  memcpy(out, h.elapsed.begin, 32);  // fixed size: both sides have room
  out += h.elapsed.length;
  *out++ = ']';

  if (h.tag.size == 0) {
    *out++ = ' ';
  } else {
    *out++ = '[';
    if (kColored) out = put(out, "\033[1m");
    out = put_text(out, h.tag, kColored, as_format);
    if (h.tag_cut) out = put(out, "...");
    if (kColored) out = put(out, "\033[0m");
    out = put(out, "] ");
  }

  if (kColored) out = put(out, "\033[1m");
  if (h.name_cut) out = put(out, "...");
  out = put_text(out, h.name, kColored, as_format);
  if (kColored) out = put(out, "\033[0m");

  if (h.show_line) {
    out = put(out, " (");
    if (kColored) out = put(out, "\033[1m");
    out = put(out, h.line);
    if (kColored) out = put(out, "\033[0m");
    *out++ = ')';
  }

  memset(out, ' ', static_cast<size_t>(kHeaderBudget));  // fixed size: the header has room
  out += h.padding;
  return static_cast<size_t>(out - header);
}

}  // namespace

// The budget is worked out before anything is written, so that the file name gets whatever
// the line, rank and tag fields leave.
void quenz_format(int32_t level, View tag, View path, int32_t line, HeaderLayout& layout) {
  int64_t space = kHeaderBudget;

  layout.show_line = line != 0;
  if (layout.show_line) {
    layout.line.set(line);
    space -= static_cast<int64_t>(layout.line.length) + 3;  // " (" and ")"
  }

  const int32_t size = s_quenz_global_size;
  layout.show_rank = size > 1;
  if (layout.show_rank) {
    layout.rank.set(s_quenz_global_rank);
    layout.size.set(size);
    space -= static_cast<int64_t>(layout.rank.length + layout.size.length) + 3;  // "[", "/" and "]"
  }

  if (is_named_level(level)) layout.level_text = kLevelText[level];
  layout.now_us = now_us();
  layout.now = layout.now_us / 1000;
  format_elapsed(layout.elapsed, layout.now, s_quenz_start);

  layout.tag_cut = tag.size > kTagShownWhole;
  layout.tag = {tag.data, layout.tag_cut ? kTagCutTo : tag.size};
  if (tag.size == 0) {
    space -= 1;  // a single space stands for the missing tag
  } else {
    space -= static_cast<int64_t>(layout.tag.size) + 3 + (layout.tag_cut ? 3 : 0);
  }

  // The name keeps its beginning when cut. With fewer than three columns left (a crowded
  // header) only the "..." marker is shown and the header grows by what it lacks.
  const View name = file_name(path);
  layout.name = name;
  if (name.size != 0 && static_cast<int64_t>(name.size) > space) {
    layout.name_cut = true;
    layout.name.size = space > 3 ? static_cast<size_t>(space - 3) : 0;
    space = 0;
  } else {
    space -= static_cast<int64_t>(name.size);
  }
  layout.padding = space > 0 ? static_cast<size_t>(space) : 0;
}

namespace {
// Whether the caller's string starts with the `size` bytes of `kept` and, unless only that much
// of it counts (`prefix`), ends there. Read no further than the string's own NUL.
bool starts_with(const char* text, const char* kept, size_t size, bool prefix) {
  return strncmp(text, kept, size) == 0 && (prefix || text[size] == '\0');
}
}  // namespace

const HeaderLayout& settle_cached_header(HeaderCache& cache, int32_t level, const char* tag_text,
                                         const char* path_text, int32_t line) {
  HeaderLayout& layout = cache.layout;
  const int32_t rank = s_quenz_global_rank;
  const int32_t size = s_quenz_global_size;
  // A tag counts up to its 21st byte (a longer one shows its first 17 and "..."); compared
  // without being measured first, as the path is.
  const bool same =
      cache.valid && level == cache.level && line == cache.line && rank == cache.rank &&
      size == cache.size &&
      starts_with(tag_text, cache.tag, cache.tag_size, cache.tag_size == kTagShownWhole + 1) &&
      starts_with(path_text, cache.path, cache.path_size, false);
  if (!same) {
    View tag{tag_text, strnlen(tag_text, kTagShownWhole + 1)};
    View path{path_text, strlen(path_text)};
    // Settled from the cache's own copies, so that its views outlive the caller's strings.
    cache.valid = tag.size <= sizeof cache.tag && path.size <= sizeof cache.path;
    if (cache.valid) {
      memcpy(cache.tag, tag.data, tag.size);
      memcpy(cache.path, path.data, path.size);
      tag.data = cache.tag;
      path.data = cache.path;
    }
    cache.level = level;
    cache.line = line;
    cache.rank = rank;
    cache.size = size;
    cache.tag_size = tag.size;
    cache.path_size = path.size;
    cache.rendered_size[0] = cache.rendered_size[1] = 0;
    layout = HeaderLayout{};  // settling sets only what differs from a fresh layout
    quenz_format(level, tag, path, line, layout);
    layout.cache = cache.valid ? &cache : nullptr;
    cache.elapsed_now = layout.now;
    cache.elapsed_start = s_quenz_start;
    return layout;
  }

  layout.now_us = now_us();
  layout.now = layout.now_us / 1000;
  const uint64_t start = s_quenz_start;
  if (layout.now != cache.elapsed_now || start != cache.elapsed_start) {
    cache.elapsed_now = layout.now;
    cache.elapsed_start = start;
    const size_t length = layout.elapsed.length;
    format_elapsed(layout.elapsed, layout.now, start);
    for (int form = 0; form < 2; ++form) {
      if (layout.elapsed.length != length) {
        cache.rendered_size[form] = 0;  // the header grows: rendered again when next asked
      } else if (cache.rendered_size[form] != 0) {
        memcpy(cache.rendered[form] + cache.elapsed_at[form], layout.elapsed.begin, length);
      }
    }
  }
  return layout;
}

size_t render_header(const HeaderLayout& layout, bool colored, bool as_format, char* out) {
  if (layout.cache != nullptr && !as_format) {
    HeaderCache& cache = *layout.cache;
    const int form = colored ? 0 : 1;
    if (cache.rendered_size[form] == 0) {
      char* const rendered = cache.rendered[form];
      size_t* const elapsed_at = &cache.elapsed_at[form];
      cache.rendered_size[form] = colored ? render<true>(layout, rendered, false, elapsed_at)
                                          : render<false>(layout, rendered, false, elapsed_at);
    }
    memcpy(out, cache.rendered[form], cache.rendered_size[form]);
    return cache.rendered_size[form];
  }
  return colored ? render<true>(layout, out, as_format) : render<false>(layout, out, as_format);
}

}  // namespace quenz
