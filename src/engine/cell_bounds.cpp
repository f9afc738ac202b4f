// Bounds on the correlation of whole cells of windows (engine/detail/cell_bounds.h).
#include "engine/detail/cell_bounds.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvane::engine {

namespace {

// The relative margin of a cell's test: far above the round-off of the double-precision sums
// (about 1e-13 of their magnitudes) and above a stored score's single-precision rounding
// (6e-8), so that a pruned window's stored score stays below the threshold.
constexpr double kMargin = 1e-6;
// The relative round-off allowed for a difference of prefix sums, of their largest entry.
constexpr double kPrefixRound = 1e-12;
// Multiply-adds of a scale's cell correlations a block size may cost.
constexpr double kCellBudget = 12e6;

// A 2-D prefix-sum table of `rows` x `cols` values.
template <typename T, typename F>
std::vector<T> prefix_table(int rows, int cols, F value) {
    // The extra first row and column stay zero, so sums that start at the table's edge need no
    // special case, and back() is the total of all values.
    const std::size_t stride = static_cast<std::size_t>(cols) + 1;
    std::vector<T> p(stride * (static_cast<std::size_t>(rows) + 1), T{0});
    for (int r = 0; r < rows; ++r) {
        T run{0};
        for (int c = 0; c < cols; ++c) {
            run += value(r, c);
            // The row's sum so far plus the entry above. For the rows 1 2 and 3 4 the last entry
            // is 7 + 3 = 10.
            p[(r + 1) * stride + c + 1] = p[r * stride + c + 1] + run;
        }
    }
    return p;
}

// The sum of the table's values over rows r0 .. r1 - 1 and columns c0 .. c1 - 1, clipped to
// the table.
template <typename T>
T rect_sum(const std::vector<T>& p, int rows, int cols, int r0, int r1, int c0, int c1) {
    r0 = std::clamp(r0, 0, rows);
    r1 = std::clamp(r1, 0, rows);
    c0 = std::clamp(c0, 0, cols);
    c1 = std::clamp(c1, 0, cols);
    // Tested after clipping, so a rectangle wholly outside the table also gives zero.
    if (r1 <= r0 || c1 <= c0) {
        return T{0};
    }
    const std::size_t stride = static_cast<std::size_t>(cols) + 1;
    // The top-left part is subtracted twice and so added back once. With doubles this leaves
    // round-off in proportion to the large entries, not to the small result, which is why callers
    // pad by kPrefixRound.
    return p[r1 * stride + c1] - p[r0 * stride + c1] - p[r1 * stride + c0] + p[r0 * stride + c0];
}

// The most blocks of size k that a run of `extent` pixels can touch, over all its offsets within a
// block. For extent 6 and k 4 it is 12 / 4 = 3: from offset 3 the run covers pixels 3 to 8, which
// lie in blocks 0, 1 and 2.
int blocks_touched(int extent, int k) {
    return (extent + 2 * k - 2) / k;
}

int ceil_div(int a, int k) {
    return (a + k - 1) / k;
}

}  // namespace

