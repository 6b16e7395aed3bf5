// Threads: every message arrives whole on each sink, while other threads change the settings
// and replace the log file.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"

namespace {

using quenz_test::read_file;
using quenz_test::StdoutCapture;
using quenz_test::temp_path;

constexpr int kThreads = 8;
constexpr int kMessages = 2000;

// Each message is two lines, "@t<thread> m<message> first" and "... second"; returns the ids of
// the messages found whole, and fails on a torn line or a message split apart.
std::multiset<std::string> whole_messages(const std::string& text) {
  std::multiset<std::string> ids;
  std::istringstream lines(text);
  std::string line, pending;
  while (std::getline(lines, line)) {
    const size_t at = line.find(" @");
    EXPECT_NE(at, std::string::npos) << "torn line: " << line;
    if (at == std::string::npos) continue;
    const std::string body = line.substr(at + 2);
    const std::string id = body.substr(0, body.find(' ', body.find(' ') + 1));
    if (body == id + " first") {
      EXPECT_EQ(pending, "") << "message split apart before " << line;
      pending = id;
    } else {
      EXPECT_EQ(body, pending + " second") << line;
      ids.insert(pending);
      pending.clear();
    }
  }
  EXPECT_EQ(pending, "");
  return ids;
}

void log_messages(int thread) {
  for (int m = 0; m < kMessages; ++m) {
    quenz_log(QUENZ_WARN, "thr", "threads.c", 1, "@t%d m%d first\n@t%d m%d second", thread, m,
              thread, m);
  }
}

// Runs kThreads loggers to the end while another thread calls meddle(0), meddle(1), ...
void log_from_threads_while(const std::function<void(int)>& meddle) {
  std::atomic<bool> done{false};
  std::thread meddler([&] {
    for (int i = 0; !done.load(); ++i) meddle(i);
  });
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) loggers.emplace_back(log_messages, t);
  for (auto& logger : loggers) logger.join();
  done = true;
  meddler.join();
}

TEST(Threads, MessagesStayWholeWhileTheLogFileIsReplaced) {
  quenz_test::reset_settings();
  quenz_set_color(0);
  const std::string a = temp_path("a.log"), b = temp_path("b.log");
  quenz_set_file(a.c_str());
  StdoutCapture capture;
  log_from_threads_while([&](int i) { quenz_set_file(i % 2 ? a.c_str() : b.c_str()); });
  quenz_set_file(nullptr);
  const std::multiset<std::string> on_stdout = whole_messages(capture.finish());
  quenz_test::reset_settings();

  EXPECT_EQ(on_stdout.size(), static_cast<size_t>(kThreads * kMessages));
  EXPECT_EQ(std::set<std::string>(on_stdout.begin(), on_stdout.end()).size(), on_stdout.size());
  std::multiset<std::string> in_files = whole_messages(read_file(a));
  const std::multiset<std::string> in_b = whole_messages(read_file(b));
  in_files.insert(in_b.begin(), in_b.end());
  // The new file is open before the old one is closed: every message lands in exactly one.
  EXPECT_EQ(in_files, on_stdout);
}

TEST(Threads, SettingsMayChangeWhileOthersLog) {
  for (const bool with_file : {false, true}) {
    quenz_test::reset_settings();
    const std::string path = temp_path("flip.log");
    if (with_file) quenz_set_file(path.c_str());
    StdoutCapture capture;
    log_from_threads_while([](int i) {
      quenz_set_color(i % 2);
      quenz_set_level(i % 3 ? QUENZ_WARN : QUENZ_TRACE);
    });
    quenz_set_file(nullptr);
    const std::string out = quenz_test::visible(capture.finish());
    quenz_test::reset_settings();
    EXPECT_EQ(whole_messages(out).size(), static_cast<size_t>(kThreads * kMessages));
    if (with_file) {
      EXPECT_EQ(whole_messages(read_file(path)).size(), static_cast<size_t>(kThreads * kMessages));
    }
  }
}

}  // namespace
