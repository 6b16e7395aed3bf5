// The sinks stage's write-out rule, with the clock given.
#include <gtest/gtest.h>

#include "quenz/internal.h"

namespace {

using quenz::SinkTimes;

// Idle and burst, with the clock given: the first message and any after a pause of 100 ms go
// out at once; in a burst, what has been held for 100 ms goes out with the next message.
TEST(SinkTimes, WriteOutWhenIdleOrHeldTooLong) {
  SinkTimes times;
  const struct {
    uint64_t now;
    bool forced, written_out;
  } steps[] = {
      {10000, false, true},   // idle since start
      {10001, false, false},  // a burst begins: held
      {10050, false, false},  //
      {10100, false, false},  // held for 99 ms
      {10101, false, true},   // held for 100 ms
      {10150, false, false},  //
      {10160, true, true},    // forced (an ERROR)
      {10170, false, false},  //
      {10270, false, true},   // idle for 100 ms
      {5000, false, true},    // the clock was set back
      {5001, false, false},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(times.write_out_due(step.now, step.forced), step.written_out) << step.now;
  }
}

}  // namespace
