// What ships: the exported symbols, the soname and dependencies, and the load and unload hooks
// when the library is opened at run time. This test does not link the library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <quenz/quenz.h>
#include <stdio.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"

namespace {

TEST(SharedObject, ExportsExactlyThePublicFunctions) {
  std::istringstream lines(quenz_test::command_output("nm -D --defined-only " QUENZ_LIBRARY));
  std::set<std::string> exported;
  std::string address, type, name;
  while (lines >> address >> type >> name) exported.insert(name);
  const std::set<std::string> expected = {
      "quenz_log",
      "quenz_vlog",
      "quenz_throw",
      "quenz_vthrow",
      "quenz_get_level",
      "quenz_set_level",
      "quenz_get_level_str",
      "quenz_set_level_str",
      "quenz_is_active",
      "quenz_is_active_tag",
      "quenz_interval_elapsed",
      "quenz_is_color",
      "quenz_set_color",
      "quenz_set_color_str",
      "quenz_color",
      "quenz_get_file",
      "quenz_set_file",
      "quenz_dist_global_rank",
      "quenz_dist_global_size",
      "quenz_dist_local_rank",
      "quenz_dist_local_size",
      "quenz_flush",
      "quenz_log_stacks",
      "quenz_log_always",
      "quenz_log_text",
      "quenz_log_fields",
      "quenz_log_stack",
      "quenz_reclaim_crash_handlers",
  };
  EXPECT_EQ(exported, expected);
}

// The merge engine is a reading tool of its own: nothing of it is in the logging library.
TEST(SharedObject, TheMergeEngineExportsItsOneFunction) {
  std::istringstream lines(
      quenz_test::command_output("nm -D --defined-only " QUENZ_MERGE_LIBRARY));
  std::set<std::string> exported;
  std::string address, type, name;
  while (lines >> address >> type >> name) exported.insert(name);
  EXPECT_EQ(exported, std::set<std::string>{"quenz_merge_rank_files"});
}

TEST(SharedObject, SonameAndDependencies) {
  const std::string dynamic = quenz_test::command_output("readelf -d " QUENZ_LIBRARY);
  EXPECT_NE(dynamic.find("Library soname: [libquenz.so.0]"), std::string::npos) << dynamic;
  std::istringstream lines(dynamic);
  const std::set<std::string> runtime = {"libc.so.6", "libm.so.6", "libstdc++.so.6",
                                         "libgcc_s.so.1"};
  for (std::string line; std::getline(lines, line);) {
    const size_t open = line.find("Shared library: [");
    if (open == std::string::npos) continue;
    const std::string needed = line.substr(open + 17, line.find(']', open) - open - 17);
    const bool sanitizer = QUENZ_SANITIZED && needed.find("san.so") != std::string::npos;
    EXPECT_TRUE(runtime.count(needed) || sanitizer) << needed;
  }
  // A unique global symbol would keep the library loaded for good, and dlclose would then run
  // no shut-down.
  EXPECT_EQ(quenz_test::command_output("readelf --dyn-syms -W " QUENZ_LIBRARY).find("UNIQUE"),
            std::string::npos);
}

struct Library {
  void* handle = dlopen(QUENZ_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  template <typename F>
  F get(const char* name) {
    return reinterpret_cast<F>(dlsym(handle, name));
  }
};

TEST(SharedObject, UnloadShutsDownAndReloadStartsFromTheValuesAtLoad) {
  const std::string path = quenz_test::temp_path("dlopen.log");
  setenv("QUENZ_FILE", path.c_str(), 1);
  setenv("QUENZ_COLOR", "OFF", 1);
  unsetenv("QUENZ_TIME");

  Library first;
  ASSERT_NE(first.handle, nullptr) << dlerror();
  // The start-up ran inside dlopen and published the start.
  ASSERT_NE(getenv("QUENZ_TIME"), nullptr);
  const std::string start = getenv("QUENZ_TIME");
  first.get<void (*)(quenz_level_t)>("quenz_set_level")(QUENZ_TRACE);
  first.get<void (*)(int)>("quenz_set_color")(1);
  first.get<void (*)(quenz_level_t, const char*, const char*, int, const char*, ...)>("quenz_log")(
      QUENZ_TRACE, "", "", 0, "first %d", 1);
  ASSERT_EQ(dlclose(first.handle), 0);
  EXPECT_EQ(dlopen(QUENZ_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr) << "library stayed loaded";
  EXPECT_NE(quenz_test::read_file(path).find("first 1\n"), std::string::npos);

  Library second;
  ASSERT_NE(second.handle, nullptr) << dlerror();
  EXPECT_EQ(second.get<quenz_level_t (*)()>("quenz_get_level")(), QUENZ_WARN);
  EXPECT_EQ(second.get<int (*)()>("quenz_is_color")(), 0);
  EXPECT_EQ(getenv("QUENZ_TIME"), start);  // the first start is kept
  second.get<void (*)(quenz_level_t, const char*, const char*, int, const char*, ...)>("quenz_log")(
      QUENZ_WARN, "", "", 0, "second");
  ASSERT_EQ(dlclose(second.handle), 0);
  const std::string text = quenz_test::read_file(path);
  EXPECT_GT(text.find("second\n"), text.find("first 1\n")) << text;
}

// Eight threads that each log a long message through a loaded copy of the library (or, for
// `control`, only build the same text), then wait until the library has been unloaded. Returns
// how much more heap is in use afterwards than before; `kept` gets what was in use while loaded.
size_t heap_left_by_threads(bool control, size_t& kept) {
  constexpr int kThreads = 8;
  const size_t before = mallinfo2().uordblks;
  Library library;
  EXPECT_NE(library.handle, nullptr) << dlerror();
  using Log = void (*)(quenz_level_t, const char*, const char*, int, const char*, ...);
  const Log log = library.get<Log>("quenz_log");
  std::mutex mutex;
  std::condition_variable changed;
  int logged = 0;
  bool unloaded = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      const std::string text(10000, 'x');
      if (!control) log(QUENZ_WARN, "", "", 0, "%s", text.c_str());
      std::unique_lock<std::mutex> lock(mutex);
      ++logged;
      changed.notify_all();
      changed.wait(lock, [&] { return unloaded; });  // alive until after the unload
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return logged == kThreads; });
  }
  kept = mallinfo2().uordblks - before;
  EXPECT_EQ(dlclose(library.handle), 0);
  {
    std::lock_guard<std::mutex> lock(mutex);
    unloaded = true;
  }
  changed.notify_all();
  for (std::thread& thread : threads) thread.join();
  return mallinfo2().uordblks - before;
}

// Threads that logged keep running after the library is unloaded: their message buffers are
// freed all the same. Threads leave some heap of the C library's behind in any case, so the
// same threads without the library are the measure.
TEST(SharedObject, UnloadFreesTheBuffersOfEveryThreadThatLogged) {
  if (QUENZ_SANITIZED) GTEST_SKIP() << "a sanitizer's allocator keeps its own accounts";
  unsetenv("QUENZ_FILE");
  quenz_test::StdoutCapture quiet;  // the messages are not the test's report
  size_t kept_by_control = 0, kept_while_loaded = 0;
  const size_t control = heap_left_by_threads(true, kept_by_control);
  const size_t logging = heap_left_by_threads(false, kept_while_loaded);
  quiet.finish();
  // Each thread kept a buffer longer than its message while the library was loaded.
  EXPECT_GT(kept_while_loaded, kept_by_control + 8 * 10000u);
  EXPECT_LT(logging, control + 4096u)
      << "left after the unload: " << logging << " bytes, " << control << " without the library";
}

}  // namespace
