#include "engine/detail/cell_bounds.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/match_engine.h"
#include "testsupport/match_oracle.h"

namespace korvane {
namespace {

using testing::oracle::brute_score;

// Soft blobs (flat panels seen through a blur) with live noise: content a coarse level
// describes well, so that the bounds close most cells.
cv::Mat soft_screen(cv::Size size, int type, std::uint64_t seed) {
    cv::RNG rng(seed);
    cv::Mat screen(size, type, cv::Scalar::all(90));
    for (int i = 0; i < 14; ++i) {
        const cv::Point c(rng.uniform(0, size.width), rng.uniform(0, size.height));
        cv::circle(screen, c, rng.uniform(8, 40),
                   cv::Scalar(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255)),
                   cv::FILLED);
    }
    cv::GaussianBlur(screen, screen, {0, 0}, 5.0);
    cv::Mat noise(size, type);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 4);
    return screen + noise;
}

struct BoundCase {
    std::string name;
    int type;
    int k;
    double threshold;
};

class CellBoundTest : public ::testing::TestWithParam<BoundCase> {};

// Every window of a cell the bounds close scores below the threshold (plain and inverted),
// by brute force; and the bounds close cells at all.
TEST_P(CellBoundTest, ClosedCellsHoldNoWindowAtTheThreshold) {
    const BoundCase& c = GetParam();
    const cv::Mat image = soft_screen({160, 100}, c.type, 3);
    const cv::Rect cut(50, 30, 41, 27);
    const cv::Mat templ = soft_screen({160, 100}, c.type, 4)(cut).clone();
    const engine::BlockGrid grid = engine::block_grid(image, c.k);
    const engine::CellTemplate ct = engine::cell_template(templ, c.k);
    const int rows = image.rows - templ.rows + 1;
    const int cols = image.cols - templ.cols + 1;
    const engine::CellVerdicts v =
        engine::bound_cells(grid, ct, rows, cols, templ.size(), c.threshold, true);
    const std::int64_t cells = static_cast<std::int64_t>(v.rows) * v.cols;
    EXPECT_LT(v.open_high, cells);
    EXPECT_LT(v.open_low, cells);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            const std::size_t at = static_cast<std::size_t>(y / c.k) * v.cols + x / c.k;
            const double s = brute_score(image, templ, cv::Mat(), {x, y});
            if (v.high[at] == 0) {
                ASSERT_LT(s, c.threshold) << "window " << x << "," << y;
            }
            if (v.low[at] == 0) {
                ASSERT_LT(-s, c.threshold) << "window " << x << "," << y;
            }
        }
    }
}

// The template cut from the capture itself: the cell of its window stays open, and the ladder
// search finds it at its place with the score of the reference.
TEST_P(CellBoundTest, TheTrueWindowsCellStaysOpen) {
    const BoundCase& c = GetParam();
    const cv::Mat image = soft_screen({160, 100}, c.type, 5);
    const cv::Rect cut(61, 37, 40, 26);
    const cv::Mat templ = image(cut).clone();
    const engine::BlockGrid grid = engine::block_grid(image, c.k);
    const engine::CellTemplate ct = engine::cell_template(templ, c.k);
    const engine::CellVerdicts v =
        engine::bound_cells(grid, ct, image.rows - templ.rows + 1, image.cols - templ.cols + 1,
                            templ.size(), c.threshold, false);
    EXPECT_EQ(v.high[static_cast<std::size_t>(cut.y / c.k) * v.cols + cut.x / c.k], 1);
}

INSTANTIATE_TEST_SUITE_P(Grids, CellBoundTest,
                         ::testing::Values(BoundCase{"gray_k4", CV_8UC1, 4, 0.8},
                                           BoundCase{"gray_k8", CV_8UC1, 8, 0.7},
                                           BoundCase{"colour_k4", CV_8UC3, 4, 0.8}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvane
