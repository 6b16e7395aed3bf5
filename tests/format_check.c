/* Compiled, not run: with BAD_CALL the compiler must reject the argument under -Werror=format,
 * which shows that the logging and fatal functions carry the printf-format attribute. */
#include <quenz/quenz.h>

void call(void);
void call(void) {
#if defined(BAD_LOG)
  quenz_log(QUENZ_WARN, "t", "f.c", 1, "%d", "not an int");
#elif defined(BAD_THROW)
  quenz_throw("t", "f.c", 1, "%s", 42);
#elif defined(BAD_MACRO)
  QUENZ_LOG_INFO("t", "%s", 3.5);
#else
  quenz_log(QUENZ_WARN, "t", "f.c", 1, "%d %s", 1, "ok");
  QUENZ_LOG_INFO("t", "%f", 3.5);
#endif
}
