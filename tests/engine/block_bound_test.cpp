#include "engine/detail/block_bound.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/match_engine.h"
#include "testsupport/match_oracle.h"

namespace korvane {
namespace {

using testing::oracle::brute_score;
using testing::oracle::engine_options;
using testing::oracle::isa_name;
using testing::oracle::kEngineIsas;

// Exact integer sums of a rectangle of an 8-bit image.
engine::CommonSums region_sums(const cv::Mat& image, const cv::Rect& r) {
    engine::CommonSums s;
    s.cn = image.channels();
    s.area = r.area();
    for (int y = r.y; y < r.y + r.height; ++y) {
        const std::uint8_t* row = image.ptr<std::uint8_t>(y);
        for (int x = r.x; x < r.x + r.width; ++x) {
            for (int k = 0; k < s.cn; ++k) {
                const std::int64_t v = row[x * s.cn + k];
                s.sum[k] += v;
                s.sqsum += v * v;
            }
        }
    }
    return s;
}

// The exact numerator of a window's score: the sum of (t - mean t)(v - mean v), from integers.
double exact_numerator(const cv::Mat& image, const cv::Mat& templ, cv::Point p) {
    const int cn = image.channels();
    const std::int64_t n = templ.total();
    std::int64_t tv = 0;
    std::int64_t ts[3] = {0, 0, 0};
    std::int64_t vs[3] = {0, 0, 0};
    for (int y = 0; y < templ.rows; ++y) {
        const std::uint8_t* t = templ.ptr<std::uint8_t>(y);
        const std::uint8_t* v = image.ptr<std::uint8_t>(p.y + y) + p.x * cn;
        for (int i = 0; i < templ.cols * cn; ++i) {
            tv += static_cast<std::int64_t>(t[i]) * v[i];
            ts[i % cn] += t[i];
            vs[i % cn] += v[i];
        }
    }
    std::int64_t num = n * tv;
    for (int k = 0; k < cn; ++k) {
        num -= ts[k] * vs[k];
    }
    return static_cast<double>(num) / static_cast<double>(n);
}

double templ_norm_of(const cv::Mat& templ) {
    const cv::Scalar mean = cv::mean(templ);
    double ss = 0;
    for (int y = 0; y < templ.rows; ++y) {
        const std::uint8_t* t = templ.ptr<std::uint8_t>(y);
        for (int i = 0; i < templ.cols * templ.channels(); ++i) {
            const double d = t[i] - mean[i % templ.channels()];
            ss += d * d;
        }
    }
    return std::sqrt(ss);
}

struct BoundCase {
    std::string name;
    cv::Mat image;
    cv::Mat templ;
};

cv::Mat noise(cv::Size size, int type, int lo, int hi, std::uint64_t seed) {
    cv::Mat m(size, type);
    cv::RNG(seed).fill(m, cv::RNG::UNIFORM, lo, hi);
    return m;
}

std::vector<BoundCase> bound_cases() {
    std::vector<BoundCase> cases;
    const cv::Mat random_gray = noise({70, 50}, CV_8UC1, 0, 256, 1);
    cases.push_back({"random", random_gray, noise({14, 11}, CV_8UC1, 0, 256, 2)});
    // The template cut from the image: windows near its place score up to 1.
    cases.push_back({"own_cut", random_gray, random_gray(cv::Rect(20, 15, 16, 12)).clone()});
    // Flat but for sharp lines one column or row apart, so that the common region of a block
    // is flat (or nearly so) while its windows are not.
    cv::Mat lines(50, 60, CV_8UC1, cv::Scalar(100));
    for (int x = 0; x < lines.cols; x += 9) {
        lines.col(x).setTo(255);
    }
    for (int y = 0; y < lines.rows; y += 7) {
        lines.row(y).setTo(0);
    }
    cv::Mat stripes(12, 18, CV_8UC1, cv::Scalar(100));
    stripes.col(0).setTo(255);
    stripes.row(11).setTo(0);
    cases.push_back({"flat_common_region", lines, stripes});
    cv::Mat nearly_flat = lines + noise(lines.size(), CV_8UC1, 0, 2, 3);
    cases.push_back({"nearly_flat_common_region", nearly_flat, stripes});
    // Extreme values: a checkerboard of 0 and 255 against its own inverse.
    cv::Mat checker(40, 48, CV_8UC1);
    for (int y = 0; y < checker.rows; ++y) {
        for (int x = 0; x < checker.cols; ++x) {
            checker.at<std::uint8_t>(y, x) = ((x / 3 + y / 2) % 2) != 0 ? 255 : 0;
        }
    }
    cv::Mat anti = 255 - checker(cv::Rect(1, 1, 18, 12));
    cases.push_back({"checker_inverse", checker, anti});
    // A ramp: the windows' spreads differ across a block.
    cv::Mat ramp(48, 64, CV_8UC1);
    for (int y = 0; y < ramp.rows; ++y) {
        for (int x = 0; x < ramp.cols; ++x) {
            ramp.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>((x * x + 3 * y) % 256);
        }
    }
    cases.push_back({"ramp", ramp, ramp(cv::Rect(30, 10, 20, 15)).clone()});
    const cv::Mat colour = noise({60, 44}, CV_8UC3, 0, 256, 4);
    cases.push_back({"colour_own_cut", colour, colour(cv::Rect(10, 12, 15, 10)).clone()});
    cv::Mat smooth;
    cv::GaussianBlur(noise({64, 48}, CV_8UC3, 0, 256, 5), smooth, {7, 7}, 2);
    cases.push_back({"colour_blurred", smooth, noise({12, 10}, CV_8UC3, 0, 256, 6)});
    return cases;
}

// For every block of windows (of the engine's side and of a few others), the ceiling from the
// block's common region and its largest exact numerator is never below a window's true score,
// and a block decided below a threshold holds no window whose single-precision score reaches
// it; the same for the inverted template (numerators negated).
TEST(BlockBound, CeilingIsNeverBelowTheTrueScoreOfAnyWindowOfTheBlock) {
    const double thresholds[] = {0.05, 0.3, 0.5, 0.8, 0.95, 0.999, 1.0};
    for (const BoundCase& c : bound_cases()) {
        SCOPED_TRACE(c.name);
        const cv::Size map(c.image.cols - c.templ.cols + 1, c.image.rows - c.templ.rows + 1);
        const double tn = templ_norm_of(c.templ);
        std::vector<double> num(static_cast<std::size_t>(map.area()));
        std::vector<double> score(num.size());
        for (int y = 0; y < map.height; ++y) {
            for (int x = 0; x < map.width; ++x) {
                const auto at = static_cast<std::size_t>(y * map.width + x);
                num[at] = exact_numerator(c.image, c.templ, {x, y});
                score[at] = brute_score(c.image, c.templ, cv::Mat(), {x, y});
            }
        }
        int decided = 0;
        for (const int side : {engine::block_side(c.templ.cols, c.templ.rows), 1, 3, 5}) {
            for (int y0 = 0; y0 < map.height; y0 += side) {
                for (int x0 = 0; x0 < map.width; x0 += side) {
                    const int x1 = std::min(x0 + side, map.width) - 1;
                    const int y1 = std::min(y0 + side, map.height) - 1;
                    const cv::Rect common(x1, y1, x0 + c.templ.cols - x1, y0 + c.templ.rows - y1);
                    const double spread = engine::common_spread(region_sums(c.image, common));
                    double high = -1e300;
                    double low = 1e300;
                    for (int y = y0; y <= y1; ++y) {
                        for (int x = x0; x <= x1; ++x) {
                            high = std::max(high, num[static_cast<std::size_t>(y * map.width + x)]);
                            low = std::min(low, num[static_cast<std::size_t>(y * map.width + x)]);
                        }
                    }
                    const double up = engine::block_ceiling(high, spread, tn);
                    const double down = engine::block_ceiling(-low, spread, tn);
                    for (int y = y0; y <= y1; ++y) {
                        for (int x = x0; x <= x1; ++x) {
                            const double s = score[static_cast<std::size_t>(y * map.width + x)];
                            ASSERT_LE(s, up + 1e-12) << "side " << side << " at " << x << "," << y;
                            ASSERT_LE(-s, down + 1e-12)
                                << "side " << side << " at " << x << "," << y;
                        }
                    }
                    for (const double thr : thresholds) {
                        const bool plain_below = engine::block_below(high, spread, tn, thr);
                        const bool inverted_below = engine::block_below(-low, spread, tn, thr);
                        decided += plain_below ? 1 : 0;
                        for (int y = y0; y <= y1; ++y) {
                            for (int x = x0; x <= x1; ++x) {
                                const auto s = static_cast<float>(
                                    score[static_cast<std::size_t>(y * map.width + x)]);
                                if (plain_below) {
                                    ASSERT_LT(s, thr) << "side " << side << " thr " << thr;
                                }
                                if (inverted_below) {
                                    ASSERT_LT(-s, thr) << "side " << side << " thr " << thr;
                                }
                            }
                        }
                    }
                }
            }
        }
        // The bound decides something in every case (or the test proves nothing).
        EXPECT_GT(decided, 0);
    }
}

TEST(BlockBound, NothingIsDecidedForThresholdsOfZeroOrLessNorOverAFlatRegion) {
    EXPECT_FALSE(engine::block_below(-5.0, 100.0, 10.0, 0.0));
    EXPECT_FALSE(engine::block_below(-5.0, 100.0, 10.0, -0.5));
    // A flat common region bounds nothing above 0, and everything at or below it.
    EXPECT_FALSE(engine::block_below(1e-9, 0.0, 10.0, 0.8));
    EXPECT_TRUE(engine::block_below(0.0, 0.0, 10.0, 0.8));
    EXPECT_EQ(engine::block_ceiling(1e-9, 0.0, 10.0), INFINITY);
    // The margin: a ceiling exactly at the threshold is not below it.
    EXPECT_FALSE(engine::block_below(8.0, 1.0, 10.0, 0.8));
    EXPECT_TRUE(engine::block_below(8.0 * (1 - 2e-6), 1.0, 10.0, 0.8));
}

// Decision-only searches at a threshold equal to the best window's score and just above it:
// the bounds' margins must leave that window to its exact score, on both kernel sets.
TEST(BlockBound, DecisionOnlySearchAtTheBestScoreDecidesAsTheFullSearch) {
    cv::Mat image(180, 320, CV_8UC1);
    cv::RNG(7).fill(image, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(image, image, {5, 5}, 1.5);
    cv::Mat templ = image(cv::Rect(101, 57, 40, 24)).clone();
    // Not quite the window: its best score is below 1.
    cv::Mat disturb(templ.size(), CV_8UC1);
    cv::RNG(8).fill(disturb, cv::RNG::UNIFORM, 0, 60);
    templ += disturb;
    const std::vector<LadderEntry> ladder = {LadderEntry{templ, cv::Mat(), true}};
    for (const EngineIsa isa : kEngineIsas) {
        SCOPED_TRACE(isa_name(isa));
        PreparedImage full(image, engine_options(1, isa));
        const LadderOutcome best = full.search(ladder, 1.5);
        ASSERT_GE(best.index, 0);
        ASSERT_LT(best.score, 1.0);
        for (const double thr : {best.score, std::nextafter(best.score, 2.0)}) {
            SCOPED_TRACE(thr);
            PreparedImage a(image, engine_options(1, isa));
            const LadderOutcome e = a.search(ladder, thr);
            PreparedImage b(image, engine_options(1, isa));
            const LadderOutcome d = b.search(ladder, thr, MissReport::decision_only);
            EXPECT_EQ(e.hit, thr == best.score);
            EXPECT_EQ(d.hit, e.hit);
            EXPECT_EQ(d.location, e.hit ? e.location : cv::Point(-1, -1));
            EXPECT_EQ(d.score, e.hit ? e.score : 0.0);
            // The bounds decided most of the map.
            EXPECT_LT(b.stats().open_blocks * 10, b.stats().blocks);
        }
    }
}

}  // namespace
}  // namespace korvane
