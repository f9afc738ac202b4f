#include "support/game_link.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(GameLink, TheFirstFailedProbeLosesTheLinkAndRunsTheHandlerOnce) {
    GameLink link;
    int losses = 0;
    int probes = 0;
    bool window_there = true;
    link.set_on_lost([&] { ++losses; });
    EXPECT_TRUE(link.check());  // not armed: nothing to watch
    link.arm([&] {
        ++probes;
        return window_there;
    });
    EXPECT_TRUE(link.check());
    EXPECT_FALSE(link.lost());
    window_there = false;
    EXPECT_FALSE(link.check());
    EXPECT_FALSE(link.check());
    EXPECT_TRUE(link.lost());
    EXPECT_EQ(losses, 1);
    EXPECT_EQ(probes, 2);  // once lost, no more probing

    // A new lookup (disarm, then arm with the window found again) restores it.
    link.disarm();
    EXPECT_FALSE(link.lost());
    window_there = true;
    link.arm([&] { return window_there; });
    EXPECT_TRUE(link.check());
    window_there = false;
    EXPECT_FALSE(link.check());
    EXPECT_EQ(losses, 2);
}

}  // namespace
}  // namespace korvane
