/* Every public function called from C99, compiled with -pedantic -Werror. */
#define _POSIX_C_SOURCE 200809L /* fork, waitpid */
#include <quenz/quenz.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

/* Counted, not fatal: a failed check lets the later ones run, and main turns the count into its
   exit status. */
static int failures = 0;
/* The do-while makes the macro one statement, so it can stand in an if without braces and take its
   semicolon. */
#define CHECK(condition)                                              \
  do {                                                                \
    if (!(condition)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

static void vlog_wrapper(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  quenz_vlog(QUENZ_INFO, "c", __FILE__, __LINE__, fmt, args);
  va_end(args);
}

static void vthrow_wrapper(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  quenz_vthrow("c", __FILE__, __LINE__, fmt, args);
}

/* Whether quenz_throw (or, with `through_list`, quenz_vthrow) ends a child with SIGABRT. */
static int dies_by_abort(int through_list) {
  /* The abort has to happen in a forked child, since it would end the test itself. */
  int status = 0;
  const pid_t child = fork();
  if (child == 0) {
    if (through_list) vthrow_wrapper("fatal from C through a list: %d", 1);
    quenz_throw("c", __FILE__, __LINE__, "fatal from C: %d", 2);
  }
  waitpid(child, &status, 0);
  /* WTERMSIG means something only once WIFSIGNALED holds; a child that exits, with whatever code,
     gives 0. */
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
}

int main(void) {
  quenz_level_t level = quenz_get_level();
  /* Must come before the first quenz_set_level: it checks the level the process starts with. */
  CHECK(level == QUENZ_WARN);
  quenz_set_level(QUENZ_TRACE);
  CHECK(quenz_get_level() == QUENZ_TRACE);
  CHECK(quenz_get_level_str("DEBUG") == QUENZ_DEBUG);
  quenz_set_level_str("INFO");
  /* WARN counts as more verbose than INFO here, so level INFO leaves it off. */
  CHECK(quenz_is_active(QUENZ_INFO) == 1 && quenz_is_active(QUENZ_WARN) == 0);
  quenz_set_color_str("OFF");
  CHECK(quenz_is_color() == 0);
  quenz_set_color(1);
  CHECK(strcmp(quenz_color(QUENZ_ERROR), "\033[1;31m") == 0);
  quenz_set_file(NULL);
  CHECK(quenz_get_file() == NULL);
  CHECK(quenz_dist_global_rank() == 0 && quenz_dist_global_size() == 1);
  CHECK(quenz_dist_local_rank() == 0 && quenz_dist_local_size() == 1);
  quenz_log(QUENZ_INFO, "c", __FILE__, __LINE__, "from C: %d", 42);
  vlog_wrapper("from C through a list: %s", "ok");
  /* 23 is the text's length in bytes, and its lone % is no conversion. Below, 11 and 10 likewise
     measure the message and the JSON. */
  quenz_log_text(QUENZ_WARN, "c", __FILE__, __LINE__, "text as it stands: 100%", 23);
  quenz_log_fields(QUENZ_WARN, "c", __FILE__, __LINE__, "with fields", 11, "{\"step\":3}", 10);
  CHECK(dies_by_abort(0) && dies_by_abort(1));
  quenz_flush();
  CHECK(QUENZ_VERSION_MAJOR == EXPECTED_MAJOR && QUENZ_VERSION_MINOR == EXPECTED_MINOR &&
        QUENZ_VERSION_PATCH == EXPECTED_PATCH);
  /* Version 1.2.3 would give 10203. */
  CHECK(QUENZ_VERSION == EXPECTED_MAJOR * 10000 + EXPECTED_MINOR * 100 + EXPECTED_PATCH);
  QUENZ_LOG_INFO("c", "macro from C with %s", "arguments");
  /* Pedantic C99 wants an argument for a macro's "...", so the call with a bare message is
     compiled too. */
  QUENZ_LOG_WARN("c", "macro from C without arguments");
  return failures == 0 ? 0 : 1;
}