// Sums each block's values and squares in one pass, then derives the means, the energies around
// them and their prefix tables. The image must hold 8-bit values in at most three channels. The
// 32-bit sums suffice for the block sizes of cell_block_size: at k = 16 a sum of squares reaches
// at most 256 * 65025 = 16646400.
BlockGrid block_grid(const cv::Mat& image, int k) {
    BlockGrid g;
    g.k = k;
    g.cn = image.channels();
    g.rows = ceil_div(image.rows, k);
    g.cols = ceil_div(image.cols, k);
    const int cn = g.cn;
    const std::size_t blocks = static_cast<std::size_t>(g.rows) * g.cols;
    std::vector<std::int32_t> sum(blocks * cn, 0), sq(blocks * cn, 0);
    for (int y = 0; y < image.rows; ++y) {
        const std::uint8_t* row = image.ptr<std::uint8_t>(y);
        const std::size_t base = static_cast<std::size_t>(y / k) * g.cols;
        for (int bx = 0; bx < g.cols; ++bx) {
            const int x1 = std::min(image.cols, (bx + 1) * k);
            std::int32_t s[3] = {0, 0, 0};
            std::int32_t q[3] = {0, 0, 0};
            for (int x = bx * k; x < x1; ++x) {
                for (int c = 0; c < cn; ++c) {
                    const std::int32_t v = row[x * cn + c];
                    s[c] += v;
                    q[c] += v * v;
                }
            }
            for (int c = 0; c < cn; ++c) {
                sum[(base + bx) * cn + c] += s[c];
                sq[(base + bx) * cn + c] += q[c];
            }
        }
    }
    // Blocks at the right and bottom edges count only pixels inside the image: with 10 columns and
    // k = 4 the third block is 10 - 8 = 2 wide.
    auto pixels = [&](int r, int c) {
        return static_cast<std::int64_t>(std::min(image.rows, (r + 1) * k) - r * k) *
               (std::min(image.cols, (c + 1) * k) - c * k);
    };
    auto at = [&](int r, int c, int ch) {
        return (static_cast<std::size_t>(r) * g.cols + c) * cn + ch;
    };
    for (int ch = 0; ch < cn; ++ch) {
        std::vector<double>& mean = g.mean[ch];
        mean.resize(blocks);
        for (int r = 0; r < g.rows; ++r) {
            for (int c = 0; c < g.cols; ++c) {
                mean[static_cast<std::size_t>(r) * g.cols + c] =
                    static_cast<double>(sum[at(r, c, ch)]) / static_cast<double>(pixels(r, c));
            }
        }
        g.pm[ch] = prefix_table<double>(g.rows, g.cols, [&](int r, int c) {
            return mean[static_cast<std::size_t>(r) * g.cols + c];
        });
        // Together with pm this gives the spread of the means over any rectangle of blocks, as the
        // sum of squares less the squared sum over the count.
        g.pm2[ch] = prefix_table<double>(g.rows, g.cols, [&](int r, int c) {
            const double m = mean[static_cast<std::size_t>(r) * g.cols + c];
            return m * m;
        });
        // The squared deviations of a block's pixels from its mean. For the pixels 1 and 3 it is
        // (2 * 10 - 4 * 4) / 2 = 2. The numerator is an integer, so nothing cancels in floating
        // point.
        g.pe[ch] = prefix_table<double>(g.rows, g.cols, [&](int r, int c) {
            const std::int64_t n = pixels(r, c);
            const std::int64_t s = sum[at(r, c, ch)];
            return static_cast<double>(n * sq[at(r, c, ch)] - s * s) / static_cast<double>(n);
        });
        g.ps[ch] = prefix_table<std::int64_t>(
            g.rows, g.cols, [&](int r, int c) { return std::int64_t{sum[at(r, c, ch)]}; });
        // The summed terms are not negative, so the last entry is the table's largest and sets the
        // scale of the round-off allowed in bound_cells.
        g.pm2_total[ch] = g.pm2[ch].back();
        g.pe_total[ch] = g.pe[ch].back();
    }
    // The channels are pooled here because a window's spread is taken over all of them together;
    // integers keep the differences exact.
    g.pq = prefix_table<std::int64_t>(g.rows, g.cols, [&](int r, int c) {
        std::int64_t q = 0;
        for (int ch = 0; ch < cn; ++ch) {
            q += sq[at(r, c, ch)];
        }
        return q;
    });
    return g;
}

// Takes the smallest block size whose correlation cost fits the budget, and 16 without a test when
// neither 4 nor 8 does. A 1920 x 1080 image with a 100 x 100 template costs 246 * 456 * 26 * 26,
// about 76 million, at k = 4, but 123 * 228 * 14 * 14, about 5.5 million, at k = 8, so 8 is
// chosen. The template must fit in the image.
int cell_block_size(cv::Size image, cv::Size templ) {
    const int map_rows = image.height - templ.height + 1;
    const int map_cols = image.width - templ.width + 1;
    for (const int k : {4, 8}) {
        const double cells = static_cast<double>(ceil_div(map_rows, k)) * ceil_div(map_cols, k);
        const double taps =
            static_cast<double>(blocks_touched(templ.height, k)) * blocks_touched(templ.width, k);
        if (cells * taps <= kCellBudget) {
            return k;
        }
    }
    return 16;
}

