/*
 * Checks a simulated clock, whose sleeps move its time at once and add up across threads without
 * loss, and the real one, which reads epoch seconds.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/clock.h"

namespace korvane {
namespace {

TEST(VirtualClock, SleepAdvancesTimeAtOnceAndAdvanceAndSetNeverGoBack) {
    VirtualClock clock(100.0);
    clock.sleep(0.25);
    // Zero and negative sleeps change neither the time nor slept_total.
    clock.sleep(0.0);
    clock.sleep(-3.0);
    EXPECT_DOUBLE_EQ(clock.now(), 100.25);
    clock.advance(1.0);
    EXPECT_DOUBLE_EQ(clock.now(), 101.25);
    clock.set(50.0);
    EXPECT_DOUBLE_EQ(clock.now(), 101.25);
    EXPECT_DOUBLE_EQ(clock.slept_total(), 0.25);
}

TEST(VirtualClock, ConcurrentSleepersEachMoveTimeForward) {
    VirtualClock clock(0.0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                clock.sleep(0.5);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // 4 * 1000 * 0.5 is 2000; halves add exactly in binary, so a smaller result means a lost
    // update.
    EXPECT_DOUBLE_EQ(clock.now(), 2000.0);
}

TEST(RealClock, ReadsTheEpochAndSleeps) {
    RealClock clock;
    double before = clock.now();
    EXPECT_GT(before, 1.7e9);
    clock.sleep(0.01);
    EXPECT_GE(clock.now(), before);
}

}  // namespace
}  // namespace korvane
