// The start-up from the environment and the shut-down, each case in a fresh process (the probe
// host) whose environment holds exactly the variables the case names.
#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "capture.h"
#include "child.h"

namespace {

using quenz_test::normalize_time;
using quenz_test::read_file;
using quenz_test::temp_path;
using quenz_test::visible;

using quenz_test::ChildOptions;
using quenz_test::ChildRun;
using quenz_test::run_child;

// Runs the probe with `args` in an environment of exactly `env`.
ChildRun run_probe(const std::vector<std::string>& env, const std::vector<std::string>& args = {}) {
  ChildOptions options;
  options.env = env;
  return run_child(args, options);
}

uint64_t wall_clock_ms() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// The first line of the probe: its settings.
std::string settings(const std::vector<std::string>& env) {
  const ChildRun run = run_probe(env);
  EXPECT_TRUE(run.exited_ok()) << run.why();
  return run.out.substr(0, run.out.find('\n'));
}

TEST(Startup, EmptyEnvironmentGivesTheValuesAtLoadAndPublishesTheStart) {
  // The same clock the start-up reads (time() is coarser, and may lag it by a tick).
  const uint64_t before = wall_clock_ms();
  const std::string line = settings({});
  const uint64_t after = wall_clock_ms();
  const std::string prefix = "level=3 color=1 file=(null) local=0/1 global=0/1 time=";
  ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
  const std::string start = line.substr(prefix.size());
  ASSERT_EQ(start.find_first_not_of("0123456789"), std::string::npos) << start;
  EXPECT_NE(start[0], '0');
  EXPECT_GE(std::stoull(start), before);
  EXPECT_LE(std::stoull(start), after);
}

TEST(Startup, VariablesTable) {
  const std::string loaded = "level=3 color=1 file=(null) local=0/1 global=0/1 time=5";
  const struct {
    std::vector<std::string> env;
    std::string expected;
  } cases[] = {
      // An inherited start is kept as it stands, also when it holds no digits.
      {{"QUENZ_TIME=5"}, loaded},
      {{"QUENZ_TIME="}, "level=3 color=1 file=(null) local=0/1 global=0/1 time="},
      {{"QUENZ_TIME=abc"}, "level=3 color=1 file=(null) local=0/1 global=0/1 time=abc"},
      {{"QUENZ_TIME=5", "QUENZ_LOG="}, "level=1 color=1 file=(null) local=0/1 global=0/1 time=5"},
      {{"QUENZ_TIME=5", "QUENZ_LOG=DEBUG"},
       "level=4 color=1 file=(null) local=0/1 global=0/1 time=5"},
      {{"QUENZ_TIME=5", "QUENZ_LOG=debug"},
       "level=1 color=1 file=(null) local=0/1 global=0/1 time=5"},
      {{"QUENZ_TIME=5", "QUENZ_COLOR=OFF"},
       "level=3 color=0 file=(null) local=0/1 global=0/1 time=5"},
      {{"QUENZ_TIME=5", "QUENZ_COLOR=off"}, loaded},
      {{"QUENZ_TIME=5", "QUENZ_COLOR="}, loaded},
      // Group 1 reads MPISIZE for both sizes.
      {{"QUENZ_TIME=5", "ZARP_LOCAL_RANK_DEVICE=2", "MPISIZE=8", "MPIRANK=5"},
       "level=3 color=1 file=(null) local=2/8 global=5/8 time=5"},
      // The first complete group wins.
      {{"QUENZ_TIME=5", "ZARP_LOCAL_RANK_DEVICE=1", "MPISIZE=2", "MPIRANK=1", "LOCAL_RANK=3",
        "LOCAL_WORLD_SIZE=4", "RANK=7", "WORLD_SIZE=16"},
       "level=3 color=1 file=(null) local=1/2 global=1/2 time=5"},
      {{"QUENZ_TIME=5", "LOCAL_RANK=3", "LOCAL_WORLD_SIZE=4", "RANK=7", "WORLD_SIZE=16"},
       "level=3 color=1 file=(null) local=3/4 global=7/16 time=5"},
      // A partial group contributes nothing.
      {{"QUENZ_TIME=5", "ZARP_LOCAL_RANK_DEVICE=1", "MPISIZE=2", "OMPI_COMM_WORLD_LOCAL_RANK=1",
        "OMPI_COMM_WORLD_LOCAL_SIZE=2", "OMPI_COMM_WORLD_RANK=3", "OMPI_COMM_WORLD_SIZE=6"},
       "level=3 color=1 file=(null) local=1/2 global=3/6 time=5"},
      {{"QUENZ_TIME=5", "RANK=3", "WORLD_SIZE=4", "LOCAL_WORLD_SIZE=2"}, loaded},
      // The Hydra launcher's names come last, only when no other group is complete.
      {{"QUENZ_TIME=5", "MPI_LOCALRANKID=1", "MPI_LOCALNRANKS=2", "PMI_RANK=5", "PMI_SIZE=6"},
       "level=3 color=1 file=(null) local=1/2 global=5/6 time=5"},
      {{"QUENZ_TIME=5", "MPI_LOCALRANKID=1", "MPI_LOCALNRANKS=2", "PMI_RANK=5", "PMI_SIZE=6",
        "OMPI_COMM_WORLD_LOCAL_RANK=0", "OMPI_COMM_WORLD_LOCAL_SIZE=1", "OMPI_COMM_WORLD_RANK=2",
        "OMPI_COMM_WORLD_SIZE=3"},
       "level=3 color=1 file=(null) local=0/1 global=2/3 time=5"},
      {{"QUENZ_TIME=5", "MPI_LOCALRANKID=1", "PMI_RANK=5", "PMI_SIZE=6"}, loaded},
      // Numbers are read like strtol: blanks, a sign, digits up to the first other byte.
      {{"QUENZ_TIME=5", "LOCAL_RANK=  +7", "LOCAL_WORLD_SIZE=3abc", "RANK=xyz", "WORLD_SIZE="},
       "level=3 color=1 file=(null) local=7/3 global=0/0 time=5"},
      // Ranks keep the low 32 bits; beyond 64 bits the value saturates first.
      {{"QUENZ_TIME=5", "LOCAL_RANK=-1", "LOCAL_WORLD_SIZE=4294967297", "RANK=2147483648",
        "WORLD_SIZE=99999999999999999999999"},
       "level=3 color=1 file=(null) local=-1/1 global=-2147483648/-1 time=5"},
      {{"QUENZ_TIME=5", "QUENZ_FILE=/nonexistent-quenz-dir/x.log"},
       "level=3 color=1 file=/nonexistent-quenz-dir/x.log local=0/1 global=0/1 time=5"},
      // NO_COLOR turns colour off when it is not empty and QUENZ_COLOR is absent.
      {{"QUENZ_TIME=5", "NO_COLOR=1"}, "level=3 color=0 file=(null) local=0/1 global=0/1 time=5"},
      {{"QUENZ_TIME=5", "NO_COLOR="}, loaded},
      {{"QUENZ_TIME=5", "NO_COLOR=1", "QUENZ_COLOR=ON"}, loaded},
      {{"QUENZ_TIME=5", "NO_COLOR=1", "QUENZ_COLOR="}, loaded},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings(c.env), c.expected) << testing::PrintToString(c.env);
  }
}

