#include "engine/detail/coarse_bound.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/detail/row_kernels.h"
#include "engine/engine_isa.h"
#include "engine/match_engine.h"
#include "testsupport/match_oracle.h"

namespace korvane {
namespace {

using testing::oracle::brute_score;
using testing::oracle::engine_options;
using testing::oracle::expect_same_decision;
using testing::oracle::isa_name;
using testing::oracle::kEngineIsas;
using testing::oracle::kFastLadder;
using testing::oracle::ladder_of;
using testing::oracle::reference_options;

// n times the window's exact numerator, n sum(t v) - sum(t) sum(v), from integers.
std::int64_t scaled_numerator(const cv::Mat& image, const cv::Mat& templ, cv::Point p) {
    const std::int64_t n = static_cast<std::int64_t>(templ.total());
    std::int64_t tv = 0, ts = 0, vs = 0;
    for (int y = 0; y < templ.rows; ++y) {
        const std::uint8_t* t = templ.ptr<std::uint8_t>(y);
        const std::uint8_t* v = image.ptr<std::uint8_t>(p.y + y) + p.x;
        for (int x = 0; x < templ.cols; ++x) {
            tv += static_cast<std::int64_t>(t[x]) * v[x];
            ts += t[x];
            vs += v[x];
        }
    }
    return n * tv - ts * vs;
}

cv::Mat noise(cv::Size size, int lo, int hi, std::uint64_t seed) {
    cv::Mat m(size, CV_8UC1);
    cv::RNG(seed).fill(m, cv::RNG::UNIFORM, lo, hi);
    return m;
}

struct CoarseCase {
    std::string name;
    cv::Mat image;
    cv::Mat templ;
};

// Captures whose sizes leave boxes cut by the right and bottom edges, templates whose sizes
// leave cells cut by theirs, and the extremes of 8-bit values.
std::vector<CoarseCase> coarse_cases() {
    std::vector<CoarseCase> cases;
    const cv::Mat random = noise({77, 53}, 0, 256, 1);
    cases.push_back({"random", random, noise({21, 17}, 0, 256, 2)});
    cases.push_back({"own_cut", random, random(cv::Rect(30, 20, 19, 18)).clone()});
    cv::Mat smooth;
    cv::GaussianBlur(noise({93, 61}, 0, 256, 3), smooth, {0, 0}, 4);
    cv::normalize(smooth, smooth, 0, 255, cv::NORM_MINMAX);
    cases.push_back({"smooth_own_cut", smooth, smooth(cv::Rect(41, 17, 33, 23)).clone()});
    cases.push_back(
        {"smooth_live", smooth + noise(smooth.size(), 0, 4, 4), noise({16, 16}, 0, 256, 5)});
    // Sharp 0/255 checkers against their inverse: the box means jump across a cell.
    cv::Mat checker(58, 71, CV_8UC1);
    for (int y = 0; y < checker.rows; ++y) {
        for (int x = 0; x < checker.cols; ++x) {
            checker.at<std::uint8_t>(y, x) = ((x / 3 + y / 5) % 2) != 0 ? 255 : 0;
        }
    }
    cases.push_back({"checker_inverse", checker, 255 - checker(cv::Rect(2, 3, 26, 19))});
    // Flat but for thin lines: flat cells beside cells of all-or-nothing.
    cv::Mat lines(64, 80, CV_8UC1, cv::Scalar(255));
    for (int x = 5; x < lines.cols; x += 11) {
        lines.col(x).setTo(0);
    }
    cv::Mat bar(17, 24, CV_8UC1, cv::Scalar(255));
    bar.col(23).setTo(0);
    bar.row(16).setTo(0);
    cases.push_back({"lines_edge_cells", lines, bar});
    // A steep ramp: the box means move by a lot within a cell's phases.
    cv::Mat ramp(48, 90, CV_8UC1);
    for (int y = 0; y < ramp.rows; ++y) {
        for (int x = 0; x < ramp.cols; ++x) {
            ramp.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(std::min(255, 3 * x + y));
        }
    }
    cases.push_back({"ramp", ramp, ramp(cv::Rect(40, 10, 18, 30)).clone()});
    return cases;
}

// For every block of positions, U is never below n x num of any window of the block and D
// never above it, on every case, at both levels.
TEST(CoarseBound, BlockBoundsHoldEveryWindowOfTheBlock) {
    for (const int side : {engine::kCoarseSide, engine::kCoarseFineSide})
        for (const CoarseCase& c : coarse_cases()) {
            SCOPED_TRACE(c.name + " side " + std::to_string(side));
            ASSERT_TRUE(engine::coarse_fits(c.templ.cols, c.templ.rows, side));
            cv::Mat isum, isq;
            cv::integral(c.image, isum, isq, CV_32S, CV_64F);
            const engine::CoarseCapture capture =
                engine::coarse_capture(isum, isq, c.image.size(), side);
            engine::CoarseScratch scratch;
            engine::CoarseBounds bounds;
            engine::coarse_bounds(capture, c.templ, true, scratch, bounds);
            const int rows = c.image.rows - c.templ.rows + 1;
            const int cols = c.image.cols - c.templ.cols + 1;
            const int b = capture.side;
            ASSERT_EQ(bounds.high.rows, (rows + b - 1) / b);
            ASSERT_EQ(bounds.high.cols, (cols + b - 1) / b);
            double range = 0.0;
            for (int y = 0; y < rows; ++y) {
                for (int x = 0; x < cols; ++x) {
                    const auto num =
                        static_cast<double>(scaled_numerator(c.image, c.templ, {x, y}));
                    const double high = bounds.high.at<double>(y / b, x / b);
                    const double low = bounds.low.at<double>(y / b, x / b);
                    ASSERT_GE(high, num) << "at " << x << "," << y;
                    ASSERT_LE(low, num) << "at " << x << "," << y;
                    range = std::max(range, std::fabs(num));
                }
            }
            EXPECT_GT(range, 0.0);
        }
}

// Windows whose scores sit right at a threshold: a template cut from a smooth capture scores 1
// at its place, so every block around it stays open while the rest of a miss is decided.
TEST(CoarseBound, LadderDecisionsOnSmoothCapturesAreTheReferences) {
    cv::Mat smooth;
    cv::resize(noise({10, 6}, 30, 220, 11), smooth, {400, 240}, 0, 0, cv::INTER_CUBIC);
    const cv::Mat live = smooth + noise(smooth.size(), 0, 4, 12);
    const cv::Mat present = smooth(cv::Rect(150, 90, 72, 40)).clone();
    // A dialog: a frame and a label on a flat ground.
    cv::Mat absent(40, 72, CV_8UC1, cv::Scalar(35));
    cv::rectangle(absent, {3, 3}, {68, 36}, cv::Scalar(200), 2);
    cv::putText(absent, "OK", {20, 28}, cv::FONT_HERSHEY_SIMPLEX, 0.7, cv::Scalar(240), 2);
    for (const bool inverted : {false, true}) {
        SCOPED_TRACE(inverted ? "inverted" : "plain");
        expect_same_decision(live, ladder_of(present, kFastLadder, inverted), 0.8, "present");
        expect_same_decision(live, ladder_of(absent, kFastLadder, inverted), 0.8, "absent");
        if (!inverted) {
            // The coarse level decided scales of the miss (the first scale never goes to it).
            PreparedImage engine(live, engine_options());
            ASSERT_FALSE(engine
                             .search(ladder_of(absent, kFastLadder, inverted), 0.8,
                                     MissReport::decision_only)
                             .hit);
            EXPECT_GT(engine.stats().coarse_maps, 0);
        }
        // The score of the template's own place, as the threshold and just above it.
        PreparedImage reference(live, reference_options());
        const LadderOutcome best = reference.search(ladder_of(present, {1.0}, inverted), 1.5);
        ASSERT_GE(best.index, 0);
        for (const double thr : {best.score, std::nextafter(best.score, 2.0)}) {
            expect_same_decision(live, ladder_of(present, {1.0}, inverted), thr, "at its score");
        }
    }
}

// The exact dot product of byte rows, both kernel sets, against 64-bit sums: lengths around
// the registers' widths, rows apart by more than their length, and rows of 255 long enough to
// overflow 32-bit partial sums if they were not widened.
TEST(RegionSearch, DotOfByteRowsIsExact) {
    std::vector<engine::RowKernels> sets = {engine::generic_row_kernels()};
    if (runnable_engine_isa(EngineIsa::avx2) == EngineIsa::avx2) {
        sets.push_back(engine::avx2_row_kernels());
    }
    struct DotCase {
        int len;
        int rows;
        bool full;  // every byte 255
    };
    const std::vector<DotCase> cases = {{1, 1, false},    {15, 3, false},    {16, 2, false},
                                        {17, 5, false},   {33, 7, false},    {360, 90, false},
                                        {40000, 2, true}, {1000, 200, true}, {131073, 1, true}};
    for (std::size_t k = 0; k < sets.size(); ++k) {
        for (const DotCase& c : cases) {
            SCOPED_TRACE("set " + std::to_string(k) + " len " + std::to_string(c.len) + " rows " +
                         std::to_string(c.rows));
            const int step = c.len + 5;
            cv::Mat a(c.rows, step, CV_8UC1);
            cv::Mat b(c.rows, step + 3, CV_8UC1);
            if (c.full) {
                a.setTo(255);
                b.setTo(255);
            } else {
                cv::RNG(static_cast<std::uint64_t>(c.len * 31 + c.rows))
                    .fill(a, cv::RNG::UNIFORM, 0, 256);
                cv::RNG(static_cast<std::uint64_t>(c.len * 37 + c.rows))
                    .fill(b, cv::RNG::UNIFORM, 0, 256);
            }
            std::int64_t expected = 0;
            for (int y = 0; y < c.rows; ++y) {
                for (int x = 0; x < c.len; ++x) {
                    expected += static_cast<std::int64_t>(a.at<std::uint8_t>(y, x)) *
                                b.at<std::uint8_t>(y, x);
                }
            }
            EXPECT_EQ(sets[k].dot_u8(a.ptr<std::uint8_t>(), static_cast<std::ptrdiff_t>(a.step),
                                     b.ptr<std::uint8_t>(), static_cast<std::ptrdiff_t>(b.step),
                                     c.len, c.rows),
                      expected);
        }
    }
}

// A drive screen's bottom band on a live frame: smooth scenery with a strip of dense text, where
// the 8 x 8 level leaves too much open and the 4 x 4 level only the text. A prompt that is not
// shown is decided by the exact scores of the windows there, as the reference decides; shown
// at a later scale of the ladder, beside the text, it is found at the reference's scale and
// place; at the threshold of its own score and just above it the decision is the reference's.
TEST(RegionSearch, LiveBandWithTextIsDecidedByTheOpenWindowsExactScores) {
    cv::Mat hills(9, 32, CV_8UC1);
    cv::RNG(41).fill(hills, cv::RNG::UNIFORM, 40, 200);
    cv::Mat band;
    cv::resize(hills, band, {960, 270}, 0, 0, cv::INTER_CUBIC);
    const char* lines[] = {"SPEED 213 KM/H  LAP 2/3  POS 4/12", "BEST 01:42.77  LAST 01:44.03"};
    for (int i = 0; i < 2; ++i) {
        cv::putText(band, lines[i], {30, 200 + 28 * i}, cv::FONT_HERSHEY_SIMPLEX, 0.8,
                    cv::Scalar(250), 2);
    }
    cv::Mat prompt(45, 180, CV_8UC1, cv::Scalar(25));
    cv::rectangle(prompt, {2, 2}, {177, 42}, cv::Scalar(230), 2);
    cv::putText(prompt, "X  NEXT", {30, 32}, cv::FONT_HERSHEY_SIMPLEX, 0.9, cv::Scalar(240), 2);
    const std::vector<LadderEntry> ladder = ladder_of(prompt, kFastLadder, false);
    const cv::Mat frame = band + noise(band.size(), 0, 4, 42);
    PreparedImage reference(frame, reference_options());
    ASSERT_FALSE(reference.search(ladder, 0.7).hit);
    for (const EngineIsa isa : kEngineIsas) {
        for (const int workers : {1, 2}) {
            SCOPED_TRACE(isa_name(isa) + " workers " + std::to_string(workers));
            PreparedImage engine(frame, engine_options(workers, isa));
            const LadderOutcome d = engine.search(ladder, 0.7, MissReport::decision_only);
            EXPECT_FALSE(d.hit);
            EXPECT_EQ(d.index, -1);
            const MatchStats stats = engine.stats();
            EXPECT_GT(stats.region_maps, 0);
            EXPECT_GT(stats.region_windows, 0);
            // Most scales are decided before their transforms.
            EXPECT_GT(2 * (stats.coarse_maps + stats.region_maps),
                      static_cast<std::int64_t>(ladder.size()));
        }
    }
    // Shown at the ladder's 0.75 scale (index 6), just above the text.
    cv::Mat shown = band.clone();
    const LadderEntry& at = ladder[6];
    at.templ.copyTo(shown(cv::Rect(600, 150, at.templ.cols, at.templ.rows)));
    shown += noise(shown.size(), 0, 4, 43);
    expect_same_decision(shown, ladder, 0.7, "shown");
    // The shown scale after one that misses, so that it goes to the coarse levels.
    PreparedImage best_of(shown, reference_options());
    const std::vector<LadderEntry> alone = {at};
    const LadderOutcome best = best_of.search(alone, 1.5);
    ASSERT_GE(best.index, 0);
    const std::vector<LadderEntry> two = {ladder[0], at};
    for (const double thr : {best.score, std::nextafter(best.score, 2.0)}) {
        expect_same_decision(shown, two, thr, "at its score");
    }
}

}  // namespace
}  // namespace korvane
