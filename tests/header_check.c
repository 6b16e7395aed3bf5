/* The public header under every C and C++ standard, strictly, and under -fshort-enums: it
 * compiles without a warning, and quenz_level_t is a signed 32-bit int everywhere. */
#include <quenz/quenz.h>

typedef char level_is_four_bytes[sizeof(quenz_level_t) == 4 ? 1 : -1];
typedef char level_is_signed[(quenz_level_t)-1 < 0 ? 1 : -1];

int main(void) {
  int level = 2;
  level_is_four_bytes size_check;
  level_is_signed sign_check;
  (void)size_check;
  (void)sign_check;
  quenz_log((quenz_level_t)level, "h", "header_check.c", 12, "plain %d", level);
#if (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L) || defined(__cplusplus)
  QUENZ_LOG(level, "h", "a plain int level through the macro: %d", level);
  QUENZ_LOG_DEBUG("h", "inactive");
  QUENZ_LOG_EVERY_N(level, 10, "h", "every tenth %d", level);
  QUENZ_LOG_FIRST_N(QUENZ_WARN, 2, "h", "first two %d", level);
  QUENZ_LOG_EVERY_T(QUENZ_INFO, 0.5, "h", "twice a second at most %d", level);
#endif
  return 0;
}
