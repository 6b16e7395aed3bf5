// A libFuzzer harness for the header, the line walk and the conversion parser. The input picks
// a level, a line, a rank and size, the colour flag and whether the wide string argument has a
// multibyte form, and holds a tag, a path and a raw format separated by NUL bytes: invalid and
// unfinished conversions, '%' before a line feed or an ESC, flags, widths, positional arguments.
// The C library's own parse_printf_format says what arguments the format takes, and the
// harness passes arguments of exactly those types, so both routes below read the same list.
//
// Invariants checked for every input:
//  - the message the walk makes equals the decorated format expanded by the C library, in
//    both forms, byte for byte (also when a conversion fails: then both hold what came before);
//  - the decorated format equals the obvious construction: for each line of the format the
//    header, the line colour around the line and a line feed (none after a carriage return);
//    its plain form equals the coloured one less every match of the colour pattern, but for a
//    match that ends an unfinished conversion: kept, so that stripping makes no conversion the
//    caller's format does not have;
//  - in fixed storage of the re-entrant path's size, the message is the same when it fits, and
//    otherwise is cut and ends its line;
//  - '%' in the tag and the name prints once; the header consumes no argument;
//  - with ordinary fields the header's budgeted part is exactly 40 columns.
#include <printf.h>
#include <stdarg.h>
#include <stdio.h>
#include <wchar.h>

#include <algorithm>
#include <regex>
#include <string>

#include "quenz/internal.h"

using quenz::HeaderLayout;
using quenz::TextBuffer;

namespace {

std::string strip(const std::string& text) {
  static const std::regex pattern("\033[[0-9;]+m");
  return std::regex_replace(text, pattern, "");
}

// Where the conversion that `kept` ends inside starts, read from its start as the C library
// reads it: a '%', an argument number, flags, a width, a precision and one length modifier,
// then any byte is its letter, a '%' included ("%-%" prints "%", and "%qq" is the letter 'q').
// npos when `kept` ends outside any.
size_t open_conversion_at(const std::string& kept) {
  static const std::regex prefix(
      "%(0*[1-9][0-9]*\\$)?[-+ #0'I]*(\\*(0*[1-9][0-9]*\\$)?|[0-9]*)"
      "(\\.(\\*(0*[1-9][0-9]*\\$)?|[0-9]*))?"
      "(hh|ll|[hlLqjzZt])?");
  for (size_t at = kept.find('%'); at != std::string::npos;) {
    std::smatch match;
    std::regex_search(kept.begin() + static_cast<std::ptrdiff_t>(at), kept.end(), match, prefix,
                      std::regex_constants::match_continuous);
    const size_t letter = at + static_cast<size_t>(match.length(0));
    if (letter >= kept.size()) return at;
    at = kept.find('%', letter + 1);
  }
  return std::string::npos;
}

// The plain form of one line of a format: less its colour sequences. One that ends an
// unfinished conversion (the C library prints that invalid conversion as it stands) goes too,
// and the conversion's '%' is doubled, so that it prints as itself and joins nothing.
std::string plain_line_of(const std::string& colored) {
  static const std::regex pattern("\033[[0-9;]+m");
  std::string kept;
  size_t from = 0;
  for (auto match = std::sregex_iterator(colored.begin(), colored.end(), pattern);
       match != std::sregex_iterator(); ++match) {
    kept += colored.substr(from, static_cast<size_t>(match->position()) - from);
    const size_t open = open_conversion_at(kept);
    if (open != std::string::npos) kept.insert(open, "%");
    from = static_cast<size_t>(match->position() + match->length());
  }
  return kept + colored.substr(from);
}

// The whole message, with the runs it refers to.
std::string text_of(const TextBuffer& text) {
  std::string whole;
  text.for_each_piece([&whole](const char* bytes, size_t size) { whole.append(bytes, size); });
  return whole;
}

void check(bool condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "invariant broken: %s\n", what);
    abort();
  }
}

template <typename T>
T take(const uint8_t*& data, size_t& size) {
  T value{};
  const size_t count = size < sizeof value ? size : sizeof value;
  memcpy(&value, data, count);
  data += count;
  size -= count;
  return value;
}

struct Setup {
  const HeaderLayout* layout;
  int32_t level;
  bool colored;
  bool fixed;  // the re-entrant path's fixed storage
};