// Slurm's direct launch, tried after the other groups. The first rows are the variables of
// real `srun -n 4` runs (Slurm 22.05, one node); the rows marked "documented" are written from
// Slurm's documented formats for jobs across nodes, which one machine cannot produce.
TEST(Startup, SlurmStepTable) {
  const std::vector<std::string> task_2_of_4 = {"SLURM_PROCID=2",
                                                "SLURM_LOCALID=2",
                                                "SLURM_STEP_NUM_TASKS=4",
                                                "SLURM_NTASKS=4",
                                                "SLURM_STEP_TASKS_PER_NODE=4",
                                                "SLURM_NODEID=0",
                                                "SLURM_STEP_ID=0",
                                                "SLURM_JOB_ID=1",
                                                "QUENZ_TIME=5"};
  const auto with = [&](std::vector<std::string> env, const std::vector<std::string>& more) {
    env.insert(env.end(), more.begin(), more.end());
    return env;
  };
  const auto without = [&](const std::string& name, const std::string& other = "-") {
    std::vector<std::string> env;
    for (const std::string& e : task_2_of_4) {
      if (e.compare(0, name.size() + 1, name + "=") != 0 &&
          e.compare(0, other.size() + 1, other + "=") != 0) {
        env.push_back(e);
      }
    }
    return env;
  };
  const std::string single = "level=3 color=1 file=(null) local=0/1 global=0/1 time=5";
  const struct {
    std::vector<std::string> env;
    std::string expected;
  } cases[] = {
      {task_2_of_4, "level=3 color=1 file=(null) local=2/4 global=2/4 time=5"},
      // The step's task count, else the job's.
      {with(without("SLURM_STEP_NUM_TASKS", "SLURM_NTASKS"), {"SLURM_NTASKS=6"}),
       "level=3 color=1 file=(null) local=2/4 global=2/6 time=5"},
      // A batch script's or salloc's shell (real sbatch -n 2 and salloc -n 2): one process.
      {{"SLURM_JOB_ID=2", "SLURM_LOCALID=0", "SLURM_NODEID=0", "SLURM_NTASKS=2", "SLURM_PROCID=0",
        "QUENZ_TIME=5"},
       single},
      {{"SLURM_JOB_ID=3", "SLURM_NTASKS=2", "QUENZ_TIME=5"}, single},
      {without("SLURM_STEP_ID"), single},
      {without("SLURM_STEP_TASKS_PER_NODE"), single},
      {without("SLURM_NODEID"), single},
      // An MPI launcher's own group wins inside an allocation.
      {with(task_2_of_4, {"OMPI_COMM_WORLD_LOCAL_RANK=0", "OMPI_COMM_WORLD_LOCAL_SIZE=1",
                          "OMPI_COMM_WORLD_RANK=1", "OMPI_COMM_WORLD_SIZE=2"}),
       "level=3 color=1 file=(null) local=0/1 global=1/2 time=5"},
      // documented: 7 tasks on 4 nodes, "2(x3),1"; this task is on the last node.
      {{"SLURM_PROCID=6", "SLURM_LOCALID=0", "SLURM_STEP_NUM_TASKS=7",
        "SLURM_STEP_TASKS_PER_NODE=2(x3),1", "SLURM_NODEID=3", "SLURM_STEP_ID=0", "QUENZ_TIME=5"},
       "level=3 color=1 file=(null) local=0/1 global=6/7 time=5"},
      // documented: the same job, a task on the second node.
      {{"SLURM_PROCID=3", "SLURM_LOCALID=1", "SLURM_STEP_NUM_TASKS=7",
        "SLURM_STEP_TASKS_PER_NODE=2(x3),1", "SLURM_NODEID=1", "SLURM_STEP_ID=0", "QUENZ_TIME=5"},
       "level=3 color=1 file=(null) local=1/2 global=3/7 time=5"},
      // documented: uneven nodes, "3,1(x2),4"; node 3 runs four tasks.
      {{"SLURM_PROCID=8", "SLURM_LOCALID=3", "SLURM_STEP_NUM_TASKS=9",
        "SLURM_STEP_TASKS_PER_NODE=3,1(x2),4", "SLURM_NODEID=3", "SLURM_STEP_ID=1", "QUENZ_TIME=5"},
       "level=3 color=1 file=(null) local=3/4 global=8/9 time=5"},
      // A list that does not parse, or a node beyond it: local size 1.
      {with(without("SLURM_STEP_TASKS_PER_NODE"), {"SLURM_STEP_TASKS_PER_NODE=2(x"}),
       "level=3 color=1 file=(null) local=2/1 global=2/4 time=5"},
      {with(without("SLURM_NODEID"), {"SLURM_NODEID=5"}),
       "level=3 color=1 file=(null) local=2/1 global=2/4 time=5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings(c.env), c.expected) << testing::PrintToString(c.env);
  }
}

TEST(Startup, ChildrenInheritTheStartTime) {
  const char* start = getenv("QUENZ_TIME");  // this test's own load published it
  ASSERT_NE(start, nullptr);
  ChildOptions options;
  options.inherit = true;
  const ChildRun run = run_child({}, options);
  EXPECT_NE(run.out.find(std::string("time=") + start + "\n"), std::string::npos) << run.out;
}

TEST(Startup, ElapsedTimeCountsFromTheInheritedStart) {
  const uint64_t now = wall_clock_ms();
  const struct {
    std::string start;
    double low, high;
  } cases[] = {
      {std::to_string(now - 100000), 99.0, 103.0},
      {std::to_string(now + 5000), -6.0, -3.0},  // a start on another host's clock, ahead
      // A negative start wraps to a time far ahead; one past 64 bits saturates first.
      {"-5", -1.9e16, -1.8e16},
      {"99999999999999999999999", -9.3e15, -9.2e15},
      {"garbage", 1.7e9, 1.0e10},  // no digits: the epoch
  };
  for (const auto& c : cases) {
    const ChildRun run =
        run_probe({"QUENZ_TIME=" + c.start, "QUENZ_COLOR=OFF"}, {"log", "3", "", "", "0", "x"});
    const std::string out = run.out.substr(run.out.find('\n') + 1);
    ASSERT_EQ(out.compare(0, 8, "[WARN ]["), 0) << out;
    const double seconds = std::stod(out.substr(8, out.find(']', 8) - 8));
    EXPECT_GE(seconds, c.low) << out;
    EXPECT_LE(seconds, c.high) << out;
    if (c.high - c.low < 10) {
      EXPECT_EQ(out.find(']', 8), 14u) << "six columns: " << out;
    }
  }
}

TEST(Startup, RankFieldTakesItsColumnsFromTheBudget) {
  const struct {
    std::vector<std::string> ranks;
    std::vector<std::string> log;
    std::string expected;
  } cases[] = {
      {{"RANK=0", "WORLD_SIZE=4"},
       {"log", "2", "net", "src/net/socket.ext", "42", "up"},
       "[0/4][INFO ][  T.TT][net] socket (42)" + std::string(18, ' ') + "up\n"},
      {{"RANK=3", "WORLD_SIZE=12"},
       {"log", "2", "", "a.c", "0", "up"},
       "[3/12][INFO ][  T.TT] a" + std::string(32, ' ') + "up\n"},
      // A size of 1 or less shows no rank field.
      {{"RANK=3", "WORLD_SIZE=1"},
       {"log", "2", "", "a.c", "0", "up"},
       "[INFO ][  T.TT] a" + std::string(38, ' ') + "up\n"},
      {{"RANK=-1", "WORLD_SIZE=4"},
       {"log", "2", "", "a.c", "0", "up"},
       "[-1/4][INFO ][  T.TT] a" + std::string(32, ' ') + "up\n"},
      // Rank, tag and line overrun the budget: the name shows only its marker, no padding.
      {{"RANK=1234", "WORLD_SIZE=4096"},
       {"log", "2", "abcdefghijklmnopqrstu", "socket.c", "1234", "up"},
       "[1234/4096][INFO ][  T.TT][abcdefghijklmnopq...] ... (1234)up\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> env = c.ranks;
    env.insert(env.end(), {"LOCAL_RANK=0", "LOCAL_WORLD_SIZE=1", "QUENZ_COLOR=OFF"});
    const ChildRun run = run_probe(env, c.log);
    EXPECT_EQ(normalize_time(run.out.substr(run.out.find('\n') + 1)), c.expected);
  }
}

// A file per rank: QUENZ_FILE's placeholders take the ranks the launcher's variables give.
TEST(Startup, QuenzFilePlaceholdersTakeTheLaunchersRanks) {
  const std::string dir = temp_path("");
  const ChildRun run = run_probe({"QUENZ_TIME=5", "QUENZ_FILE=" + dir + "job-%r-of-node-%l.log",
                                  "LOCAL_RANK=1", "LOCAL_WORLD_SIZE=2", "RANK=3", "WORLD_SIZE=4"},
                                 {"log", "3", "job", "job.c", "7", "rank %d here"});
  ASSERT_TRUE(run.exited_ok()) << run.why();
  // The variable keeps its text; the file has the ranks in its name.
  EXPECT_NE(run.out.find("file=" + dir + "job-%r-of-node-%l.log "), std::string::npos) << run.out;
  EXPECT_NE(read_file(dir + "job-3-of-node-1.log").find("rank 3 here\n"), std::string::npos);
}

// QUENZ_LOG_TAGS: a listed tag is active by its own level, through the check, the macros and
// the functions alike; the others follow QUENZ_LOG; a bad entry is left out. quenz_log_always
// ignores both.
TEST(Startup, PerTagLevels) {
  const struct {
    std::vector<std::string> env;
    std::vector<std::string> expected;  // per tag of {net, io, other}: levels 1..5 active
  } cases[] = {
      {{}, {"net: 1 1 1 0 0", "io: 1 1 1 0 0", "other: 1 1 1 0 0"}},
      {{"QUENZ_LOG_TAGS=net=DEBUG,io=ERROR"},
       {"net: 1 1 1 1 0", "io: 1 0 0 0 0", "other: 1 1 1 0 0"}},
      {{"QUENZ_LOG=ERROR", "QUENZ_LOG_TAGS= net = TRACE ,io=INFO"},
       {"net: 1 1 1 1 1", "io: 1 1 0 0 0", "other: 1 0 0 0 0"}},
      // Bad entries (no '=', no tag, an unknown or lower-case level, empty) are left out.
      {{"QUENZ_LOG_TAGS=net,=DEBUG,io=debug,,other=LOUD,io=TRACE"},
       {"net: 1 1 1 0 0", "io: 1 1 1 1 1", "other: 1 1 1 0 0"}},
      // A tag listed twice takes its last level; a tag is matched whole.
      {{"QUENZ_LOG_TAGS=net=TRACE,net=ERROR,ne=TRACE,netx=TRACE"},
       {"net: 1 0 0 0 0", "io: 1 1 1 0 0", "other: 1 1 1 0 0"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> env = c.env;
    env.push_back("QUENZ_COLOR=OFF");
    const ChildRun run = run_probe(env, {"tags", "net", "io", "other"});
    ASSERT_TRUE(run.exited_ok()) << run.why();
    for (const std::string& flags : c.expected) {
      const std::string tag = flags.substr(0, flags.find(':'));
      EXPECT_NE(run.out.find("\n" + flags + "\n"), std::string::npos)
          << (c.env.empty() ? std::string() : c.env.back()) << "\n"
          << run.out;
      // The messages written are exactly the active levels', once by macro, once by function;
      // quenz_log_always writes every level.
      for (int level = 1; level <= 5; ++level) {
        const bool active = flags[tag.size() + 2 * level] == '1';
        for (const char* via : {"macro", "function", "always"}) {
          const std::string line = "[" + tag + "] ";
          const std::string text = std::string(via) + " " + std::to_string(level) + "\n";
          size_t found = 0;
          for (size_t at = run.out.find(line); at != std::string::npos;
               at = run.out.find(line, at + 1)) {
            const size_t end = run.out.find('\n', at);
            if (run.out.compare(end + 1 - text.size(), text.size(), text) == 0) ++found;
          }
          EXPECT_EQ(found, active || strcmp(via, "always") == 0 ? 1u : 0u)
              << (c.env.empty() ? std::string() : c.env.back()) << " " << tag << " " << text;
        }
      }
    }
  }
}

TEST(Shutdown, ExitWritesOutTheLogFile) {
  const std::string path = temp_path("exit.log");
  const ChildRun run = run_probe({"QUENZ_FILE=" + path, "QUENZ_TIME=0"}, {"atexit"});
  ASSERT_TRUE(WIFEXITED(run.status));
  // The host's exit handler runs before the library's shut-down, so its line is in the file.
  EXPECT_EQ(normalize_time(read_file(path)),
            "[WARN ][  T.TT][exit] probe" + std::string(28, ' ') + "from atexit\n");
  EXPECT_NE(visible(run.out).find("from atexit"), std::string::npos);
}

TEST(Shutdown, AMessageAfterTheShutDownReachesStandardOutputOnly) {
  const std::string path = temp_path("late.log");
  ChildOptions options;
  options.env = {"QUENZ_FILE=" + path, "QUENZ_COLOR=OFF"};
  options.program = QUENZ_LATE_HOST;
  const ChildRun run = run_child({}, options);
  ASSERT_TRUE(run.exited_ok()) << run.why();
  EXPECT_NE(run.out.find("from main\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("[late] late_logger" + std::string(22, ' ') + "after the shut-down\n"),
            std::string::npos)
      << run.out;
  const std::string file = read_file(path);
  EXPECT_NE(file.find("from main\n"), std::string::npos);
  EXPECT_EQ(file.find("after the shut-down"), std::string::npos);
}

// QUENZ_STDOUT_EVERY_RANK: the levels every rank writes to standard output whatever
// QUENZ_STDOUT_RANKS says; ERROR always, an unknown name ignored. The file gets everything.
TEST(Startup, StdoutEveryRankAddsLevelsForUnlistedRanks) {
  const struct {
    const char* levels;  // null: the variable is absent
    const char* ranks;
    size_t warnings_on_stdout;
  } cases[] = {
      {nullptr, "0", 0},       {"", "0", 0},
      {"ERROR", "0", 0},       {"ERROR,WARN", "0", 2},
      {"WARN", "0", 2},        {" WARN , bogus", "0", 2},
      {"INFO,DEBUG", "0", 0},  {"warn", "0", 0},
      {"WARN", "3", 2},        {"WARN", "local:3", 2},
      {"TRACE", "local:0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.levels != nullptr ? c.levels : "(absent)") + " / " + c.ranks);
    const std::string path = temp_path("every.log");
    std::vector<std::string> env = {"QUENZ_COLOR=OFF",
                                    "QUENZ_TIME=0",
                                    "RANK=3",
                                    "WORLD_SIZE=4",
                                    "LOCAL_RANK=3",
                                    "LOCAL_WORLD_SIZE=4",
                                    "QUENZ_FILE=" + path,
                                    std::string("QUENZ_STDOUT_RANKS=") + c.ranks};
    if (c.levels != nullptr) env.push_back(std::string("QUENZ_STDOUT_EVERY_RANK=") + c.levels);
    const ChildRun run = run_probe(env, {"ranks", "2"});
    ASSERT_TRUE(run.exited_ok()) << run.why();
    EXPECT_EQ(quenz_test::count_of(run.out, "[WARN ]["), c.warnings_on_stdout);
    EXPECT_EQ(quenz_test::count_of(run.out, "[ERROR]["), 1u);
    EXPECT_EQ(quenz_test::count_of(read_file(path), "[WARN ]["), 2u);
  }
}

// QUENZ_STDOUT_RANKS keeps the messages below ERROR of unlisted ranks off standard output; the
// log file still gets every message. A list that does not parse counts as absent.
TEST(Startup, StdoutRanksKeepOtherRanksBelowErrorOffStandardOutput) {
  const std::vector<std::string> rank_3_of_4 = {"RANK=3", "WORLD_SIZE=4", "LOCAL_RANK=3",
                                                "LOCAL_WORLD_SIZE=4"};
  const struct {
    std::string ranks;  // empty: the variable is absent
    bool as_rank_3;
    bool below_error_on_stdout;
  } cases[] = {
      {"", false, true},    {"0", false, true},  {"1", false, false},
      {"0-2", true, false}, {"1,3", true, true}, {"0-7,12", true, true},
      {"junk", true, true}, {"3-1", true, true}, {" ", true, true},
  };
  for (const auto& c : cases) {
    for (const bool with_file : {false, true}) {
      SCOPED_TRACE("'" + c.ranks + "'" + (c.as_rank_3 ? " rank 3" : " rank 0") +
                   (with_file ? " with a file" : ""));
      const std::string path = temp_path("ranks.log");
      std::vector<std::string> env = {"QUENZ_COLOR=OFF", "QUENZ_TIME=0"};
      if (!c.ranks.empty()) env.push_back("QUENZ_STDOUT_RANKS=" + (c.ranks == " " ? "" : c.ranks));
      if (c.as_rank_3) env.insert(env.end(), rank_3_of_4.begin(), rank_3_of_4.end());
      if (with_file) env.push_back("QUENZ_FILE=" + path);
      const ChildRun run = run_probe(env, {"ranks", "2"});
      ASSERT_TRUE(run.exited_ok()) << run.why();
      EXPECT_EQ(quenz_test::count_of(run.out, "[WARN ]["), c.below_error_on_stdout ? 2u : 0u);
      EXPECT_EQ(quenz_test::count_of(run.out, "[ERROR]["), 1u);  // an error is never silent
      if (with_file) {
        EXPECT_EQ(quenz_test::count_of(read_file(path), "[WARN ]["), 2u);
        EXPECT_EQ(quenz_test::count_of(read_file(path), "error\n"), 1u);
      }
    }
  }
}

}  // namespace