// A cheap test before the grid is built: how much of the template's spread lies inside its blocks,
// where block means cannot see it and bound_cells can only charge it as slack. At a threshold of
// 0.8 that part must stay below 0.64 of the whole spread.
bool cells_may_prune(const cv::Mat& templ, int k, double threshold) {
    const int cn = templ.channels();
    const int bcols = ceil_div(templ.cols, k);
    std::vector<std::int64_t> s(static_cast<std::size_t>(bcols) * cn), q(s.size());
    std::vector<std::int64_t> npx(static_cast<std::size_t>(bcols));
    double residual = 0.0;
    double total_s[3] = {0, 0, 0};
    double total_q = 0.0;
    for (int y0 = 0; y0 < templ.rows; y0 += k) {
        std::fill(s.begin(), s.end(), 0);
        std::fill(q.begin(), q.end(), 0);
        std::fill(npx.begin(), npx.end(), 0);
        for (int y = y0; y < std::min(templ.rows, y0 + k); ++y) {
            const std::uint8_t* row = templ.ptr<std::uint8_t>(y);
            for (int x = 0; x < templ.cols; ++x) {
                const std::size_t b = static_cast<std::size_t>(x / k);
                ++npx[b];
                for (int c = 0; c < cn; ++c) {
                    const std::int64_t v = row[x * cn + c];
                    s[b * cn + c] += v;
                    q[b * cn + c] += v * v;
                }
            }
        }
        // Blocks at the edges are divided by their own pixel count, which is at least 1 because
        // bcols is rounded up from the template's width.
        for (std::size_t b = 0; b < npx.size(); ++b) {
            for (int c = 0; c < cn; ++c) {
                const std::int64_t sv = s[b * cn + c];
                const std::int64_t qv = q[b * cn + c];
                residual +=
                    static_cast<double>(npx[b] * qv - sv * sv) / static_cast<double>(npx[b]);
                total_s[c] += static_cast<double>(sv);
                total_q += static_cast<double>(qv);
            }
        }
    }
    const double n = static_cast<double>(templ.total());
    double energy = total_q;
    for (int c = 0; c < cn; ++c) {
        energy -= total_s[c] * total_s[c] / n;
    }
    return residual < threshold * threshold * energy;
}

// Splits the template for every phase, meaning the offset (fx, fy) of a window's corner within its
// block. tau holds the block sums of the mean-free template for each phase. Their average over the
// phases serves all windows of a cell at once; spread_d bounds how far one phase strays from that
// average, and residual_e bounds the detail the block means miss.
CellTemplate cell_template(const cv::Mat& templ, int k) {
    CellTemplate t;
    t.k = k;
    t.cn = templ.channels();
    const int h = templ.rows;
    const int w = templ.cols;
    const int cn = t.cn;
    t.lh = blocks_touched(h, k);
    t.lw = blocks_touched(w, k);
    const std::int64_t n = static_cast<std::int64_t>(h) * w;
    const std::size_t cells = static_cast<std::size_t>(t.lh) * t.lw;
    const int phases = k * k;
    double spread_total = 0.0;
    std::vector<std::int64_t> tau(cells * phases);
    std::vector<std::int64_t> tau_sum(cells);
    for (int ch = 0; ch < cn; ++ch) {
        const std::vector<std::int64_t> ps = prefix_table<std::int64_t>(h, w, [&](int r, int c) {
            return std::int64_t{templ.ptr<std::uint8_t>(r)[c * cn + ch]};
        });
        const std::vector<std::int64_t> pq = prefix_table<std::int64_t>(h, w, [&](int r, int c) {
            const std::int64_t v = templ.ptr<std::uint8_t>(r)[c * cn + ch];
            return v * v;
        });
        const std::int64_t total = ps.back();
        const std::int64_t total_sq = pq.back();
        spread_total += static_cast<double>(n * total_sq - total * total) / static_cast<double>(n);
        const double tbar = static_cast<double>(total) / static_cast<double>(n);
        std::fill(tau_sum.begin(), tau_sum.end(), 0);
        double worst_e2 = 0.0;
        for (int fy = 0; fy < k; ++fy) {
            for (int fx = 0; fx < k; ++fx) {
                std::int64_t* tp = tau.data() + static_cast<std::size_t>(fy * k + fx) * cells;
                double e2 = 0.0;
                for (int jy = 0; jy < t.lh; ++jy) {
                    // The template rows that fall into block row jy at this phase. With k = 4, fy
                    // = 3 and h = 6 the three block rows get row 0, rows 1 to 4 and row 5.
                    const int r0 = std::max(0, jy * k - fy);
                    const int r1 = std::min(h, jy * k + k - fy);
                    for (int jx = 0; jx < t.lw; ++jx) {
                        const int c0 = std::max(0, jx * k - fx);
                        const int c1 = std::min(w, jx * k + k - fx);
                        std::int64_t& out = tp[static_cast<std::size_t>(jy) * t.lw + jx];
                        // At small phases the last block row or column may be untouched. The zero
                        // must still be written, since tau is reused from channel to channel.
                        if (r1 <= r0 || c1 <= c0) {
                            out = 0;
                            continue;
                        }
                        const std::int64_t s = rect_sum(ps, h, w, r0, r1, c0, c1);
                        const std::int64_t q = rect_sum(pq, h, w, r0, r1, c0, c1);
                        const std::int64_t m = static_cast<std::int64_t>(r1 - r0) * (c1 - c0);
                        // The block's sum of n T' = n T - sum(T).
                        out = n * s - m * total;
                        tau_sum[static_cast<std::size_t>(jy) * t.lw + jx] += out;
                        if (r1 - r0 == k && c1 - c0 == k) {
                            // A block the window covers whole: its mean is taken out.
                            e2 += static_cast<double>(m * q - s * s) / static_cast<double>(m);
                        } else {
                            // In a block the window only cuts, the image's deviations from the
                            // block mean need not sum to zero, so the template part's own mean
                            // cannot be taken out. The full energy around tbar is charged instead.
                            const double sd = static_cast<double>(s);
                            const double qd = static_cast<double>(q);
                            const double md = static_cast<double>(m);
                            const double v = qd - 2.0 * tbar * sd + md * tbar * tbar;
                            // The clamp stops round-off from lowering the sum, and the added term
                            // covers the cancellation in v, so e2 remains an upper bound.
                            e2 += std::max(v, 0.0) +
                                  kPrefixRound * (qd + 2.0 * tbar * sd + md * tbar * tbar);
                        }
                    }
                }
                // The worst phase is kept, so that one value holds for every window of a cell.
                worst_e2 = std::max(worst_e2, e2);
            }
        }
        // tau_avg = tau_sum / (phases n); ||tau_phi - tau_avg|| = ||phases tau_phi - tau_sum||
        // / (phases n).
        const double scale = 1.0 / (static_cast<double>(phases) * static_cast<double>(n));
        double worst_d2 = 0.0;
        for (int f = 0; f < phases; ++f) {
            const std::int64_t* tp = tau.data() + static_cast<std::size_t>(f) * cells;
            double d2 = 0.0;
            for (std::size_t j = 0; j < cells; ++j) {
                // The difference is formed in integers, so the small distance between a phase and
                // the average is not lost to rounding.
                const double d = static_cast<double>(phases * tp[j] - tau_sum[j]);
                d2 += d * d;
            }
            worst_d2 = std::max(worst_d2, d2);
        }
        t.avg[ch].resize(cells);
        double an = 0.0;
        for (std::size_t j = 0; j < cells; ++j) {
            t.avg[ch][j] = static_cast<double>(tau_sum[j]) * scale;
            an += t.avg[ch][j] * t.avg[ch][j];
        }
        t.avg_norm[ch] = std::sqrt(an);
        // Rounded up slightly, because bound_cells relies on this and residual_e being upper
        // bounds.
        t.spread_d[ch] = std::sqrt(worst_d2) * scale * (1.0 + 1e-9);
        t.residual_e[ch] = std::sqrt(worst_e2) * (1.0 + 1e-9);
    }
    t.norm = std::sqrt(std::max(spread_total, 0.0));
    return t;
}