// The message as the library makes it.
// One form of a message, coloured or plain.
quenz::MessageForms one_form(bool colored, TextBuffer* out) {
  return colored ? quenz::MessageForms{out, nullptr, nullptr}
                 : quenz::MessageForms{nullptr, out, nullptr};
}

std::string via_walk(const Setup* setup, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text;
  if (setup->fixed) {
    char storage[2048];
    TextBuffer out(storage, sizeof storage);
    quenz::build_message(*setup->layout, setup->level, format, args, 0, one_form(setup->colored, &out),
                         nullptr);
    text = text_of(out);
  } else {
    TextBuffer out, scratch;
    quenz::build_message(*setup->layout, setup->level, format, args, 0, one_form(setup->colored, &out),
                         &scratch);
    text = text_of(out);
  }
  va_end(args);
  return text;
}

// The decorated format, expanded by the C library.
std::string via_library(const Setup* setup, const char* format, ...) {
  va_list args;
  va_start(args, format);
  TextBuffer decorated, out;
  quenz::build_decorated_format(*setup->layout, setup->level, format, setup->colored, decorated);
  quenz::expand_decorated(decorated, args, 0, setup->colored, out);
  va_end(args);
  return text_of(out);
}

// What the arguments of a format are, as the C library reads it. Integers and pointers go in
// the general registers, floating values in the vector registers, each read in its own order,
// so six of one and eight of the other are passed whatever the format's order.
constexpr size_t kGeneral = 6, kFloating = 8;
struct Arguments {
  uintptr_t general[kGeneral] = {};
  double floating[kFloating] = {};
};

bool arguments_for(const char* format, bool wide_ok, Arguments& out) {
  static const char text[] = "ab";
  static const wchar_t wide[] = L"ab";
  static const wchar_t not_ascii[] = L"\xe9t\xe9";
  static intmax_t counted[4];  // where %n writes, whatever its length modifier
  int types[32];
  const size_t count = parse_printf_format(format, 32, types);
  if (count > 32) return false;
  size_t general = 0, floating = 0;
  for (size_t i = 0; i < count; ++i) {
    const int type = types[i];
    if (type & PA_FLAG_PTR) {
      if (general == kGeneral) return false;
      out.general[general++] = reinterpret_cast<uintptr_t>(&counted[i % 4]);
      continue;
    }
    switch (type & ~PA_FLAG_MASK) {
      case PA_INT:
      case PA_CHAR:
      case PA_WCHAR:
        if (general == kGeneral) return false;
        out.general[general] = static_cast<uintptr_t>(
            static_cast<intptr_t>((general % 3 == 0 ? -37 : 65) + static_cast<intptr_t>(general)));
        ++general;
        break;
      case PA_STRING:
        if (general == kGeneral) return false;
        out.general[general++] = reinterpret_cast<uintptr_t>(text);
        break;
      case PA_WSTRING:
        if (general == kGeneral) return false;
        out.general[general++] = reinterpret_cast<uintptr_t>(wide_ok ? wide : not_ascii);
        break;
      case PA_POINTER:
        if (general == kGeneral) return false;
        out.general[general++] = 0x1234;
        break;
      case PA_FLOAT:
      case PA_DOUBLE:
        if (type & PA_FLAG_LONG_DOUBLE) return false;  // passed in memory: not this call's shape
        if (floating == kFloating) return false;
        out.floating[floating] = 3.14159 * static_cast<double>(floating + 1);
        ++floating;
        break;
      default:
        return false;  // a host-registered type
    }
  }
  return true;
}

template <typename F>
std::string call(F function, const Setup& setup, const std::string& format, const Arguments& a) {
  const uintptr_t* g = a.general;
  const double* d = a.floating;
  return function(&setup, format.c_str(), g[0], g[1], g[2], g[3], g[4], g[5], d[0], d[1], d[2],
                  d[3], d[4], d[5], d[6], d[7]);
}

// A format that takes no argument, expanded by the C library.
std::string expand_alone(const char* format, ...) {
  va_list none;
  va_start(none, format);
  TextBuffer text, out;
  text.append(format, strlen(format));
  quenz::expand_decorated(text, none, 0, false, out);
  va_end(none);
  return text_of(out);
}

