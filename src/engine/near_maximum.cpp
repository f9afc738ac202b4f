/*
 * Narrows a score map down to the windows that may hold its maximum or minimum, and scores single
 * windows from integer sums. Rows of approximate scores with error bounds go through scan, which
 * tightens a running bound and collects items; finish must follow the last scan, as it prunes the
 * items and turns them into points. Separately, exact_score combines the sums from template_stats
 * with the window's own and passes them to score_from_sums.
 */
#include "engine/detail/near_maximum.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace korvane::engine {

namespace {

// The 32-bit accumulator holds at most 33025 products of 255 x 255, so len, which counts bytes and
// not pixels, must not exceed that.
std::int64_t dot_u8(const std::uint8_t* a, const std::uint8_t* b, int len) {
    std::int32_t acc = 0;
    for (int i = 0; i < len; ++i) {
        acc += static_cast<std::int32_t>(a[i]) * static_cast<std::int32_t>(b[i]);
    }
    return acc;
}

// TM_CCOEFF_NORMED's final step: the correlation over the product of the norms, with its
// guard for windows that are flat up to round-off.
double normed(double num, double diff2, double wnd_sum2, double templ_norm) {
    if (diff2 <= std::min(0.5, 10 * FLT_EPSILON * wnd_sum2)) {
        return 0.0;
    }
    const double t = std::sqrt(diff2) * templ_norm;
    if (std::fabs(num) < t) {
        return num / t;
    }
    if (std::fabs(num) < t * 1.125) {
        return num > 0 ? 1.0 : -1.0;
    }
    return 0.0;
}

}  // namespace

TemplStats template_stats(const cv::Mat& templ, const cv::Mat& mask01) {
    TemplStats ts;
    ts.cn = templ.channels();
    for (int y = 0; y < templ.rows; ++y) {
        const std::uint8_t* t = templ.ptr<std::uint8_t>(y);
        const std::uint8_t* m = mask01.empty() ? nullptr : mask01.ptr<std::uint8_t>(y);
        for (int x = 0; x < templ.cols; ++x) {
            if (m != nullptr && m[x] == 0) {
                continue;
            }
            ++ts.n;
            for (int k = 0; k < ts.cn; ++k) {
                const std::int64_t v = t[x * ts.cn + k];
                ts.sum[k] += v;
                ts.sqsum[k] += v * v;
            }
        }
    }
    for (int k = 0; k < ts.cn; ++k) {
        // Adds n times the channel's summed squared deviation from its mean, still in integers:
        // values 1 and 3 give 2 x 10 - 4 x 4 = 4, a flat channel exactly 0.
        ts.spread += ts.n * ts.sqsum[k] - ts.sum[k] * ts.sum[k];
    }
    return ts;
}

double score_from_sums(std::int64_t sit, const std::int64_t* wsum, std::int64_t wsq,
                       const TemplStats& ts, double templ_norm) {
    const double inv_area = 1.0 / ts.n;
    // Scaling by n keeps the numerator an integer until the single division at the end. Template
    // 1, 3 over window 2, 6 gives 2 x 20 - 8 x 4 = 8, hence a correlation of 4.
    std::int64_t nnum = static_cast<std::int64_t>(ts.n) * sit;
    double wnd_mean2 = 0;
    const double wnd_sum2 = static_cast<double>(wsq);
    for (int k = 0; k < ts.cn; ++k) {
        const double t = static_cast<double>(wsum[k]);
        nnum -= wsum[k] * ts.sum[k];
        wnd_mean2 += t * t;
    }
    wnd_mean2 *= inv_area;
    const double diff2 = std::max(wnd_sum2 - wnd_mean2, 0.0);
    return normed(static_cast<double>(nnum) / ts.n, diff2, wnd_sum2, templ_norm);
}

// Sums every pixel of the window, so ts must come from template_stats without a mask, and the
// template placed at p must lie inside the image.
double exact_score(const cv::Mat& image, const cv::Mat& templ, const TemplStats& ts,
                   double templ_norm, cv::Point p) {
    const int cn = image.channels();
    const int w = templ.cols;
    const int h = templ.rows;
    std::int64_t sit = 0;
    std::int64_t wsum[3] = {0, 0, 0};
    std::int64_t wsq = 0;
    for (int r = 0; r < h; ++r) {
        const std::uint8_t* row = image.ptr<std::uint8_t>(p.y + r) + p.x * cn;
        sit += dot_u8(row, templ.ptr<std::uint8_t>(r), w * cn);
        for (int i = 0; i < w * cn; ++i) {
            const std::int64_t v = row[i];
            wsum[i % cn] += v;
            wsq += v * v;
        }
    }
    return score_from_sums(sit, wsum, wsq, ts, templ_norm);
}

bool row_major(cv::Point a, cv::Point b) {
    return a.y != b.y ? a.y < b.y : a.x < b.x;
}

void Candidates::scan(const float* s, const float* e, int cols, int y, const RowBounds& rb,
                      int x0) {
    if (overflow) {
        return;
    }
    // Skip rows that cannot hold a candidate.
    if (high) {
        bound = std::max(bound, rb.max_lo);
        if (rb.max_hi < bound) {
            return;
        }
    } else {
        bound = std::min(bound, rb.min_hi);
        if (rb.min_lo > bound) {
            return;
        }
    }
    for (int x = 0; x < cols; ++x) {
        const double lo = static_cast<double>(s[x]) - e[x];
        const double hi = static_cast<double>(s[x]) + e[x];
        if (high) {
            bound = std::max(bound, lo);
            if (hi >= bound) {
                items.push_back({{x0 + x, y}, s[x], e[x]});
            }
        } else {
            bound = std::min(bound, hi);
            if (lo <= bound) {
                items.push_back({{x0 + x, y}, s[x], e[x]});
            }
        }
    }
    // Items admitted under an earlier, looser bound may no longer qualify, so prune runs before
    // the list is given up. An overflow is final: later scans return at once.
    if (items.size() > 4 * cap) {
        prune();
        if (items.size() > cap) {
            overflow = true;
            items.clear();
        }
    }
}

void Candidates::prune() {
    std::erase_if(items, [&](const Item& it) {
        return high ? static_cast<double>(it.s) + it.e < bound
                    : static_cast<double>(it.s) - it.e > bound;
    });
}

void Candidates::finish() {
    if (!overflow) {
        prune();
        if (items.size() > cap) {
            overflow = true;
        }
    }
    // After an overflow points stays empty, so the flag has to be read before the list; otherwise
    // points keep the order in which they were scanned.
    points.clear();
    if (!overflow) {
        for (const Item& it : items) {
            points.push_back(it.p);
        }
    }
    items.clear();
}

}  // namespace korvane::engine
