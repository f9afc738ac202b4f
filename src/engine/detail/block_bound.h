#pragma once

// A bound on the scores of a block of neighbouring windows, from sums the whole block shares,
// so that a search that needs only its decision can leave the windows of a block that cannot
// reach the threshold unscored.
//
// Every window of a block of positions x0 .. x1, y0 .. y1 (inclusive) covers the common region
// x1 .. x0 + w - 1, y1 .. y0 + h - 1 of the capture. For a window W and a region R inside it,
// per channel
//
//     sum over R of (v - mean_R)^2  =  min over c of sum over R of (v - c)^2
//                                  <=  sum over R of (v - mean_W)^2
//                                  <=  sum over W of (v - mean_W)^2,
//
// so the spread of the common region (summed over the channels) is a lower bound of every
// window's spread `diff2`. A window's score is num / (sqrt(diff2) * templ_norm); with `num` at
// most `num_high` in the block, the score of every window is below
//
//     ceiling = num_high / (sqrt(common spread) * templ_norm)     (num_high > 0),
//
// and below 0 when num_high <= 0. TM_CCOEFF_NORMED's guards only lower a score further: a
// window flat up to round-off scores 0, and |num| reaches sqrt(diff2) * templ_norm (the ratio
// clipped to +-1, or 0) only when num_high / (sqrt(diff2) * templ_norm) >= 1, which a ceiling
// below a threshold of at most 1 excludes. The block is decided when the ceiling, enlarged by
// kBlockMargin, is below the threshold: the margin covers the round-off of the few operations
// here (relative, a few units in 2^-53) and the rounding of an exact score to the map's single
// precision (half a unit in 2^-24), which could otherwise lift a score just below the threshold
// onto it.

#include <cstdint>
#include <vector>

namespace korvane::engine {

// The side of the square blocks of windows a template of w x h is bounded by: about a sixth of
// its smaller side (the common region keeps most of each window), at most 8.
[[nodiscard]] int block_side(int w, int h);

// What the bounds of one score map's blocks need.
struct BlockInputs {
    int rows = 0;  // the map's
    int cols = 0;
    int w = 0;  // the template's
    int h = 0;
    bool want_min = false;  // the inverted template too (its scores are the plain ones negated)
    double threshold = 0;
    double templ_norm = 0;
    double inv_dft = 0;  // the correlation's scale
    // A bound on what a window's numerator adds to its scaled correlation: the template-mean
    // term and the spectral round-off.
    double slack = 0;
};

// Rows begin .. end - 1 of a map.
struct RowRun {
    int begin = 0;
    int end = 0;
};

// The blocks of a map's windows, `side` x `side` positions each (the last row and column of
// blocks cut by the map's edges), and which of them the bounds leave open.
struct OpenBlocks {
    int side = 1;
    int block_rows = 0;
    int block_cols = 0;
    std::vector<std::uint8_t> open;  // row-major, 1 for a block left open
    [[nodiscard]] bool is_open(int row, int col) const {
        return open[static_cast<std::size_t>(row) * static_cast<std::size_t>(block_cols) +
                    static_cast<std::size_t>(col)] != 0;
    }
    // The runs of map rows that hold an open block.
    [[nodiscard]] std::vector<RowRun> row_runs(int map_rows) const;
    // The runs of map columns of the open blocks of one row of blocks (into `runs`).
    void column_runs(int row, int map_cols, std::vector<RowRun>& runs) const;
};

// Adds begin .. end - 1 to `runs`, in order: to the last run when it ends at `begin`.
void append_run(std::vector<RowRun>& runs, int begin, int end);

// Relative margin of a block's decision.
inline constexpr double kBlockMargin = 1e-6;

// Exact sums over a block's common region: its pixel count, the pixel sum per channel and the
// sum of the squares over all channels.
struct CommonSums {
    std::int64_t area = 0;
    int cn = 1;
    std::int64_t sum[3] = {0, 0, 0};
    std::int64_t sqsum = 0;
};

// The spread of the common region: sum over its pixels and channels of (v - channel mean)^2.
// Exact to double rounding (the integer area * sqsum - sum of sum^2 is exact in 64 bits for
// regions up to 2^31 / 3 pixels of 8-bit values).
[[nodiscard]] double common_spread(const CommonSums& c);

// The ceiling above: no window of the block scores above it. +infinity when the common region
// is flat and num_high is above 0.
[[nodiscard]] double block_ceiling(double num_high, double spread_low, double templ_norm);

// Whether every window of the block scores below `threshold` (above 0), as a map of single
// precision scores compares them.
[[nodiscard]] bool block_below(double num_high, double spread_low, double templ_norm,
                               double threshold);

}  // namespace korvane::engine
