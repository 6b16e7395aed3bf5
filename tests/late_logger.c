/* A library that logs from its own unload hook, after quenz has shut down: it does not link
 * quenz, so the loader finalizes it after quenz, and it finds quenz_log at run time. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <quenz/quenz.h>

typedef void (*log_function)(quenz_level_t, const char*, const char*, int, const char*, ...);

__attribute__((destructor)) static void log_late(void) {
  log_function log = (log_function)dlsym(RTLD_DEFAULT, "quenz_log");
  if (log != 0) log(QUENZ_WARN, "late", "late_logger.c", 0, "after the shut-down");
}
