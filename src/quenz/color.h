// What a colour sequence is: the one test that the message walk and colour stripping share,
// inline on purpose (the walk runs it at every ESC of a format).
#ifndef QUENZ_COLOR_H_
#define QUENZ_COLOR_H_

#include <stddef.h>

namespace quenz {

// Colour sequences are ESC, one or more of '[', digits and ';', then 'm'. Returns the length of
// the sequence that starts at `escape` (an ESC byte) and ends before `end`, or 0 for none. With
// `end` null the text is NUL-terminated (no sequence runs past the NUL or a line feed).
inline size_t color_sequence_at(const char* escape, const char* end) {
  const char* run = escape + 1;
  while (run != end && (*run == '[' || *run == ';' || (*run >= '0' && *run <= '9'))) ++run;
  return run != escape + 1 && run != end && *run == 'm' ? static_cast<size_t>(run + 1 - escape) : 0;
}

}  // namespace quenz

#endif  // QUENZ_COLOR_H_
