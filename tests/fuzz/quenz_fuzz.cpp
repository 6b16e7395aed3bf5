// A libFuzzer harness for the header, the line splitting and the colour scan. The input picks a
// level, a line, a rank and size, the colour flag, and holds a tag, a path and a format
// separated by NUL bytes; every '%' of the format is doubled so that it expands with no
// arguments. The library's source unit is compiled into the harness.
//
// Invariants checked for every input:
//  - the assembled messages equal the obvious construction: for each line of the format the
//    header, the line colour around the line and a line feed (none after a carriage return);
//  - the plain forms equal the coloured forms less every match of the colour pattern, as a
//    regular-expression replace computes it;
//  - once expanded, every '%' of the tag and the name prints once and nothing else is consumed;
//  - a message made by a fast path gives the bytes of its decorated format expanded;
//  - with ordinary fields the header's budgeted part is exactly 40 columns.
#include <algorithm>
#include <regex>
#include <string>

#include "../../src/quenz/quenz.cpp"

namespace {

std::string strip(const std::string& text) {
  static const std::regex pattern("\033[[0-9;]+m");
  return std::regex_replace(text, pattern, "");
}

// Expands a format that holds no conversion but "%%".
std::string expand(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int length = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out(static_cast<size_t>(length > 0 ? length : 0) + 1, '\0');
  vsnprintf(&out[0], out.size(), format, args);
  va_end(args);
  out.resize(static_cast<size_t>(length > 0 ? length : 0));
  return out;
}

// The fast path's expansion of a format without conversions.
void expand_line(TextBuffer* out, const char* format, size_t length, ...) {
  va_list args;
  va_start(args, length);
  append_plain(format, length, &args, *out);
  va_end(args);
}

// The line-by-line fast path for a format without conversions.
void plain_lines(TextBuffer* out, const HeaderLayout& layout, const char* open, const char* format,
                 int colored, ...) {
  va_list args;
  va_start(args, colored);
  make_plain_lines(layout, open, format, args, colored != 0, *out);
  va_end(args);
}

std::string text_of(const TextBuffer& text) { return std::string(text.data(), text.size()); }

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int32_t level = take<int32_t>(data, size) % 8;
  const int32_t line = take<int32_t>(data, size);
  const uint8_t ranks = take<uint8_t>(data, size);
  const bool color = take<uint8_t>(data, size) & 1;
  s_quenz_global_size = ranks >> 4;
  s_quenz_global_rank = (ranks & 15) * ((ranks & 8) ? -100 : 1000);
  s_quenz_start = now_ms();

  const std::string rest(reinterpret_cast<const char*>(data), size);
  const size_t first = rest.find('\0');
  const size_t second = first == std::string::npos ? first : rest.find('\0', first + 1);
  const std::string tag = rest.substr(0, first);
  const std::string path =
      first == std::string::npos ? "" : rest.substr(first + 1, second - first - 1);
  std::string raw = second == std::string::npos ? "" : rest.substr(second + 1);
  raw = raw.substr(0, raw.find('\0'));  // a format is a C string
  std::string format;
  for (char c : raw) format += c == '%' ? std::string("%%") : std::string(1, c);

  HeaderLayout layout;
  quenz_format(level, {tag.data(), tag.size()}, {path.data(), path.size()}, line, layout);
  char colored_header[kHeaderRoom], plain_header[kHeaderRoom];
  const std::string colored_h(colored_header, render_header<true>(layout, colored_header, true));
  const std::string plain_h(plain_header, render_header<false>(layout, plain_header, true));
  check(plain_h == strip(colored_h), "plain header is the coloured one stripped");

  // The obvious construction of both messages.
  const char* open = line_color(level);
  std::string expected_colored;
  for (size_t at = 0; at < format.size();) {
    size_t end = format.find('\n', at);
    if (end == std::string::npos) end = format.size();
    const std::string text = format.substr(at, end - at);
    expected_colored += colored_h + (open ? open : "") + text + (open ? "\033[0m" : "");
    if (text.empty() || text.back() != '\r') expected_colored += '\n';
    at = end + 1;
  }
  TextBuffer colored_text, plain_text;
  assemble<true>(format.c_str(), open, layout, colored_text);
  assemble<false>(format.c_str(), open, layout, plain_text);
  check(text_of(colored_text) == expected_colored, "coloured message as constructed");
  check(text_of(plain_text) == strip(expected_colored), "plain message is the coloured stripped");

  // The fast paths: one line expanded alone with the header copied around it, and any
  // format of plain conversions made line by line.
  const FormatShape shape = shape_of(format.c_str());
  if (shape.single_line) {
    TextBuffer line, fast;
    expand_line(&line, format.c_str(), shape.length);
    make_single_line(layout, open, line, true, fast);
    check(text_of(fast) == expand(colored_text.c_str()), "coloured one line as expanded");
    make_single_line(layout, open, line, false, fast);
    check(text_of(fast) == expand(plain_text.c_str()), "plain one line as expanded");
  }
  if (shape.simple && shape.plain_conversions) {
    TextBuffer fast;
    plain_lines(&fast, layout, open, format.c_str(), true);
    check(text_of(fast) == expand(colored_text.c_str()), "coloured lines as expanded");
    plain_lines(&fast, layout, open, format.c_str(), false);
    check(text_of(fast) == expand(plain_text.c_str()), "plain lines as expanded");
  }

  // '%' in the tag and the name prints once; the header consumes no argument.
  const std::string shown_tag(layout.plain_tag.data, layout.plain_tag.size);
  const std::string shown_name(layout.plain_name.data, layout.plain_name.size);
  const std::string expanded = expand(plain_h.c_str());
  const auto percents = [](const std::string& s) { return std::count(s.begin(), s.end(), '%'); };
  check(percents(expanded) == percents(shown_tag) + percents(shown_name), "'%' printed once");

  // Ordinary fields leave room for the name: the budgeted part is exactly 40 columns.
  const bool ordinary = tag.find('\033') == std::string::npos &&
                        path.find('\033') == std::string::npos && layout.elapsed.length == 6;
  const Columns needed =
      (line != 0 ? static_cast<Columns>(layout.line.length) + 3 : 0) +
      (layout.show_rank ? static_cast<Columns>(layout.rank.length + layout.size.length) + 3 : 0) +
      (tag.empty() ? 1 : static_cast<Columns>(layout.tag.size) + 3 + (layout.tag_cut ? 3 : 0));
  if (ordinary && needed <= kHeaderBudget - 3) {
    const size_t level_columns = layout.level_text ? 7 : 2;
    check(expanded.size() == static_cast<size_t>(kHeaderBudget) + level_columns + 8,
          "header of 40 budgeted columns");
  }
  return 0;
}
