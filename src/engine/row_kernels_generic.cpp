// The per-row kernels of the normalisation for the baseline instruction set.
#include <cfloat>
#include <cstddef>
#include <cstdint>

#include "engine/detail/row_kernels.h"

namespace korvane::engine {
namespace generic {
#include "engine/row_kernels.inc"

RowBounds score_row(const RowInputs& in, float* score, float* err) {
    // Starts from no_bounds, which score_windows updates from column 0 on; the AVX2 kernel passes
    // it only the columns its vector loops leave over.
    RowBounds rb = no_bounds();
    score_windows(in, 0, score, err, rb);
    return rb;
}

void slide_gray(const std::uint8_t* out, const std::uint8_t* in, std::int32_t* ps, std::int32_t* pq,
                int cols) {
    slide_columns(out, in, ps, pq, 0, cols);
}

void fold_extremes(const float* c, float* hi, float* lo, int cols) {
    fold_columns(c, hi, lo, 0, cols);
}

std::int64_t dot_u8(const std::uint8_t* a, std::ptrdiff_t astep, const std::uint8_t* b,
                    std::ptrdiff_t bstep, int len, int rows) {
    std::int64_t total = 0;
    for (int y = 0; y < rows; ++y) {
        // Steps are in bytes; the 64-bit total leaves room for the sum over many rows.
        total += dot_bytes(a + y * astep, b + y * bstep, 0, len);
    }
    return total;
}

}  // namespace generic

RowKernels generic_row_kernels() {
    // The order is positional and has to match RowKernels' members, as in avx2_row_kernels, so
    // that either set can be called the same way.
    return {generic::score_row, generic::slide_gray, generic::fold_extremes, generic::dot_u8};
}

}  // namespace korvane::engine
