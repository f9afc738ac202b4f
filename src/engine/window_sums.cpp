/*
 * Keeps, for a band of h rows, each column's sum per channel in s and its sum of squares over the
 * channels in q. start() fills them for the first band, slide() moves the band by adding one row
 * and taking another away, and prefix() turns them into running totals.
 */
#include "engine/detail/window_sums.h"

namespace korvane::engine {

void RunningSums::start(const cv::Mat& image, int first, int h, const RowKernels& kernels) {
    slide_gray_ = kernels.slide_gray;
    const int n = image.cols * image.channels();
    s.assign(static_cast<std::size_t>(n), 0);
    q.assign(static_cast<std::size_t>(image.cols), 0);
    for (int r = first; r < first + h; ++r) {
        slide(image, nullptr, image.ptr<std::uint8_t>(r));
    }
}

void RunningSums::slide(const cv::Mat& image, const std::uint8_t* out, const std::uint8_t* in) {
    const int cols = image.cols;
    const int cn = image.channels();
    std::int32_t* ps = s.data();
    std::int32_t* pq = q.data();
    if (cn == 1) {
        if (out != nullptr) {
            slide_gray_(out, in, ps, pq, cols);
            return;
        }
        for (int j = 0; j < cols; ++j) {
            const std::int32_t a = in[j];
            ps[j] += a;
            pq[j] += a * a;
        }
        return;
    }
    for (int j = 0; j < cols; ++j) {
        std::int32_t dq = 0;
        for (int k = 0; k < cn; ++k) {
            const std::int32_t a = in[j * cn + k];
            const std::int32_t b = out != nullptr ? out[j * cn + k] : 0;
            ps[j * cn + k] += a - b;
            dq += a * a - b * b;
        }
        pq[j] += dq;
    }
}

// Entry j + 1 holds the total of columns 0 to j, so columns x to x + w - 1 sum to c[x + w] - c[x].
// Column sums 4, 7, 2 give 0, 4, 11, 13, and columns 1 and 2 make 13 - 4 = 9. acc has three slots,
// so cn may be at most 3.
void RunningSums::prefix(int cols, int cn, std::int64_t* const* cs, std::int64_t* cq) const {
    std::int64_t acc[3] = {0, 0, 0};
    std::int64_t qacc = 0;
    cq[0] = 0;
    if (cn == 1) {
        std::int64_t* c0 = cs[0];
        c0[0] = 0;
        for (int j = 0; j < cols; ++j) {
            acc[0] += s[static_cast<std::size_t>(j)];
            qacc += q[static_cast<std::size_t>(j)];
            c0[j + 1] = acc[0];
            cq[j + 1] = qacc;
        }
        return;
    }
    for (int k = 0; k < cn; ++k) {
        cs[k][0] = 0;
    }
    for (int j = 0; j < cols; ++j) {
        for (int k = 0; k < cn; ++k) {
            acc[k] += s[static_cast<std::size_t>(j * cn + k)];
            cs[k][j + 1] = acc[k];
        }
        qacc += q[static_cast<std::size_t>(j)];
        cq[j + 1] = qacc;
    }
}

}  // namespace korvane::engine
