#pragma once

// The per-row kernels of the normalisation: scoring one row of windows, and sliding the running
// column sums of a gray capture down one row.

#include <cstdint>

namespace korvane::engine {

// One row of score-map windows: the correlation from the spectral product, normalised with the
// window sums of the capture.
struct RowInputs {
    const float* corr = nullptr;
    // Per channel, prefix sums along the row of the column sums over the template's height,
    // and the channel total of the same for the squared values: a window's sums are the
    // differences of the entries at its right and left edges.
    const std::int64_t* cs[3] = {nullptr, nullptr, nullptr};
    const std::int64_t* cq = nullptr;
    int cn = 1;
    int cols = 0;
    int w = 0;
    double inv_dft = 0;
    double inv_area = 0;
    double templ_norm = 0;
    double error_num = 0;
    double sigma[3] = {0, 0, 0};
    double offset[3] = {0, 0, 0};
};

// The extremes over a row of score - error and score + error.
struct RowBounds {
    double max_lo = -1e300;  // max over the row of score - error
    double max_hi = -1e300;  // max of score + error
    double min_lo = 1e300;   // min of score - error
    double min_hi = 1e300;   // min of score + error
};

// Scores one row of windows: per window the score and a bound on its error.
RowBounds score_row(const RowInputs& in, float* score, float* err);

// Takes the gray row `out` out of the running column sums and `in` into them (ps: pixel sums,
// pq: sums of squares, one per column).
void slide_gray(const std::uint8_t* out, const std::uint8_t* in, std::int32_t* ps, std::int32_t* pq,
                int cols);

}  // namespace korvane::engine
