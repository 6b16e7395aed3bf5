// A C++ host: a log file beside the terminal, and a small wrapper that adds a prefix through
// quenz_vlog.
#include <quenz/quenz.h>
#include <stdarg.h>

#include <string>

namespace {

// Hosts that wrap the library keep the compiler's format checks with the same attribute.
QUENZ_ATTR_PRINTF(2, 3) void log_request(int id, const char* fmt, ...) {
  std::string prefixed = "request " + std::to_string(id) + ": " + fmt;
  va_list args;
  va_start(args, fmt);
  quenz_vlog(QUENZ_WARN, "http", __FILE__, __LINE__, prefixed.c_str(), args);
  va_end(args);
}

}  // namespace

int main() {
  static const char kLogFile[] = "hello-cpp.log";  // borrowed by the library: keep it alive
  quenz_set_file(kLogFile);
  QUENZ_LOG_INFO("app", "logging to %s as well", quenz_get_file());
  log_request(17, "took %d ms", 250);
  quenz_set_file(nullptr);  // closes the file, writing out what it buffered
  return 0;
}
