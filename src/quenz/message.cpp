// Message building: the one line walk, which makes every form of a message at once, and the
// route through the C library where the walk cannot take a format.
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

#include "quenz/internal.h"

namespace quenz {

namespace {

// ==== The line walk ===========================================================================

// One form of a message being written: coloured (a terminal), plain (the log file) or bare
// (the JSON file's message: no header, no colour, the lines joined by line feeds).
struct Form {
  TextBuffer* text;
  FormKind kind;
  size_t header_at;     // where its first header starts in the text
  size_t header_size;   // 0 until the first line is begun
  size_t line_text_at;  // where the current line's text starts
  bool line_open;
  bool begun;  // a line has been begun

  // Left unset: a message sets only the forms it makes, with the constructor below.
  Form() = default;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  Form(TextBuffer* buffer, FormKind form_kind)
      : text(buffer),
        kind(form_kind),
        header_at(0),
        header_size(0),
        line_text_at(0),
        line_open(false),
        begun(false) {}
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

// A %d or %i of an int, the commonest conversion, written in the walk itself where there is
// room for any int; false (nothing read) for any other, which write_by_hand takes.
[[gnu::always_inline]] inline bool write_int_here(const Conversion& conversion, va_list* args,
                                                  TextBuffer& out) {
  constexpr size_t kLongestInt = 11;  // "-2147483648"
  if ((conversion.letter != 'd' && conversion.letter != 'i') || conversion.arg != Arg::kInt ||
      out.spare() < kLongestInt) {
    return false;
  }
  char* const to = out.extend(kLongestInt);
  const char* const end = write_decimal(to, static_cast<int64_t>(va_arg(*args, int)));
  out.trim(kLongestInt - static_cast<size_t>(end - to));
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

// Copies the '%' at `at` and what may continue its conversion, with the '%' that ends one such
// as "%5.%". A colour sequence right after it is the invalid letter that ends the conversion as
// the C library reads it, which then prints the conversion as it stands. A colourless form
// leaves the sequence out, and must not join the conversion to what follows it ("%\033[0md"
// would become a "%d" that reads an argument the caller never passed, "%n" one that writes
// through it): there the '%' is doubled, so that it prints as itself, as in the coloured form.
template <size_t kForms>
bool copy_conversion_start(const char*& at, Form* forms) {
  const char* end = read_conversion_prefix(at + 1, nullptr).letter;
  if (*end == '%') {
    ++end;  // "%-%" ends in its own '%', as the C library reads it: the next '%' starts anew
  } else if (*end == '\033') {
    if (const size_t sequence = color_sequence_at(end, nullptr)) {
      for (size_t i = 0; i < kForms; ++i) {
        TextBuffer& text = *forms[i].text;
        const bool kept =
            forms[i].colored()
                ? text.append(at, static_cast<size_t>(end - at)) && text.append(end, sequence)
                : text.append("%%", 2) && text.append(at + 1, static_cast<size_t>(end - at - 1));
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
              conversion.route != Conversion::Route::kHand
                  ? write_by_library(conversion, at, args, caller_errno, first)
              : write_int_here(conversion, args, first) || write_by_hand(conversion, args, first)
                  ? Written::kWhole
                  : Written::kNoRoom;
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

// Where the C library's reading of the conversion at `percent` ends: just past its letter; null
// when the text ends first.
const char* library_conversion_end(const char* percent, const char* end) {
  const char* const at = read_conversion_prefix(percent + 1, end).letter;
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

bool build_decorated_format(const HeaderLayout& layout, int32_t level, const char* fmt,
                            bool colored, TextBuffer& out) {
  return build_decorated_format(layout, level, fmt, colored ? FormKind::kColored : FormKind::kPlain,
                                out);
}

bool expand_decorated(TextBuffer& format, va_list args, int caller_errno, bool colored,
                      TextBuffer& out) {
  return expand_decorated(format, args, caller_errno,
                          colored ? FormKind::kColored : FormKind::kPlain, out);
}

}  // namespace quenz