// Whether `cut` is the beginning of `whole`, ended as a cut message ends its last line.
bool is_cut_prefix(const std::string& cut, const std::string& whole, bool colored) {
  if (cut.empty() || cut.size() > 2048) return false;
  std::string kept = cut;
  if (kept.back() == '\n') {
    kept.pop_back();
    const std::string reset = "\033[0m";
    if (colored && kept.size() >= reset.size() &&
        kept.compare(kept.size() - reset.size(), reset.size(), reset) == 0 &&
        whole.compare(0, cut.size(), cut) != 0) {
      kept.resize(kept.size() - reset.size());
    }
  } else if (kept.back() != '\r') {
    return false;
  }
  return whole.compare(0, kept.size(), kept) == 0;
}

// Digits in a row: widths and precisions beyond four digits would only make huge texts.
bool has_long_numbers(const std::string& format) {
  size_t run = 0;
  for (const char c : format) {
    run = c >= '0' && c <= '9' ? run + 1 : 0;
    if (run > 4) return true;
  }
  return false;
}

// Formats whose arguments C leaves undefined are made but not compared with the C library's
// expansion: no caller's format can rely on them.
//
// Whether a format numbers some of its arguments ("%1$s") and not others ("%d", a bare '*'), or
// uses one number twice ("%1$s %1$d", which may read it as two types): C leaves that undefined, and
// the C library reads such an argument list its own way (found by the fuzzer: "%1$s %2dd" read an
// int as a string). No caller's format can rely on it.
bool mixes_numbered_arguments(const std::string& format) {
  bool numbered = false, unnumbered = false, twice = false;
  std::string seen;                          // the numbers used so far, each followed by '$'
  const auto numbered_at = [&](size_t at) {  // digits and a '$' at `at`
    size_t end = at;
    while (end < format.size() && format[end] >= '0' && format[end] <= '9') ++end;
    if (end == at || end == format.size() || format[end] != '$') return false;
    size_t first = at;  // "01$" is "1$"
    while (first + 1 < end && format[first] == '0') ++first;
    const std::string number = format.substr(first, end - first + 1);
    twice = twice || seen.find("$" + number) != std::string::npos || seen.rfind(number, 0) == 0;
    seen += number;
    return true;
  };
  for (size_t at = 0; at < format.size(); ++at) {
    if (format[at] != '%') continue;
    if (at + 1 < format.size() && format[at + 1] == '%') {
      ++at;
      continue;
    }
    (numbered_at(at + 1) ? numbered : unnumbered) = true;
    for (size_t next = at + 1;
         next < format.size() && strchr("-+ #0'123456789*$.IhlLqjzZt", format[next]) != nullptr;
         ++next) {
      if (format[next] == '*') (numbered_at(next + 1) ? numbered : unnumbered) = true;
    }
  }
  return (numbered && unnumbered) || twice;
}

