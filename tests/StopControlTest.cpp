// SPDX-License-Identifier: GPL-2.0-or-later
// The stop routine with and without the process-wide services.
#include <gtest/gtest.h>

#include "common/QelIndexerGlobals.h"
#include "common/QelStopFlags.h"
#include "driver/QelStopControl.h"
#include "tests/TestSupport.h"

// Each case calls requestStop twice, without and with a QelIndexerGlobals alive, and expects the
// request to be set once while the matching line is printed on both calls.
TEST(StopControlTest, RequestStopSetsTheRequestAndSaysSoEveryTime) {
  struct Case {
    bool services;
    const char* line;
  };
  for (const Case& c :
       {Case{false, "Stop requested"},
        Case{true, "Stop requested: the indexer finishes its current cycle and ends."}}) {
    SCOPED_TRACE(c.line);
    // Clears what the previous case or test left, so that the count of 1 below comes from this
    // case alone.
    resetStopFlagsForTesting();
    std::unique_ptr<QelIndexerGlobals> globals;
    if (c.services) globals = std::make_unique<QelIndexerGlobals>();
    qeltest::StdoutCapture out;
    requestStop();
    requestStop();
    // Two calls still leave 1, so a repeated request sets the value rather than adding to it.
    EXPECT_EQ(stopRequest().load(), 1);
    EXPECT_EQ(stopFlag().load(), 0);  // only the scheduler raises the stop flag
    EXPECT_EQ(out.lines(), (std::vector<std::string>{c.line, c.line}));
  }
  // Leaves the request clear for the tests that run after this one.
  resetStopFlagsForTesting();
}
