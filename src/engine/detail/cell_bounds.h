#pragma once

// Bounds on the correlation of whole cells of windows, from the capture's blocks.
//
// The capture is cut into blocks of k x k pixels (a grid fixed to the capture, so it is shared
// by every template and scale). Each pixel is its block's mean plus a residual whose sum over
// the block is zero. For a window at p, the correlation with the zero-mean template T' is then
//
//   N(p) = sum_b mean_b tau_p(b) + sum_i residual(p + i) T'(i)
//
// where tau_p(b) sums T' over the template pixels that fall into block b. The k x k positions
// of one cell (p = k P + phi) see the same blocks; their template block sums differ by the
// phase phi only. With tau_avg the average over the phases (every tau sums to 0, since T' does):
//
//   sum_b mean_b tau_p(b) <= sum_b mean_b tau_avg(b) + A(P) * max_phi ||tau_phi - tau_avg||
//   sum_i residual T'     <= R(P) * max_phi E(phi)
//
// by Cauchy-Schwarz, with A(P) the spread of the block means over the cell's blocks, R(P) the
// root of their residual energies and E(phi) the template's energy left once the mean of every
// block it covers whole is taken out (partly covered blocks keep all of it). A window's spread
// is at least that of the blocks every window of the cell covers whole. So for every window of
// the cell
//
//   score(p) <= (C(P) + A(P) D + R(P) E) / (sqrt(core spread(P)) ||T'||)
//
// and a cell whose bound is below the threshold holds no hit: its windows are decided without
// their scores. Every quantity is computed in double precision from exact integer sums, and the
// comparison keeps a relative margin of 1e-6 (far above the round-off of the sums, and above the
// single-precision rounding of a stored score), so a pruned window's stored score could never
// have reached the threshold.

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace korvane::engine {

// Block statistics of one capture at one block size.
struct BlockGrid {
    int k = 0;
    int cn = 1;
    int rows = 0;  // blocks down: ceil(H / k)
    int cols = 0;  // blocks across: ceil(W / k)
    // Per channel, the block means (rows x cols, row-major).
    std::vector<double> mean[3];
    // Per channel, 2-D prefix sums ((rows + 1) x (cols + 1)) of the means, of their squares
    // and of the residual energies (sum of squares less the square of the sum over the
    // pixel count, per block).
    std::vector<double> pm[3], pm2[3], pe[3];
    // 2-D prefix sums of the blocks' pixel sums per channel and of their squared values over
    // all channels (exact integers).
    std::vector<std::int64_t> ps[3], pq;
    // The largest prefix entries, for the round-off margins of differences of them.
    double pm2_total[3] = {0, 0, 0};
    double pe_total[3] = {0, 0, 0};
};

// The grid of `image` (CV_8UC1 or CV_8UC3) at block size `k`.
BlockGrid block_grid(const cv::Mat& image, int k);

// The block size for a template of `templ` over a capture of `image`: the finest of 4, 8 and
// 16 whose cell correlations cost at most a budget of multiply-adds.
int cell_block_size(cv::Size image, cv::Size templ);

// Whether the bounds of a template may prune cells at all, from one cheap pass over it: not when
// the energy its blocks of phase 0 keep once their means are taken out reaches the threshold's
// share of its energy (text and fine texture at this block size), since the residual term alone
// then takes a typical window's bound past the threshold. Only a shortcut: the bounds are
// proofs either way.
bool cells_may_prune(const cv::Mat& templ, int k, double threshold);

// What a template at one scale needs for the cell bounds.
struct CellTemplate {
    int k = 0;
    int cn = 1;
    int lh = 0;  // blocks any window of a cell touches, down and across
    int lw = 0;
    std::vector<double> avg[3];  // tau_avg per channel (lh x lw)
    double avg_norm[3] = {0, 0, 0};
    double spread_d[3] = {0, 0, 0};    // max over phases of ||tau_phi - tau_avg||
    double residual_e[3] = {0, 0, 0};  // max over phases of E(phi)
    double norm = 0.0;                 // ||T'|| over every channel
};

CellTemplate cell_template(const cv::Mat& templ, int k);

// The cells of a score map of `rows` x `cols` windows, k x k windows each.
struct CellVerdicts {
    int rows = 0;
    int cols = 0;
    // Per cell (row-major): whether a window of it may reach the threshold with the template
    // (high) and with the inverted template (low).
    std::vector<std::uint8_t> high, low;
    std::int64_t open_high = 0;
    std::int64_t open_low = 0;
};

// Bounds every cell of the score map of `tmpl` over the grid's capture against `threshold`
// (0 < threshold <= 1); with `want_low` also for the inverted template.
CellVerdicts bound_cells(const BlockGrid& grid, const CellTemplate& tmpl, int map_rows,
                         int map_cols, cv::Size templ_size, double threshold, bool want_low);

}  // namespace korvane::engine