// Compares, for each cell of k x k windows, an upper bound on the correlation with a lower bound
// on what the threshold demands. A cell is marked open unless the first is clearly smaller;
// want_low repeats the test for the negated correlation. The grid and the template must have been
// built with the same k and channel count.
CellVerdicts bound_cells(const BlockGrid& grid, const CellTemplate& tmpl, int map_rows,
                         int map_cols, cv::Size templ_size, double threshold, bool want_low) {
    const int k = grid.k;
    const int cn = grid.cn;
    CellVerdicts v;
    v.rows = ceil_div(map_rows, k);
    v.cols = ceil_div(map_cols, k);
    const std::size_t ncells = static_cast<std::size_t>(v.rows) * v.cols;
    v.high.assign(ncells, 0);
    v.low.assign(ncells, 0);
    const int lh = tmpl.lh;
    const int lw = tmpl.lw;
    const double area = static_cast<double>(lh) * lw;
    const double norm_lo = tmpl.norm * (1.0 - 1e-12);
    std::vector<double> corr(static_cast<std::size_t>(v.cols) * cn);
    for (int py = 0; py < v.rows; ++py) {
        // C(P) of the cells of this row, per channel: the block means against tau_avg.
        std::fill(corr.begin(), corr.end(), 0.0);
        for (int ch = 0; ch < cn; ++ch) {
            double* acc = corr.data() + static_cast<std::size_t>(ch) * v.cols;
            // Blocks below or right of the image are skipped here, which counts their mean as 0.
            // rect_sum does the same by clipping, so the sums further down describe the same lh x
            // lw blocks and `area` stays the full count.
            for (int jy = 0; jy < lh && py + jy < grid.rows; ++jy) {
                const double* mrow =
                    grid.mean[ch].data() + static_cast<std::size_t>(py + jy) * grid.cols;
                const double* arow = tmpl.avg[ch].data() + static_cast<std::size_t>(jy) * lw;
                for (int jx = 0; jx < lw; ++jx) {
                    const double a = arow[jx];
                    const int end = std::min(v.cols, grid.cols - jx);
                    if (a == 0.0 || end <= 0) {
                        continue;
                    }
                    const double* m = mrow + jx;
                    // The cells are the innermost loop, so one template weight runs along a
                    // contiguous row of means.
                    for (int px = 0; px < end; ++px) {
                        acc[px] += a * m[px];
                    }
                }
            }
        }
        // The rows of the windows of this cell row, and the rows all of them cover.
        const int y_first = py * k;
        const int y_last = std::min(y_first + k, map_rows) - 1;
        // The blocks inside every window of the cell: from the last window's start, rounded up, to
        // the first window's end, rounded down. With k = 4, windows starting at rows 8 to 11 and a
        // height of 20, these are blocks 3 to 6, or rows 12 to 27.
        const int core_r0 = ceil_div(y_last, k);
        const int core_r1 = (y_first + templ_size.height) / k;
        for (int px = 0; px < v.cols; ++px) {
            const int x_first = px * k;
            const int x_last = std::min(x_first + k, map_cols) - 1;
            const int core_c0 = ceil_div(x_last, k);
            const int core_c1 = (x_first + templ_size.width) / k;
            // Squared deviations from the mean can only grow as pixels are added, so the spread of
            // the shared core is a lower bound for each window. Without a core it stays 0, and the
            // cell closes only if its correlation bound is negative.
            double spread_lo = 0.0;
            if (core_r1 > core_r0 && core_c1 > core_c0) {
                const double core_n =
                    static_cast<double>(core_r1 - core_r0) * (core_c1 - core_c0) * k * k;
                const double q = static_cast<double>(
                    rect_sum(grid.pq, grid.rows, grid.cols, core_r0, core_r1, core_c0, core_c1));
                double s2 = 0.0;
                for (int ch = 0; ch < cn; ++ch) {
                    const double s = static_cast<double>(rect_sum(
                        grid.ps[ch], grid.rows, grid.cols, core_r0, core_r1, core_c0, core_c1));
                    s2 += s * s;
                }
                spread_lo = std::max(0.0, q - s2 / core_n - kPrefixRound * q);
            }
            // Each factor is rounded down, since too large a right side would close a cell that
            // holds a hit.
            const double rhs = threshold * std::sqrt(spread_lo) * norm_lo * (1.0 - kMargin);
            double hi = 0.0;
            double lo = 0.0;
            double mag = 0.0;
            for (int ch = 0; ch < cn; ++ch) {
                const double sm =
                    rect_sum(grid.pm[ch], grid.rows, grid.cols, py, py + lh, px, px + lw);
                const double sm2 =
                    rect_sum(grid.pm2[ch], grid.rows, grid.cols, py, py + lh, px, px + lw);
                const double se =
                    rect_sum(grid.pe[ch], grid.rows, grid.cols, py, py + lh, px, px + lw);
                const double pad2 = kPrefixRound * grid.pm2_total[ch];
                // The norm of the block means around their average. Removing the average is
                // allowed because each phase's tau sums to zero, and so does its difference from
                // tau_avg.
                const double a = std::sqrt(std::max(sm2 - sm * sm / area, 0.0) + pad2);
                const double r = std::sqrt(std::max(se, 0.0) + kPrefixRound * grid.pe_total[ch]);
                const double c = corr[static_cast<std::size_t>(ch) * v.cols + px];
                // Cauchy-Schwarz, applied twice: the means against a phase's distance from
                // tau_avg, and the detail inside the image's blocks against that of the template.
                const double slack = a * tmpl.spread_d[ch] + r * tmpl.residual_e[ch];
                hi += c + slack;
                lo += -c + slack;
                // Collects the size of the terms before they cancel, so that the margin follows
                // the round-off even where hi or lo is close to zero.
                mag += std::sqrt(std::max(sm2, 0.0) + pad2) * tmpl.avg_norm[ch] + slack;
            }
            const double margin = kMargin * mag;
            const std::size_t at = static_cast<std::size_t>(py) * v.cols + px;
            // Written as a negated less-than so that equality, or a NaN, leaves the cell open.
            if (!(hi + margin < rhs)) {
                v.high[at] = 1;
                ++v.open_high;
            }
            if (want_low && !(lo + margin < rhs)) {
                v.low[at] = 1;
                ++v.open_low;
            }
        }
    }
    return v;
}

}  // namespace korvane::engine
