#pragma once

// The window sums of the normalisation: running sums over the template's height of every
// column of the capture, and prefix sums of them along a row.

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

#include "engine/detail/row_kernels.h"

namespace korvane::engine {

// Sums over the template's height of every column of the capture, kept up to date as the
// window row moves down: per column and channel the pixel sum, and per column the sum of the
// squares over all channels. Exact in 32 bits for templates up to 11000 rows.
struct RunningSums {
    std::vector<std::int32_t> s;  // (column, channel) interleaved like the pixels
    std::vector<std::int32_t> q;  // per column

    // The sums over the `h` rows from row `first` on; gray rows slide with `kernels` from then
    // on.
    void start(const cv::Mat& image, int first, int h, const RowKernels& kernels);

    // Takes the row `out` (none when null) out of the sums and `in` into them.
    void slide(const cv::Mat& image, const std::uint8_t* out, const std::uint8_t* in);

    // Prefix sums along the row: cs[k][j] and cq[j] over the columns before j, so that the
    // window sums of the positions of a row are differences of two entries.
    void prefix(int cols, int cn, std::int64_t* const* cs, std::int64_t* cq) const;

  private:
    void (*slide_gray_)(const std::uint8_t* out, const std::uint8_t* in, std::int32_t* ps,
                        std::int32_t* pq, int cols) = nullptr;
};

}  // namespace korvane::engine
