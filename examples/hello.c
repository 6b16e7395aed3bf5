/* A C host: the macros fill in the call site; the threshold, colour and log file come from the
 * environment (QUENZ_LOG, QUENZ_COLOR, QUENZ_FILE) or from the setters. */
#include <quenz/quenz.h>

int main(void) {
  int step;
  QUENZ_LOG_INFO("app", "starting, version %d.%d", QUENZ_VERSION_MAJOR, QUENZ_VERSION_MINOR);
  for (step = 1; step <= 3; ++step) QUENZ_LOG_DEBUG("loop", "step %d", step); /* not shown */
  quenz_set_level(QUENZ_DEBUG);
  QUENZ_LOG_DEBUG("loop", "now shown: step %d", step);
  QUENZ_LOG_WARN("disk", "%d%% full\nclean up soon", 91);
  QUENZ_LOG_ERROR("net", "peer %s unreachable", "10.0.0.7");
  return 0;
}
