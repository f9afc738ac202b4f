/*
 * Pins the scales that build_scale_ladder returns for a width, a preferred scale and a fast flag,
 * and the clamped sum that calibrated_gray_threshold returns. Literal lists are compared with
 * exact double equality, so both order and rounding count. A sweep over widths and preferred
 * scales then checks the rules that need no literal list: bounded length, fixed range and no
 * repeats.
 */
#include "recognition/scale_ladder.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using Ladder = std::vector<double>;

// Fast ladders stop at 16 entries; for width 1920 these are the first 16 of the full ladder. Main
// scales bring neighbours one percent to each side, rounded to three decimals: 1.2 gives 1.188 and
// 1.212.
TEST(ScaleLadder, LaddersForCommonWidths) {
    struct Case {
        double width, preferred;
        bool fast;
        Ladder expected;
    } cases[] = {
        {1920, 1.0, false, {1.0,   1.2,   1.188, 1.212, 0.99, 1.01, 0.75, 0.742, 0.758,
                            0.995, 1.005, 0.985, 1.015, 0.97, 1.03, 0.95, 1.05,  0.92,
                            1.08,  0.9,   1.1,   0.88,  1.12, 0.85, 1.15, 0.8,   0.7}},
        {1920,
         1.0,
         true,
         {1.0, 1.2, 1.188, 1.212, 0.99, 1.01, 0.75, 0.742, 0.758, 0.995, 1.005, 0.985, 1.015, 0.97,
          1.03, 0.95}},
        {2560,
         1.0,
         true,
         {1.0, 1.6, 1.584, 1.616, 1.333, 1.32, 1.347, 0.99, 1.01, 0.995, 1.005, 0.985, 1.015, 0.97,
          1.03, 0.95}},
        {3840, 1.0, false, {1.0,   1.5,  1.485, 1.515, 0.995, 1.005, 0.99, 1.01, 0.985,
                            1.015, 0.97, 1.03,  0.95,  1.05,  0.92,  1.08, 0.9,  1.1,
                            0.88,  1.12, 0.85,  1.15,  0.8,   0.75,  0.7}},
        {1280,
         1.0,
         true,
         {1.0, 0.8, 0.792, 0.808, 0.667, 0.66, 0.673, 0.5, 0.495, 0.505, 0.995, 1.005, 0.99, 1.01,
          0.985, 1.015}},
        // No calibration yet (0) means the neutral scale.
        {1920,
         0.0,
         true,
         {1.0, 1.2, 1.188, 1.212, 0.99, 1.01, 0.75, 0.742, 0.758, 0.995, 1.005, 0.985, 1.015, 0.97,
          1.03, 0.95}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(build_scale_ladder(c.width, c.preferred, c.fast), c.expected)
            << c.width << (c.fast ? " fast" : " full");
    }
}

TEST(ScaleLadder, PreferredScaleHeadsTheLadder) {
    const Ladder full = build_scale_ladder(2560, 1.333, false);
    // 1.346 is 1.333 times 1.01, while 1.347 fits 4/3 times 1.01, so rounding before or after the
    // one percent step gives different entries. 1.333 times 0.99 also rounds to 1.32, which is
    // listed once.
    const Ladder head{1.333, 1.6,   1.584, 1.616, 1.32,  1.347, 1.0,  0.99,
                      1.01,  1.326, 1.34,  1.346, 1.313, 1.353, 0.985};
    ASSERT_GE(full.size(), head.size());
    EXPECT_EQ(Ladder(full.begin(), full.begin() + head.size()), head);
    EXPECT_LE(full.size(), 36u);
}

TEST(ScaleLadder, EveryLadderIsDistinctAndInRange) {
    for (double width : {640.0, 800.0, 1280.0, 1600.0, 1920.0, 2560.0, 3440.0, 3840.0}) {
        // 1.8 is itself the upper limit, so its one percent neighbour, 1.818, must not appear.
        for (double pref : {0.5, 0.75, 1.0, 1.333, 1.8}) {
            const Ladder l = build_scale_ladder(width, pref, false);
            EXPECT_LE(l.size(), 36u);
            for (std::size_t i = 0; i < l.size(); ++i) {
                EXPECT_GE(l[i], 0.45);
                EXPECT_LE(l[i], 1.8);
                for (std::size_t j = 0; j < i; ++j) {
                    EXPECT_NE(l[i], l[j]);
                }
            }
        }
    }
}

TEST(ScaleLadder, EffectiveThresholdIsClamped) {
    EXPECT_DOUBLE_EQ(calibrated_gray_threshold(0.75, -0.08), 0.75 - 0.08);
    // 0.55 - 0.08 is 0.47, below the floor, so 0.5 comes back; 1.0 is above the ceiling and
    // becomes 0.98.
    EXPECT_EQ(calibrated_gray_threshold(0.55, -0.08), 0.5);
    EXPECT_EQ(calibrated_gray_threshold(1.0, 0.0), 0.98);
    EXPECT_EQ(calibrated_gray_threshold(0.8, 0.0), 0.8);
    EXPECT_EQ(calibrated_gray_threshold(0.75, -0.02), 0.75 + -0.02);
}

}  // namespace
}  // namespace korvane
