// quenz_merge_rank_files: files of one rank each read back as one log, what it declines, and
// its errors. The Python merge compares its bytes with its own readers on many more shapes.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <quenz_merge/merge.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// A descriptor on a new unlinked file holding `text`, positioned at `at`.
int file_with(const std::string& text, off_t at = 0) {
  char path[] = "/tmp/quenz-merge-XXXXXX";
  const int fd = mkstemp(path);
  unlink(path);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  lseek(fd, at, SEEK_SET);
  return fd;
}

std::string contents(int fd) {
  std::string text;
  char chunk[4096];
  ssize_t got;
  off_t at = 0;
  while ((got = pread(fd, chunk, sizeof chunk, at)) > 0) {
    text.append(chunk, static_cast<size_t>(got));
    at += got;
  }
  return text;
}

struct Merged {
  int status;
  std::string out;
};

Merged merge(const std::vector<std::string>& texts, off_t at = 0) {
  std::vector<int> inputs;
  for (const auto& text : texts) inputs.push_back(file_with(text, at));
  const int out = file_with("");
  const int status = quenz_merge_rank_files(inputs.data(), inputs.size(), out);
  Merged merged{status, contents(out)};
  for (const int fd : inputs) close(fd);
  close(out);
  return merged;
}

std::string line(int rank, const char* level, const char* elapsed, const std::string& text) {
  return "[" + std::to_string(rank) + "/4][" + level + "][" + elapsed + "][t] f (1) " + text + "\n";
}

TEST(MergeRankFiles, ReadsFilesOfOneRankAsOneLogInTimeOrder) {
  const std::string rank1 = line(1, "WARN ", "  1.00", "b1") + line(1, "INFO ", "  2.00", "b2");
  const std::string rank0 = line(0, "ERROR", "  0.50", "a0") + line(0, "WARN ", "  2.00", "a2") +
                            "Traceback (most recent call last):\n" +
                            line(0, "DEBUG", "1000.25", "a1000");
  const std::string single = "[INFO ][  1.50] f (1) s\n[][  2.00] g (2) levelless";
  // Rank 1 given first: equal times still go by rank, then by the order given; a line without
  // a header stays after its message; the last line gets its line feed; an empty file is none.
  const Merged merged = merge({rank1, rank0, "", single});
  EXPECT_EQ(merged.status, 0);
  EXPECT_EQ(merged.out, line(0, "ERROR", "  0.50", "a0") + line(1, "WARN ", "  1.00", "b1") +
                            "[INFO ][  1.50] f (1) s\n" + line(0, "WARN ", "  2.00", "a2") +
                            "Traceback (most recent call last):\n" +
                            "[][  2.00] g (2) levelless\n" + line(1, "INFO ", "  2.00", "b2") +
                            line(0, "DEBUG", "1000.25", "a1000"));
}

TEST(MergeRankFiles, ReadsFromWhereEachDescriptorStandsAndLinesOfAnyLength) {
  const std::string skipped = "not read at all\n";
  const std::string long_text(300000, 'x');  // longer than any piece read at a time
  const Merged merged = merge({skipped + line(2, "WARN ", "  3.00", long_text),
                               skipped + line(3, "WARN ", "  1.00", "short")},
                              static_cast<off_t>(skipped.size()));
  EXPECT_EQ(merged.status, 0);
  EXPECT_EQ(merged.out,
            line(3, "WARN ", "  1.00", "short") + line(2, "WARN ", "  3.00", long_text));
}

TEST(MergeRankFiles, DeclinesWritingNothingWhatOnlyTheFullReaderKnows) {
  const std::string good = line(0, "INFO ", "  1.00", "x");
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"two ranks", good + line(1, "INFO ", "  2.00", "y")},
      {"text before the first header", "hello\n" + good},
      {"colours", good + "\033[1;33m" + line(0, "WARN ", "  2.00", "y")},
      {"a line in brackets", good + "[1, 2]\n"},
      {"a level outside the five", good + line(0, "INFOS", "  2.00", "y")},
      {"a time in another form", good + line(0, "INFO ", "   2e1", "y")},
      {"a tag and no blank", good + "[0/4][INFO ][  2.00][t]f (1) y\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Merged merged = merge({good, c.text});
    EXPECT_EQ(merged.status, 1);
    EXPECT_EQ(merged.out, "");
  }
}

TEST(MergeRankFiles, AReaderThatWentAwayIsAnErrorWithItsErrno) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  struct sigaction ignore = {}, before = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &before);
  const int input = file_with(line(0, "INFO ", "  1.00", "x"));
  errno = 0;
  EXPECT_EQ(quenz_merge_rank_files(&input, 1, ends[1]), -1);
  EXPECT_EQ(errno, EPIPE);
  sigaction(SIGPIPE, &before, nullptr);
  close(input);
  close(ends[1]);
  // An input that cannot be read.
  const int unreadable = open("/tmp", O_RDONLY | O_DIRECTORY);
  const int out = file_with("");
  errno = 0;
  EXPECT_EQ(quenz_merge_rank_files(&unreadable, 1, out), -1);
  EXPECT_EQ(errno, EISDIR);
  close(unreadable);
  close(out);
}

}  // namespace
