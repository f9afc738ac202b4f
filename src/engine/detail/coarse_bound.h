#pragma once

// A coarse level that proves a whole gray score map below a threshold before its full-size
// transforms: bounds over blocks of b x b window positions from statistics of the capture's
// b x b boxes, correlated with the template's b x b cells at 1/b of the resolution.
//
// The proof. Let T' be the zero-mean template (w x h), extended by 0 to whole cells: cell k
// covers template pixels b k .. b k + b - 1 (both axes). For the window at p and its cell k,
// X(u) = I(p + b k + u), u in the cell, is the capture's box at q = p + b k. Wherever T' is 0
// (the cell's part beyond the template) X may be given any value; where it leaves the capture
// it is given the mean m of the box's part inside the capture, so that X's mean is m and its
// spread sum (X - m)^2 is S, the spread of that part. With a_k the sum of T' over the cell and
// r_k = sqrt(sum over the cell of (T'(u) - a_k / b^2)^2),
//
//     sum_u T'(u) X(u) = a_k m + sum_u (T'(u) - a_k / b^2) (X(u) - m)   (the second factor sums
//                                                                        to 0 over the cell)
//                     <= a_k m + r_k sqrt(S)                            (Cauchy-Schwarz).
//
// Summed over the cells, num(p) <= sum_k a_k m(p + b k) + r_k sqrt(S(p + b k)). For a block of
// positions p = P + d, d in 0 .. b - 1 (both axes), every q = P + b k + d lies among the b x b
// boxes that start in the grid cell Q = P + b k; with M(Q), L(Q) the largest and least box mean
// there and R(Q) the largest spread,
//
//     a_k m(q) <= a_k (M + L) / 2 + |a_k| (M - L) / 2,      sqrt(S(q)) <= sqrt(R(Q)),
//
// so every window of the block has
//
//     num <= U(P) = corr(mid, a)(P) + corr(rad, |a|)(P) + corr(root, r)(P)
//     num >= D(P) = corr(mid, a)(P) - corr(rad, |a|)(P) - corr(root, r)(P)
//
// (the inverted template's numerator is -num), correlations over the grid of cells. Boxes that
// start outside the capture belong to no window (a window's cells start inside it) and are left
// out of M, L and R. The denominator is bounded by the spread of the block's common region (see
// block_bound.h), and the block decided by block_below.
//
// Round-off. The template's sums are exact: they are kept multiplied by the pixel count n, so
// n a_k is an integer and the n a_k sum to exactly 0 (mid may then be offset by any constant).
// n r_k is computed from exact integer sums and enlarged by 1e-12 of its cell's squares, above
// the double rounding of the subtraction. The correlations are computed through double
// precision transforms, whose error at any output is below c log2(N) 2^-53 |x|_1 |y|_2 (c of
// order 10); each correlation adds kCoarseRound (x |x|_1 + grid x range) x |y|_2, ten thousand
// times that and above the rounding of the box statistics too.

#include <opencv2/core.hpp>

#include <cstdint>

namespace korvane::engine {

// The side of the boxes, the cells and the blocks of positions, and of the finer level tried
// where the first leaves blocks open.
inline constexpr int kCoarseSide = 8;
inline constexpr int kCoarseFineSide = 4;
// The fine level's open blocks are searched window by window when their products (windows x
// template pixels) are at most this many times the capture's pixel count.
inline constexpr std::int64_t kRegionBudget = 64;
// The fine level is tried after the first only where that left at most 1 / kFineGate of its
// blocks open: over dense texture it would fail too, and its capture grids cost as much as a
// scale's bounds.
inline constexpr std::size_t kFineGate = 4;
// What the first level says of a scale: every window below the threshold, a few blocks open
// (worth the fine level), or many.
enum class CoarseVerdict { miss, few_open, many_open };
// Templates from this many cells on both axes are tried at the coarse level, up to this many
// pixels (a cell's sum of v^2 below then stays within 64 bits: 64 (2^20 x 255)^2 < 2^63).
inline constexpr int kCoarseMinCells = 2;
inline constexpr std::int64_t kCoarseMaxArea = std::int64_t{1} << 20;
// A ladder search stops trying the coarse level once it has failed on this many more scales
// than it decided (dense text on the capture): its other scales go straight to the full search.
inline constexpr int kCoarseGiveUp = 2;
// The correlations' round-off allowance, relative to |x|_1 |y|_2.
inline constexpr double kCoarseRound = 1e-12;

// The capture's box statistics over the grid of b x b cells and their spectra.
struct CoarseCapture {
    int side = kCoarseSide;
    cv::Size image;  // the capture's size
    cv::Size grid;   // cells: (W + b - 1) / b + 1 by (H + b - 1) / b + 1
    cv::Size dft;    // the transforms' size, at least the grid's
    // CV_64F, grid sized: (M + L) / 2 less `offset`, (M - L) / 2 and sqrt(R).
    cv::Mat mid, rad, root;
    double offset = 0.0;
    // Spectra (cv::dft's packed layout, dft sized).
    cv::Mat mid_spec, rad_spec, root_spec;
    // The round-off allowance's capture side for each correlation: |x|_1 + grid x range.
    double mid_weight = 0.0, rad_weight = 0.0, root_weight = 0.0;
};

// From the capture's integral images (sums CV_32S and squares CV_64F, one channel, as
// cv::integral gives them) of a capture of `image` size.
[[nodiscard]] CoarseCapture coarse_capture(const cv::Mat& isum, const cv::Mat& isq, cv::Size image,
                                           int side = kCoarseSide);

// Whether a w x h template is tried at the coarse level.
[[nodiscard]] bool coarse_fits(int w, int h, int side = kCoarseSide);

// The bounds U and D of every block of positions of a gray template (CV_8UC1) over the
// capture: CV_64F, one entry per block of the score map ((rows + b - 1) / b by
// (cols + b - 1) / b), in units of n x num (n the template's pixel count). `low` is filled only
// when asked for (the inverted template).
struct CoarseBounds {
    cv::Mat high;
    cv::Mat low;
};
// Scratch for coarse_bounds, reused from scale to scale.
struct CoarseScratch {
    cv::Mat a, abs_a, r;  // dft sized
    cv::Mat a_spec, abs_spec, r_spec, product, sum, first;
};
void coarse_bounds(const CoarseCapture& capture, const cv::Mat& templ, bool want_low,
                   CoarseScratch& scratch, CoarseBounds& out);

}  // namespace korvane::engine
