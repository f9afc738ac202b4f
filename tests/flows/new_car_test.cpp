// The tag points of the strict new-car check on synthetic screenshots: which windows are
// examined when the tag is found at full strength, only weakly, or more strongly outside the
// area where points are kept.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "flows/new_car.h"

namespace korvane {
namespace {

constexpr int kWidth = 400;
constexpr int kHeight = 300;

// A tag of random colours, 24 x 14.
cv::Mat make_tag() {
    cv::Mat tag(14, 24, CV_8UC3);
    cv::RNG rng(7);
    rng.fill(tag, cv::RNG::UNIFORM, 40, 216);
    return tag;
}

// The tag's pixels blended with a pattern that does not correlate with it, so that the
// window where it is pasted scores `score` against the tag.
cv::Mat weakened(const cv::Mat& tag, double score) {
    cv::Mat t;
    tag.convertTo(t, CV_64FC3);
    cv::Mat noise(tag.size(), CV_64FC3);
    cv::RNG rng(11);
    rng.fill(noise, cv::RNG::UNIFORM, -1.0, 1.0);
    // Zero mean per channel, as the correlation takes it.
    const cv::Mat t0 = t - cv::mean(t);
    cv::Mat n0 = noise - cv::mean(noise);
    n0 -= t0 * (n0.dot(t0) / t0.dot(t0));
    // score = a |t0| / sqrt(a^2 |t0|^2 + b^2 |n0|^2) with a = 1.
    const double b = std::sqrt(t0.dot(t0) * (1.0 / (score * score) - 1.0) / n0.dot(n0));
    cv::Mat out;
    cv::Mat(t0 + b * n0 + cv::Scalar::all(128.0)).convertTo(out, CV_8UC3);
    return out;
}

struct Paste {
    cv::Point at;
    double score;  // 1.0: the tag itself
};

struct TagCase {
    std::string name;
    std::vector<Paste> pastes;
    std::vector<cv::Point> examined;
};

void PrintTo(const TagCase& c, std::ostream* os) {
    *os << c.name;
}

class StrictTagPoints : public ::testing::TestWithParam<TagCase> {};

// The area where points are kept: x >= 80, 54 <= y <= 270.
TEST_P(StrictTagPoints, AreThoseOfTheWholeScreenshotInTheKeptArea) {
    const TagCase& c = GetParam();
    const cv::Mat tag = make_tag();
    cv::Mat screen(kHeight, kWidth, CV_8UC3, cv::Scalar(90, 100, 110));
    for (const Paste& p : c.pastes) {
        const cv::Mat patch = p.score >= 1.0 ? tag : weakened(tag, p.score);
        patch.copyTo(screen(cv::Rect(p.at, tag.size())));
    }
    const std::vector<StrictTagPoint> points = strict_tag_points(screen, tag);
    std::vector<cv::Point> at;
    for (const StrictTagPoint& p : points) {
        at.emplace_back(p.x, p.y);
    }
    EXPECT_EQ(at, c.examined);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrictTagPoints,
    ::testing::Values(TagCase{"StrongTagsInRowOrder",
                              {{{300, 200}, 1.0}, {{150, 100}, 1.0}},
                              {{150, 100}, {300, 200}}},
                      TagCase{"OneWeakTagIsTheSingleBest", {{{200, 150}, 0.68}}, {{200, 150}}},
                      TagCase{"TooWeakATagEndsTheScale", {{{200, 150}, 0.60}}, {}},
                      TagCase{"AStrongTagOutsideHidesTheWeakOneInside",
                              {{{200, 150}, 0.68}, {{20, 150}, 1.0}},
                              {}},
                      TagCase{"AStrongerWeakTagOutsideIsTheDroppedSingleBest",
                              {{{200, 150}, 0.66}, {{200, 10}, 0.70}},
                              {}},
                      TagCase{"AWeakerTagOutsideLeavesTheSingleBestInside",
                              {{{200, 150}, 0.70}, {{200, 10}, 0.66}},
                              {{200, 150}}},
                      TagCase{"AStrongTagOutsideDoesNotHideOneInside",
                              {{{200, 150}, 1.0}, {{200, 280}, 1.0}},
                              {{200, 150}}},
                      TagCase{"TheAreaEdgesAreKept",
                              {{{300, 270}, 1.0}, {{80, 54}, 1.0}},
                              {{80, 54}, {300, 270}}},
                      TagCase{"JustOutsideTheEdgesIsDropped",
                              {{{79, 100}, 1.0}, {{200, 53}, 1.0}, {{300, 271}, 1.0}},
                              {}}),
    [](const ::testing::TestParamInfo<TagCase>& info) { return info.param.name; });

}  // namespace
}  // namespace korvane
