// Test helpers for tests that run in this process: the one fixture (settings at their values
// at load around each test), capturing what reaches file descriptor 1, and making the one field
// that moves (the elapsed time) comparable.
#ifndef QUENZ_TESTS_CAPTURE_H_
#define QUENZ_TESTS_CAPTURE_H_

#include <gtest/gtest.h>
#include <quenz/quenz.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace quenz_test {

// Restores the values at load (less the start-up's environment) around each test.
class Fresh : public testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    quenz_set_level(QUENZ_WARN);
    quenz_set_color(1);
    quenz_set_file(nullptr);
  }
};

// Everything left to read from `stream`.
inline std::string read_stream(FILE* stream) {
  std::string text;
  char chunk[4096];
  size_t count;
  while ((count = fread(chunk, 1, sizeof chunk, stream)) > 0) text.append(chunk, count);
  return text;
}

// What a shell command prints on its standard output.
inline std::string command_output(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    text = read_stream(pipe);
    pclose(pipe);
  }
  return text;
}

inline std::string read_file(const std::string& path) {
  std::string text;
  if (FILE* file = fopen(path.c_str(), "rb")) {
    text = read_stream(file);
    fclose(file);
  }
  return text;
}

// The temporary directories a test process makes, removed with what is in them when it exits:
// a captured standard output can be 64 MiB, and repeated runs filled the disk. A forked child
// that exits leaves them to the process that made them.
class TempDirs {
 public:
  TempDirs() = default;
  TempDirs(const TempDirs&) = delete;
  TempDirs& operator=(const TempDirs&) = delete;
  ~TempDirs() {
    if (getpid() != owner_) return;
    std::error_code ignored;
    for (const std::string& dir : dirs_) std::filesystem::remove_all(dir, ignored);
  }
  std::string make() {
    char dir[] = "/tmp/quenz-test-XXXXXX";
    if (mkdtemp(dir) == nullptr) return "/tmp";
    const std::lock_guard<std::mutex> hold(lock_);
    dirs_.emplace_back(dir);
    return dir;
  }

 private:
  const pid_t owner_ = getpid();
  std::mutex lock_;
  std::vector<std::string> dirs_;
};

// A fresh path in a fresh temporary directory.
inline std::string temp_path(const char* name) {
  static TempDirs dirs;
  return dirs.make() + "/" + name;
}

// Redirects fd 1 to a temporary file from construction until finish().
class StdoutCapture {
 public:
  StdoutCapture() {
    fflush(stdout);
    saved_ = dup(1);
    file_ = tmpfile();
    dup2(fileno(file_), 1);
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  ~StdoutCapture() {
    if (file_ != nullptr) finish();
  }

  std::string finish() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    rewind(file_);
    std::string text = read_stream(file_);
    fclose(file_);
    file_ = nullptr;
    return text;
  }

 private:
  int saved_ = -1;
  FILE* file_ = nullptr;
};

// Replaces every elapsed-time field "][ 12.34]" by "][  T.TT]".
inline std::string normalize_time(const std::string& text) {
  static const std::regex time_field("\\]\\[ *-?[0-9]+\\.[0-9][0-9]\\]");
  return std::regex_replace(text, time_field, "][  T.TT]");
}

// The text less every colour sequence, as a terminal would show it.
inline std::string visible(const std::string& text) {
  static const std::regex color("\033[[0-9;]+m");
  return std::regex_replace(text, color, "");
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// How often `needle` occurs in `text`.
inline size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Which sanitizer the tests were built with, if any (GCC and clang spell it differently).
#if defined(__SANITIZE_ADDRESS__)
#define QUENZ_TEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define QUENZ_TEST_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUENZ_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define QUENZ_TEST_TSAN 1
#endif
#endif

inline bool address_sanitized() {
#ifdef QUENZ_TEST_ASAN
  return true;
#else
  return false;
#endif
}

inline bool thread_sanitized() {
#ifdef QUENZ_TEST_TSAN
  return true;
#else
  return false;
#endif
}

inline bool sanitized() { return address_sanitized() || thread_sanitized(); }

}  // namespace quenz_test

#endif  // QUENZ_TESTS_CAPTURE_H_
