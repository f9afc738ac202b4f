#pragma once

// The windows near a score map's maximum (or minimum), and their exact scores: every score of
// the spectral path carries a bound on its round-off, and the windows whose bound reaches the
// best score are recomputed from exact integer sums of their pixels, so that ties and
// thresholds are decided as an exact computation decides them.

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine/detail/row_kernels.h"

namespace korvane::engine {

// Windows whose score may be within the error bound of the maximum (or minimum) are
// recomputed exactly; beyond this many the float scores are kept.
constexpr std::size_t kMaxRefined = 4096;

// Exact sums of one template: per channel the sum and the sum of squares, and the channel
// sum of n * SS - S * S (zero exactly when every channel is constant).
struct TemplStats {
    int n = 0;
    int cn = 1;
    std::int64_t sum[3] = {0, 0, 0};
    std::int64_t sqsum[3] = {0, 0, 0};
    std::int64_t spread = 0;
};

// Over the pixels where `mask01` is 1 (all of them when it is empty).
TemplStats template_stats(const cv::Mat& templ, const cv::Mat& mask01);

// The score of the window at `p` of `image` from exact integer sums (no mask).
double exact_score(const cv::Mat& image, const cv::Mat& templ, const TemplStats& ts,
                   double templ_norm, cv::Point p);

// The same from the window's exact sums: sum t v over the channels, the pixel sum per channel
// and the sum of the squares over the channels (the window's sums may come from integral images).
double score_from_sums(std::int64_t sit, const std::int64_t* wsum, std::int64_t wsq,
                       const TemplStats& ts, double templ_norm);

// Row-major order of positions.
bool row_major(cv::Point a, cv::Point b);

// The windows whose true score may reach the maximum (or, for `high` false, the minimum)
// of a map: within their error bound of the best guaranteed score. Collected in row-major
// order while the bound tightens.
struct Candidates {
    Candidates(std::size_t cap_, bool high_) : cap(cap_), high(high_) {}
    std::size_t cap;
    bool high;
    bool overflow = false;
    double bound =
        high ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    struct Item {
        cv::Point p;
        float s;
        float e;
    };
    std::vector<Item> items;
    std::vector<cv::Point> points;

    // One row of scores `s` with their error bounds `e` and the row's extremes; s[0] is the
    // window at (x0, y).
    void scan(const float* s, const float* e, int cols, int y, const RowBounds& rb, int x0 = 0);
    void prune();
    // Leaves the candidates in `points` (none on overflow).
    void finish();
};

}  // namespace korvane::engine
