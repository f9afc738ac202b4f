#pragma once

// The per-row kernels of the normalisation, shared by the engine and the kernel files that
// implement them (row_kernels.inc and its per-instruction-set copies). Only data and
// function-pointer tables here: the kernel files are compiled with different instruction sets,
// so no inline function may be shared with them.

#include <cstddef>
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

// The extremes over a row of score - error and score + error. No member initialisers (the
// kernels start them at -1e300 and 1e300), so that no constructor is shared with them.
struct RowBounds {
    double max_lo;  // max over the row of score - error
    double max_hi;  // max of score + error
    double min_lo;  // min of score - error
    double min_hi;  // min of score + error
};

struct RowKernels {
    // Scores one row of windows: per window the score and a bound on its error.
    RowBounds (*score_row)(const RowInputs& in, float* score, float* err);
    // Takes the gray row `out` out of the running column sums and `in` into them (ps: pixel
    // sums, pq: sums of squares, one per column).
    void (*slide_gray)(const std::uint8_t* out, const std::uint8_t* in, std::int32_t* ps,
                       std::int32_t* pq, int cols);
    // Folds the row `c` into running extremes per column: hi = max(hi, c), lo = min(lo, c).
    void (*fold_extremes)(const float* c, float* hi, float* lo, int cols);
    // The exact sum of a[y][x] b[y][x] over `rows` rows of `len` bytes (rows `astep` and
    // `bstep` bytes apart; partial sums are widened to 64 bits before they could overflow).
    std::int64_t (*dot_u8)(const std::uint8_t* a, std::ptrdiff_t astep, const std::uint8_t* b,
                           std::ptrdiff_t bstep, int len, int rows);
};

RowKernels generic_row_kernels();
RowKernels avx2_row_kernels();

}  // namespace korvane::engine
