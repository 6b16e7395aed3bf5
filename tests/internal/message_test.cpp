// The message stage: the route the parser gives each conversion, and the message the walk makes
// held to the definition — the decorated format expanded by the C library — byte for byte, in
// both forms, on the heap and in the re-entrant path's fixed storage.
#include <gtest/gtest.h>
#include <limits.h>
#include <locale.h>
#include <stdarg.h>
#include <sys/types.h>
#include <wchar.h>

#include <algorithm>
#include <string>

#include "quenz/internal.h"

namespace {

// The forms these tests make, named by whether they are coloured.
quenz::FormKind form_kind(bool colored) {
  return colored ? quenz::FormKind::kColored : quenz::FormKind::kPlain;
}
// One form of a message, coloured or plain.
quenz::MessageForms one_form(bool colored, quenz::TextBuffer* out) {
  return colored ? quenz::MessageForms{out, nullptr, nullptr}
                 : quenz::MessageForms{nullptr, out, nullptr};
}

using quenz::Conversion;
using quenz::HeaderLayout;
using quenz::TextBuffer;
using Route = Conversion::Route;

// The whole message, with the runs it refers to.
std::string text_of(const TextBuffer& text) {
  std::string whole;
  text.for_each_piece([&whole](const char* bytes, size_t size) { whole.append(bytes, size); });
  return whole;
}

struct Form {
  int level;
  bool colored;
  bool fixed;  // the re-entrant path's 2 KiB of fixed storage
};

HeaderLayout layout_for(int level) {
  HeaderLayout layout;
  static const char tag[] = "t%g", path[] = "dir/50%.c";  // '%' in the header too
  quenz::quenz_format(level, {tag, strlen(tag)}, {path, strlen(path)}, 7, layout);
  quenz::format_elapsed(layout.elapsed, 1234, 0);  // both sides the same time, however slow
  return layout;
}

// The message as the library makes it.
std::string walked(const Form& form, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const HeaderLayout layout = layout_for(form.level);
  std::string text;
  if (form.fixed) {
    char storage[2048];
    TextBuffer out(storage, sizeof storage);
    quenz::build_message(layout, form.level, format, args, 0, one_form(form.colored, &out),
                         nullptr);
    text = text_of(out);
  } else {
    TextBuffer out, scratch;
    quenz::build_message(layout, form.level, format, args, 0, one_form(form.colored, &out),
                         &scratch);
    text = text_of(out);
  }
  va_end(args);
  return text;
}

// The definition: the decorated format, expanded by the C library.
std::string defined(const Form& form, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const HeaderLayout layout = layout_for(form.level);
  TextBuffer decorated, out;
  quenz::build_decorated_format(layout, form.level, format, form_kind(form.colored), decorated);
  quenz::expand_decorated(decorated, args, 0, form_kind(form.colored), out);
  va_end(args);
  return text_of(out);
}

// Every form of every level, on the heap and in fixed storage.
#define EXPECT_AS_DEFINED(format, ...)                                                         \
  for (int level_ : {0, 1, 2, 3, 4, 5}) {                                                      \
    for (bool colored_ : {true, false}) {                                                      \
      for (bool fixed_ : {false, true}) {                                                      \
        const Form form_{level_, colored_, fixed_};                                            \
        EXPECT_EQ(walked(form_, format, ##__VA_ARGS__), defined(form_, format, ##__VA_ARGS__)) \
            << testing::PrintToString(format) << " level " << level_                           \
            << (colored_ ? " coloured" : " plain") << (fixed_ ? " fixed" : "");                \
      }                                                                                        \
    }                                                                                          \
  }

TEST(Conversions, EachTakesTheRouteItsReadingGives) {
  const struct {
    const char* conversion;
    Route route;
    size_t length;  // of the conversion, where it is one the walk takes
  } cases[] = {
      {"%%", Route::kPercent, 2},
      {"%d", Route::kHand, 2},
      {"%i", Route::kHand, 2},
      {"%u", Route::kHand, 2},
      {"%x", Route::kHand, 2},
      {"%c", Route::kHand, 2},
      {"%s", Route::kHand, 2},
      {"%ld", Route::kHand, 3},
      {"%lld", Route::kHand, 4},
      {"%zu", Route::kHand, 3},
      {"%zd", Route::kHand, 3},
      {"%llx", Route::kHand, 4},
      {"%5d", Route::kLibrary, 3},
      {"%-s", Route::kLibrary, 3},
      {"%.3s", Route::kLibrary, 4},
      {"%X", Route::kLibrary, 2},
      {"%o", Route::kLibrary, 2},
      {"%hhd", Route::kLibrary, 4},
      {"%hd", Route::kLibrary, 3},
      {"%jd", Route::kLibrary, 3},
      {"%td", Route::kLibrary, 3},
      {"%f", Route::kLibrary, 2},
      {"%lf", Route::kLibrary, 3},
      {"%Lf", Route::kLibrary, 3},
      {"%e", Route::kLibrary, 2},
      {"%a", Route::kLibrary, 2},
      {"%p", Route::kLibrary, 2},
      {"%m", Route::kLibrary, 2},
      {"%lc", Route::kLibrary, 3},
      {"%ls", Route::kLibrary, 3},
      {"%C", Route::kLibrary, 2},
      {"%S", Route::kLibrary, 2},
      {"%*d", Route::kLibrary, 3},
      {"%.*s", Route::kLibrary, 4},
      {"%'d", Route::kLibrary, 3},
      // Left to the whole format: what the C library reads otherwise, or counts from the start.
      {"%n", Route::kWhole, 0},
      {"%1$d", Route::kWhole, 0},
      {"%*1$d", Route::kWhole, 0},
      {"%qd", Route::kWhole, 0},
      {"%Zd", Route::kWhole, 0},
      {"%Id", Route::kWhole, 0},
      {"%Ld", Route::kWhole, 0},
      {"%hf", Route::kWhole, 0},
      {"%hs", Route::kWhole, 0},
      {"%y", Route::kWhole, 0},
      {"%", Route::kWhole, 0},
      {"%\n", Route::kWhole, 0},
      {"%\033[1m", Route::kWhole, 0},
      {"%5\n", Route::kWhole, 0},
      {"%l", Route::kWhole, 0},
      {"%b", Route::kWhole, 0},
  };
  for (const auto& c : cases) {
    const Conversion conversion = quenz::parse_conversion(c.conversion);
    EXPECT_EQ(conversion.route, c.route) << testing::PrintToString(c.conversion);
    if (c.route != Route::kWhole) {
      EXPECT_EQ(static_cast<size_t>(conversion.end - c.conversion), c.length) << c.conversion;
    }
  }
}

// The conversions written by hand, at the limits of their types.
TEST(Walk, ConversionsWrittenByHandGiveTheCLibrarysBytes) {
  EXPECT_AS_DEFINED("value %d", 42);
  EXPECT_AS_DEFINED("%d %i %d %i", INT_MIN, INT_MAX, 0, -7);
  EXPECT_AS_DEFINED("%u %x %u", 0u, UINT_MAX, UINT_MAX);
  EXPECT_AS_DEFINED("%ld %li %lu %lx", LONG_MIN, LONG_MAX, ULONG_MAX, ULONG_MAX);
  EXPECT_AS_DEFINED("%lld|%lli|%llu|%llx", LLONG_MIN, -1LL, ULLONG_MAX, 0xdeadbeefULL);
  EXPECT_AS_DEFINED("%zu %zd %zx %zi", SIZE_MAX, static_cast<ssize_t>(-5), static_cast<size_t>(255),
                    static_cast<ssize_t>(SSIZE_MAX));
  EXPECT_AS_DEFINED("%s and %s", "text", static_cast<const char*>(nullptr));
  EXPECT_AS_DEFINED("%c%c%c", 'a', 0x1ff, '%');
  EXPECT_AS_DEFINED("100%% of %d%%", 3);
  EXPECT_AS_DEFINED("no conversion at all");
  EXPECT_AS_DEFINED("%s", std::string(1500, 'x').c_str());
  // Either side of every change in the number of digits.
  for (unsigned long long power = 1;; power *= 10) {
    EXPECT_AS_DEFINED("%llu %llu %lld %lld", power - 1, power, -static_cast<long long>(power - 1),
                      power > LLONG_MAX ? LLONG_MIN : -static_cast<long long>(power));
    if (power > ULLONG_MAX / 10) break;
  }
}

// Any other conversion, expanded alone by the C library, and formats of many lines.
TEST(Walk, OtherConversionsAndLinesGiveTheCLibrarysBytes) {
  // Each takes, of the integers and strings, an int, a string, an int and a string at most, in
  // that order; of the floating values, two at most.
  const char* const mixed[] = {
      "%5d|%-8s|%.2f", "%+d %#s %05d %#X",         "a %d\nb %s\nc %f",
      "%d\n\n%s\n",    "x\r\n%d\ry %s %e",         "\n",
      "%%\n%x %s %g",  "%3c|%-3s|%4d|%.1s|%10.4f", "%hhd %s %hd %s",
      "%'d %s %a",     "%d %s %f trailing\r",      "%o %s %*s|%f",
  };
  for (const char* format : mixed) {
    EXPECT_AS_DEFINED(format, 300, "ab", 3.14159, 5, "xyz", 2.5);
  }
  EXPECT_AS_DEFINED("%jd %td %zd %p %Lf", static_cast<intmax_t>(-9), static_cast<ptrdiff_t>(4),
                    static_cast<ssize_t>(-3), reinterpret_cast<void*>(0x1234), 1.25L);
  EXPECT_AS_DEFINED("%lc%ls|%C%S|%5ls", static_cast<wint_t>('w'), L"ide", static_cast<wint_t>('W'),
                    L"IDE", L"ab");
  EXPECT_AS_DEFINED("%m and %d", 1);
}

// Formats the walk leaves to the C library whole: positional arguments, and a '%' that starts
// no conversion — before a line feed, at the end, before an ESC.
TEST(Walk, FormatsLeftToTheCLibraryWholeGiveItsBytes) {
  // Each takes an int, then a string, at most (the C library's reading: an invalid conversion
  // takes nothing, and "%5$d" takes the first four as ints).
  const char* const formats[] = {
      "100%\n",    "100%",       "a%\nb %d", "a%-5\nb %d",   "%y %d %s",   "x%\033[1md %d",
      "%2$s %1$d", "%1$d\n%2$s", "n=%d%\n",  "%\033[0mn %d", "a%\r\nb %d", "%5$d",
  };
  for (const char* format : formats) {
    EXPECT_AS_DEFINED(format, 12, "ab", 0, 0, 7);
  }
}

// With colour off, removing a colour code never joins a '%' to what follows it.
TEST(Walk, RemovingColourCodesMakesNoConversion) {
  const HeaderLayout layout = layout_for(2);
  TextBuffer format;
  quenz::build_decorated_format(layout, 2, "a%\033[0mn b%5\033[1;31md c%\033[1m%%", quenz::FormKind::kPlain, format);
  const std::string text = text_of(format);
  const std::string line = text.substr(text.find("a%"));
  EXPECT_EQ(line, "a%%n b%%5d c%%%%\n");
  quenz::build_decorated_format(layout, 2, "a\033[0m%d \033[1mb", quenz::FormKind::kPlain, format);
  EXPECT_EQ(text_of(format).substr(text_of(format).find("a%")), "a%d b\n");
  // "%-%" is a conversion that ends in its '%', so the '%' after it starts the next one: the
  // code after that goes and that '%' is doubled (found by the fuzzer: "%  s" took an argument
  // never passed).
  quenz::build_decorated_format(layout, 2, "a%  -%%%%\033[0m  s", quenz::FormKind::kPlain, format);
  EXPECT_EQ(text_of(format).substr(text_of(format).find("a%")), "a%  -%%%%%  s\n");
}

// A conversion the C library cannot expand ends the message: what came before it, then the
// line ended — by either route, in either storage.
TEST(Walk, AFailedConversionEndsTheMessageThereByEitherRoute) {
  const wchar_t* no_multibyte_form = L"\xe9t\xe9";
  EXPECT_AS_DEFINED("x=%d %ls\n", 5, no_multibyte_form);
  EXPECT_AS_DEFINED("one\nx=%d %ls tail\nthree", 5, no_multibyte_form);
  EXPECT_AS_DEFINED("%1$d %2$ls", 5, no_multibyte_form);
  const Form plain{2, false, false};
  const std::string text = walked(plain, "one\nx=%d %ls tail\nthree", 5, no_multibyte_form);
  EXPECT_EQ(text.substr(text.size() - 5), "x=5 \n") << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

// The re-entrant path's room, whatever the length of the first line: a message that fits is
// whole, a longer one is cut and ends its line; by the walk and by the C library's route.
TEST(Walk, FixedStorageHoldsWhatFitsAndCutsTheRest) {
  for (const bool colored : {true, false}) {
    const Form fixed{1, colored, true};
    const Form heap{1, colored, false};
    const std::string fits(1700, 'f'), cut(3000, 'c');
    for (const char* format : {"%s", "%1$s", "%s\nsecond line"}) {
      EXPECT_EQ(walked(fixed, format, fits.c_str()), walked(heap, format, fits.c_str())) << format;
      const std::string text = walked(fixed, format, cut.c_str());
      EXPECT_LE(text.size(), 2048u) << format;
      EXPECT_GT(text.size(), 1700u) << format;
      EXPECT_EQ(text.back(), '\n') << format;
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << format;
      if (colored) {
        EXPECT_EQ(text.substr(text.size() - 5), "\033[0m\n");
      }
    }
    const std::string literal = std::string(3000, 'l') + " %d";
    const std::string text = walked(fixed, literal.c_str(), 1);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_LE(text.size(), 2048u);
  }
}

// A format cut in fixed storage ends before the first conversion the cut leaves unfinished,
// wherever the cut falls, also where a '%' ends the conversion before it ("%5.%" prints "%").
TEST(Walk, AFormatCutInFixedStorageEndsBetweenConversions) {
  const Form fixed{2, false, true}, heap{2, false, false};
  for (size_t pad = 1900; pad < 2048; ++pad) {
    const std::string format = std::string(pad, 'p') + "%5.%Ss%1$d%-3.%x%%d";
    const std::string whole = walked(heap, format.c_str(), 7);
    const std::string cut = walked(fixed, format.c_str(), 7);
    ASSERT_FALSE(cut.empty());
    EXPECT_EQ(cut.back(), '\n') << pad;
    EXPECT_EQ(whole.compare(0, cut.size() - 1, cut, 0, cut.size() - 1), 0)
        << pad << ": " << cut.substr(cut.size() - 20) << " | " << whole.substr(whole.size() - 30);
  }
}

// A cut that lands just after a line's closing colour code ends the line with its line feed
// alone, on the walk and on the C library's route (the fuzzer found a second reset).
TEST(Walk, ACutRightAfterALinesResetAddsNoSecondOne) {
  const Form fixed{QUENZ_WARN, true, true}, heap{QUENZ_WARN, true, false};
  for (const char* conversion : {"%s", "%1$s"}) {
    for (size_t pad = 1900; pad < 2048; ++pad) {
      const std::string format = std::string(pad, 'p') + conversion + "\nsecond line";
      const std::string cut = walked(fixed, format.c_str(), "");
      const std::string whole = walked(heap, format.c_str(), "");
      ASSERT_FALSE(cut.empty());
      EXPECT_EQ(cut.find("\033[0m\033[0m"), std::string::npos) << conversion << " " << pad;
      EXPECT_EQ(cut.back(), '\n');
      if (cut != whole) {  // what is kept is what the whole message has there
        const size_t kept = cut.size() - 1 -
                            (cut.compare(cut.size() - 5, 4, "\033[0m") == 0 &&
                                     whole.compare(0, cut.size(), cut) != 0
                                 ? 4
                                 : 0);
        EXPECT_EQ(whole.compare(0, kept, cut, 0, kept), 0) << conversion << " " << pad;
      }
    }
  }
}

// A format of a megabyte of text: the same bytes, found by the vectorised search.
TEST(Walk, LongLiteralFormatsGiveTheCLibrarysBytes) {
  std::string format(1 << 20, 'y');
  format[1000] = '\n';
  format[500000] = '\033';
  format += " %d end";
  const Form plain{3, false, false}, colored{3, true, false};
  EXPECT_EQ(walked(plain, format.c_str(), 9), defined(plain, format.c_str(), 9));
  EXPECT_EQ(walked(colored, format.c_str(), 9), defined(colored, format.c_str(), 9));
}

}  // namespace
