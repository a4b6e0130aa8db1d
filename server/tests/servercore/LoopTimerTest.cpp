#include "core/process/LoopTimer.h"

#include <gtest/gtest.h>

namespace {

using QELMP::Server::LoopTimer;

TEST(LoopTimer, ALateStepRunsOnceAndRestartsFromItsRun) {
    LoopTimer timer{16, 1000, false};  // last = run start
    EXPECT_FALSE(timer.due(1015));
    int runs = 0;
    // A pass that comes 100 ms late runs the step once, not once per missed interval.
    EXPECT_TRUE(timer.run_if_due(1100, [&] { ++runs; }));
    EXPECT_FALSE(timer.run_if_due(1101, [&] { ++runs; }));
    EXPECT_FALSE(timer.run_if_due(1115, [&] { ++runs; }));
    EXPECT_TRUE(timer.run_if_due(1116, [&] { ++runs; }));
    EXPECT_EQ(runs, 2);
}

TEST(LoopTimer, NoneYetRunsOnTheFirstPass) {
    LoopTimer fresh{5000, 0, true};
    EXPECT_TRUE(fresh.due(10));
    fresh.ran_at(10);
    EXPECT_FALSE(fresh.due(5009));
    EXPECT_TRUE(fresh.due(5010));
}

}  // namespace
