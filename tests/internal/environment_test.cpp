// The environment stage's parsers: the rank list, Slurm's task list, and the one number reader
// behind them, against the C library's strtol.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <climits>
#include <random>
#include <string>
#include <vector>

#include "quenz/internal.h"

namespace {

using quenz::rank_in_list;
using quenz::read_number;
using quenz::tasks_on_node;

TEST(ReadNumber, ReadsAsStrtolDoes) {
  const char* const texts[] = {"0",
                               "42",
                               "  +7",
                               "-13",
                               "3abc",
                               "xyz",
                               "",
                               "-",
                               "+-3",
                               " \t\n5",
                               "\v-8",
                               "007",
                               "1e5",
                               "0x10",
                               "9223372036854775807",
                               "-9223372036854775807",
                               "9223372036854775806",
                               "9223372036854775808",
                               "-9223372036854775808",
                               "-9223372036854775809",
                               "99999999999999999999999",
                               "4294967297"};
  for (const char* text : texts) {
    EXPECT_EQ(read_number(text), strtol(text, nullptr, 10)) << testing::PrintToString(text);
  }
  std::mt19937 random(3);
  const char alphabet[] = " \t+-0123456789x";
  for (int i = 0; i < 20000; ++i) {
    std::string text(random() % 24, ' ');
    for (char& c : text) c = alphabet[random() % (sizeof alphabet - 1)];
    ASSERT_EQ(read_number(text.c_str()), strtol(text.c_str(), nullptr, 10)) << text;
  }
}

// QUENZ_STDOUT_RANKS: the lists that parse, and those treated as absent.
TEST(StdoutRanks, ParseAsAWholeOrNotAtAll) {
  const struct {
    const char* text;
    bool parses;
    std::vector<int64_t> listed;  // of the ranks 0..13
  } cases[] = {
      {"0", true, {0}},
      {"0,3", true, {0, 3}},
      {"0-7,12", true, {0, 1, 2, 3, 4, 5, 6, 7, 12}},
      {" 1 , 2 - 3 ", true, {1, 2, 3}},
      {"2-4,3-5", true, {2, 3, 4, 5}},
      {"5-5", true, {5}},
      {"4294967295", true, {}},
      {"", false, {}},
      {" ", false, {}},
      {"-1", false, {}},
      {"+1", false, {}},
      {"3-1", false, {}},
      {"1,", false, {}},
      {",1", false, {}},
      {"1,,2", false, {}},
      {"1-", false, {}},
      {"4294967296", false, {}},
      {"99999999999999999999", false, {}},
      {"0x1", false, {}},
      {"1;2", false, {}},
      {"all", false, {}},
      // "local:" items name local ranks (four to a node here: local rank = rank % 4).
      {"local:0", true, {0, 4, 8, 12}},
      {"0,local:1", true, {0, 1, 5, 9, 13}},
      {"local:2-3", true, {2, 3, 6, 7, 10, 11}},
      {"local:0-1,8", true, {0, 1, 4, 5, 8, 9, 12, 13}},
      {" local:3 ", true, {3, 7, 11}},
      {"local:", false, {}},
      {"local:x", false, {}},
      {"LOCAL:0", false, {}},
      {"local: 0", true, {0, 4, 8, 12}},
      {"local:local:0", false, {}},
  };
  for (const auto& c : cases) {
    for (int64_t rank = 0; rank < 14; ++rank) {
      bool listed = true;
      EXPECT_EQ(rank_in_list(c.text, rank, rank % 4, listed), c.parses) << c.text;
      const bool expected =
          !c.parses || std::find(c.listed.begin(), c.listed.end(), rank) != c.listed.end();
      EXPECT_EQ(listed, expected) << testing::PrintToString(c.text) << " rank " << rank;
    }
  }
}

// Slurm's compressed task lists: each node's entry, and 1 where the list does not tell.
TEST(SlurmTaskList, EachNodesEntry) {
  const struct {
    const char* list;
    std::vector<int32_t> nodes;  // the entries of nodes 0, 1, ... and one beyond
  } cases[] = {
      {"4", {4, 1}},
      {"2(x3),1", {2, 2, 2, 1, 1}},
      {"3,1(x2),4", {3, 1, 1, 4, 1}},
      {"1(x1)", {1, 1}},
      {"", {1}},
      {"2(x", {1, 1}},
      {"2(x3", {1, 1}},
      {"2(3)", {1}},
      {"a", {1}},
      {"2,", {1, 1}},
      {"-2", {1}},
      {"4294967296", {1}},
  };
  for (const auto& c : cases) {
    for (size_t node = 0; node < c.nodes.size(); ++node) {
      EXPECT_EQ(tasks_on_node(c.list, static_cast<int64_t>(node)), c.nodes[node])
          << c.list << " node " << node;
    }
  }
  EXPECT_EQ(tasks_on_node("2(x3),1", -1), 1);
}

// A listed tag is compared whole: neither a longer tag it begins nor a shorter one that begins
// it takes its level.
TEST(TagLevels, ATagMatchesOnlyItself) {
  quenz::read_tag_levels("net=DEBUG,io=ERROR");
  const int32_t global = quenz::s_quenz_level.load();
  const struct {
    const char* tag;
    int32_t level;
  } cases[] = {{"net", QUENZ_DEBUG}, {"network", global}, {"ne", global},
               {"io", QUENZ_ERROR},  {"iox", global},     {"", global}};
  for (const auto& c : cases) EXPECT_EQ(quenz::threshold_of_tag(c.tag), c.level) << c.tag;
  quenz::read_tag_levels("");
}

// With tags listed, a level beyond all of them is refused at once; the global threshold, changed
// at run time, still counts for the tags not listed.
TEST(TagLevels, TheThresholdChangedAtRunTimeCountsForTheOthers) {
  const quenz_level_t saved = quenz_get_level();
  quenz::read_tag_levels("net=DEBUG");
  EXPECT_TRUE(quenz::is_active(QUENZ_DEBUG, "net"));
  EXPECT_FALSE(quenz::is_active(QUENZ_TRACE, "net"));
  EXPECT_FALSE(quenz::is_active(QUENZ_DEBUG, "io"));
  quenz_set_level(QUENZ_TRACE);
  EXPECT_TRUE(quenz::is_active(QUENZ_TRACE, "io"));
  EXPECT_FALSE(quenz::is_active(QUENZ_TRACE, "net"));  // its own level holds
  quenz_set_level(QUENZ_ERROR);
  EXPECT_TRUE(quenz::is_active(QUENZ_DEBUG, "net"));
  EXPECT_FALSE(quenz::is_active(QUENZ_INFO, "io"));
  quenz::read_tag_levels("");
  quenz_set_level(saved);
}

}  // namespace