// Whether a conversion ends in a letter that names none ("%qq", "%y"): undefined in C too; the
// C library prints it and then re-reads the whole argument list its own way (found by the
// fuzzer: it read an int as a string). A conversion cut by the end of the format is an error
// the C library reports, and stays in.
bool has_unknown_conversion(const std::string& format) {
  for (size_t at = 0; at < format.size(); ++at) {
    if (format[at] != '%') continue;
    size_t next = at + 1;
    while (next < format.size() && strchr("-+ #0'123456789*$.IhlLqjzZt", format[next]) != nullptr) {
      ++next;
    }
    if (next == format.size()) return false;
    if (strchr("diouxXeEfFgGaAcspnmCS%", format[next]) == nullptr) return true;
    at = next;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int32_t level = take<int32_t>(data, size) % 8;
  const int32_t line = take<int32_t>(data, size);
  const uint8_t ranks = take<uint8_t>(data, size);
  const uint8_t flags = take<uint8_t>(data, size);
  const bool color = (flags & 1) != 0;
  const bool wide_ok = (flags & 2) == 0;
  quenz::s_quenz_global_size = ranks >> 4;
  quenz::s_quenz_global_rank = (ranks & 15) * ((ranks & 8) ? -100 : 1000);
  quenz::s_quenz_start = quenz::now_ms();

  const std::string rest(reinterpret_cast<const char*>(data), size);
  const size_t first = rest.find('\0');
  const size_t second = first == std::string::npos ? first : rest.find('\0', first + 1);
  const std::string tag = rest.substr(0, first);
  const std::string path =
      first == std::string::npos ? "" : rest.substr(first + 1, second - first - 1);
  std::string format = second == std::string::npos ? "" : rest.substr(second + 1);
  format = format.substr(0, format.find('\0'));  // a format is a C string

  HeaderLayout layout;
  quenz::quenz_format(level, {tag.data(), tag.size()}, {path.data(), path.size()}, line, layout);
  char colored_header[quenz::kHeaderRoom], plain_header[quenz::kHeaderRoom];
  const std::string colored_h(colored_header,
                              quenz::render_header(layout, true, true, colored_header));
  const std::string plain_h(plain_header, quenz::render_header(layout, false, true, plain_header));
  check(plain_h == strip(colored_h), "plain header is the coloured one stripped");

  // The decorated format: the obvious construction, and what the walk copies.
  const char* open = quenz::line_color(level);
  std::string expected_colored, expected_plain;
  for (size_t at = 0; at < format.size();) {
    size_t end = format.find('\n', at);
    if (end == std::string::npos) end = format.size();
    const std::string text = format.substr(at, end - at);
    expected_colored += colored_h + (open ? open : "") + text + (open ? "\033[0m" : "");
    expected_plain += plain_h + plain_line_of(text);
    if (text.empty() || text.back() != '\r') {
      expected_colored += '\n';
      expected_plain += '\n';
    }
    at = end + 1;
  }
  TextBuffer colored_format, plain_format;
  quenz::build_decorated_format(layout, level, format.c_str(), true, colored_format);
  quenz::build_decorated_format(layout, level, format.c_str(), false, plain_format);
  check(text_of(colored_format) == expected_colored, "coloured format as constructed");
  check(text_of(plain_format) == expected_plain,
        "plain format is the coloured one stripped, and makes no conversion");
  if (format.find('%') == std::string::npos) {
    check(expected_plain == strip(expected_colored), "plain format is the coloured one stripped");
  }

  // The message: the walk against the C library, in both forms, on the heap and in fixed
  // storage.
  Arguments arguments;
  if (!has_long_numbers(format) && !mixes_numbered_arguments(format) &&
      !has_unknown_conversion(format) && arguments_for(format.c_str(), wide_ok, arguments)) {
    for (const bool colored : {true, false}) {
      const Setup heap{&layout, level, colored, false};
      const std::string made = call(via_walk, heap, format, arguments);
      check(made == call(via_library, heap, format, arguments), "the walk gives the C library's");
      const Setup fixed{&layout, level, colored, true};
      const std::string small = call(via_walk, fixed, format, arguments);
      if (small != made) {
        check(is_cut_prefix(small, made, colored), "fixed storage cuts the message, nothing else");
      }
      // (With a '%' in the format, the C library's route may need more room for the format
      // than for the message, and cut sooner.)
      if (made.size() + TextBuffer::kEndRoom <= 2048 && format.find('%') == std::string::npos) {
        check(small == made, "fixed storage gives the same message when it fits");
      }
    }
  }

  // '%' in the tag and the name prints once; the header consumes no argument.
  char plain_text[quenz::kHeaderRoom];
  const std::string plain_shown(plain_text, quenz::render_header(layout, false, false, plain_text));
  check(expand_alone(plain_h.c_str()) == plain_shown, "the header as a format prints itself");

  // Ordinary fields leave room for the name: the budgeted part is exactly 40 columns.
  const bool ordinary = tag.find('\033') == std::string::npos &&
                        path.find('\033') == std::string::npos && layout.elapsed.length == 6;
  const int64_t needed =
      (line != 0 ? static_cast<int64_t>(layout.line.length) + 3 : 0) +
      (layout.show_rank ? static_cast<int64_t>(layout.rank.length + layout.size.length) + 3 : 0) +
      (tag.empty() ? 1 : static_cast<int64_t>(layout.tag.size) + 3 + (layout.tag_cut ? 3 : 0));
  if (ordinary && needed <= quenz::kHeaderBudget - 3) {
    const size_t level_columns = layout.level_text ? 7 : 2;
    check(plain_shown.size() == static_cast<size_t>(quenz::kHeaderBudget) + level_columns + 8,
          "header of 40 budgeted columns");
  }
  return 0;
}
