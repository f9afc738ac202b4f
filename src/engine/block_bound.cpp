// Bounds over blocks of windows, and the pass of a score map that finds the blocks they do not
// decide.
#include "engine/detail/block_bound.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/detail/prepared_image.h"

namespace korvane {
namespace engine {

// A sixth of the window's shorter side, kept within 1 to 8: 40 x 20 gives 3, 100 x 60 gives 8 and
// 5 x 5 gives 1. Being no larger than either side, it ensures that the windows of a block share at
// least one pixel.
int block_side(int w, int h) {
    return std::clamp(std::min(w, h) / 6, 1, 8);
}

// The sum of squared deviations from each channel's mean over the area the windows share. Every
// window contains that area, and added pixels cannot lower this sum, so it is a lower bound for
// each window. Pixels 1 and 3 in one channel: area 2, sum 4, sqsum 10, so (2 x 10 - 16) / 2 = 2.
double common_spread(const CommonSums& c) {
    if (c.area <= 0) {
        return 0.0;
    }
    std::int64_t spread = c.area * c.sqsum;
    for (int k = 0; k < c.cn; ++k) {
        spread -= c.sum[k] * c.sum[k];
    }
    // Never below 0 in exact arithmetic (Cauchy-Schwarz per channel).
    return spread > 0 ? static_cast<double>(spread) / static_cast<double>(c.area) : 0.0;
}

// The highest score a window of the block can reach: the largest numerator over the smallest
// denominator. With 30, a spread of 25 and a norm of 10 that is 30 / (5 x 10) = 0.6.
double block_ceiling(double num_high, double spread_low, double templ_norm) {
    if (num_high <= 0.0) {
        return 0.0;
    }
    const double t = std::sqrt(spread_low) * templ_norm;
    // A flat common area gives no lower bound for the denominator, so the ceiling is infinite.
    // Written as a negation, the test catches NaN too.
    if (!(t > 0.0)) {
        return std::numeric_limits<double>::infinity();
    }
    return num_high / t;
}

bool block_below(double num_high, double spread_low, double templ_norm, double threshold) {
    // The shortcut below holds only for a positive threshold; otherwise the block stays undecided.
    if (!(threshold > 0.0)) {
        return false;
    }
    if (num_high <= 0.0) {
        // Every numerator is negative: scores of at most 0 (or -1 when clipped).
        return true;
    }
    // Compares without dividing, so a spread of 0 makes the right side 0 and the block stays open.
    // With 30, a spread of 25, a norm of 10 and a threshold of 0.8, the left side must stay under
    // 40. The margin keeps near ties open.
    return num_high * (1.0 + kBlockMargin) < threshold * std::sqrt(spread_low) * templ_norm;
}

std::vector<RowRun> OpenBlocks::row_runs(int map_rows) const {
    std::vector<RowRun> runs;
    for (int b = 0; b < block_rows; ++b) {
        bool any = false;
        for (int bc = 0; bc < block_cols && !any; ++bc) {
            any = is_open(b, bc);
        }
        if (!any) {
            continue;
        }
        // Runs are half-open, and the last block is cut at the map's edge. With side 8 and 20 map
        // rows, open block rows 1 and 2 give 8 to 16 and 16 to 20, joined into 8 to 20.
        append_run(runs, b * side, std::min((b + 1) * side, map_rows));
    }
    return runs;
}

// `row` counts rows of blocks, not rows of the map, while the runs are in map columns. The
// caller's vector is cleared first and can be reused from row to row.
void OpenBlocks::column_runs(int row, int map_cols, std::vector<RowRun>& runs) const {
    runs.clear();
    for (int bc = 0; bc < block_cols; ++bc) {
        if (is_open(row, bc)) {
            append_run(runs, bc * side, std::min((bc + 1) * side, map_cols));
        }
    }
}

// Joins a run only to the last one and only when they touch, so callers must add runs in ascending
// order.
void append_run(std::vector<RowRun>& runs, int begin, int end) {
    if (!runs.empty() && runs.back().end == begin) {
        runs.back().end = end;
    } else {
        runs.push_back(RowRun{begin, end});
    }
}

}  // namespace engine

void PreparedImage::Impl::ensure_integral() {
    if (integral_ready) {
        return;
    }
    // One extra row and column of zeros lets any rectangle be read from four corners, without a
    // special case at the image edge.
    const cv::Size size(image.cols + 1, image.rows + 1);
    // Exact: a sum is at most 255 x 2^21 at 1080p, a sum of squares 3 x 255^2 x 2^21.
    isum = arena.mat(size, CV_MAKETYPE(CV_32S, cn));
    isq = arena.mat(size, CV_64F);
    if (cn == 1) {
        cv::integral(image, isum, isq, CV_32S, CV_64F);
    } else {
        cv::integral(image, isum, CV_32S);
        // The squares summed over the channels, integrated row by row (exact in double).
        isq.row(0).setTo(0.0);
        for (int y = 0; y < image.rows; ++y) {
            const std::uint8_t* p = image.ptr<std::uint8_t>(y);
            const double* above = isq.ptr<double>(y);
            double* q = isq.ptr<double>(y + 1);
            q[0] = 0.0;
            std::int64_t row = 0;
            for (int x = 0; x < image.cols; ++x) {
                for (int k = 0; k < cn; ++k) {
                    const std::int64_t v = p[x * cn + k];
                    row += v * v;
                }
                // Row y + 1 holds the totals of pixel rows 0 to y. With 0, 1, 5 above and squares
                // 4 and 9 in this row, it becomes 0, 5, 18.
                q[x + 1] = above[x + 1] + static_cast<double>(row);
            }
        }
    }
    integral_ready = true;
}

engine::OpenBlocks PreparedImage::Impl::open_blocks(engine::Workspace& ws, engine::StepTeam* shared,
                                                    engine::Workspace* const* share_ws,
                                                    const engine::BlockInputs& in) {
    engine::OpenBlocks blocks;
    const int side = engine::block_side(in.w, in.h);
    blocks.side = side;
    // Rounded up, so a partial block covers the rest: 20 rows with side 8 make 3 block rows.
    blocks.block_rows = (in.rows + side - 1) / side;
    blocks.block_cols = (in.cols + side - 1) / side;
    blocks.open.assign(
        static_cast<std::size_t>(blocks.block_rows) * static_cast<std::size_t>(blocks.block_cols),
        0);
    const int block_cols = blocks.block_cols;
    // The integral images are used if they are ready but not built here; otherwise each worker
    // keeps running column sums.
    const bool integral = integral_ready;
    // One counter per worker, so the worker index must be 0 or 1.
    std::int64_t opened[2] = {0, 0};
    auto pass = [&](int b0, int b1, int worker) {
        engine::Workspace& sw = *share_ws[worker];
        // These arrays are not sized here, unlike the extremes below; they must already reach the
        // right edge of the last window.
        std::int64_t* cs[3] = {sw.col_s[0].data(), sw.col_s[1].data(), sw.col_s[2].data()};
        std::int64_t* cq = sw.col_q.data();
        // Per column of the map the extremes of the correlation over the block row's rows,
        // then per block.
        sw.block_hi.resize(static_cast<std::size_t>(in.cols));
        sw.block_lo.resize(static_cast<std::size_t>(in.cols));
        float* hi = sw.block_hi.data();
        float* lo = sw.block_lo.data();
        int first = -1;   // the first row of the running column sums
        int height = -1;  // and their height
        for (int b = b0; b < b1; ++b) {
            const int y0 = b * side;
            const int y1 = std::min(y0 + side, in.rows);
            // The common region's rows: from the block's last window row to its first
            // window's bottom.
            const int top = y1 - 1;
            // With side 3, height 20 and y0 = 6, the windows start at rows 6 to 8 and share rows 8
            // to 25: top is 8 and the height 18.
            const int common_h = y0 + in.h - top;
            if (!integral) {
                // Full blocks share one height, so the sums slide down a row at a time, dropping
                // row r and adding row r + common_h. A shorter last block has a taller common area
                // and starts afresh, as does the first block of each call.
                if (height == common_h) {
                    for (int r = first; r < top; ++r) {
                        sw.sums.slide(image, image.ptr<std::uint8_t>(r),
                                      image.ptr<std::uint8_t>(r + common_h));
                    }
                } else {
                    sw.sums.start(image, top, common_h, kernels);
                }
                first = top;
                height = common_h;
                sw.sums.prefix(image.cols, cn, cs, cq);
            }
            const float* c0 = ws.out.ptr<float>(y0);
            std::copy(c0, c0 + in.cols, hi);
            std::copy(c0, c0 + in.cols, lo);
            for (int y = y0 + 1; y < y1; ++y) {
                kernels.fold_extremes(ws.out.ptr<float>(y), hi, lo, in.cols);
            }
            const std::int32_t* s_top = integral ? isum.ptr<std::int32_t>(top) : nullptr;
            const std::int32_t* s_bottom =
                integral ? isum.ptr<std::int32_t>(top + common_h) : nullptr;
            const double* q_top = integral ? isq.ptr<double>(top) : nullptr;
            const double* q_bottom = integral ? isq.ptr<double>(top + common_h) : nullptr;
            for (int bc = 0; bc < block_cols; ++bc) {
                const int x0 = bc * side;
                const int x1 = std::min(x0 + side, in.cols);
                float h = hi[x0];
                float l = lo[x0];
                for (int x = x0 + 1; x < x1; ++x) {
                    h = std::max(h, hi[x]);
                    l = std::min(l, lo[x]);
                }
                // The common region's columns: from the last window's left edge to the first
                // window's right edge.
                const int left = x1 - 1;
                const int right = x0 + in.w;
                engine::CommonSums sums;
                sums.cn = cn;
                sums.area = static_cast<std::int64_t>(right - left) * common_h;
                if (integral) {
                    for (int k = 0; k < cn; ++k) {
                        // This `l` is a corner index and hides the float `l` only inside the loop;
                        // the minimum test further down uses the float.
                        const int r = right * cn + k;
                        const int l = left * cn + k;
                        sums.sum[k] = static_cast<std::int64_t>(s_bottom[r]) - s_bottom[l] -
                                      s_top[r] + s_top[l];
                    }
                    sums.sqsum = static_cast<std::int64_t>(q_bottom[right] - q_bottom[left] -
                                                           q_top[right] + q_top[left]);
                } else {
                    for (int k = 0; k < cn; ++k) {
                        sums.sum[k] = cs[k][right] - cs[k][left];
                    }
                    sums.sqsum = cq[right] - cq[left];
                }
                const double spread = engine::common_spread(sums);
                // The largest raw correlation is scaled and raised by the slack, then set against
                // the smallest spread, so one test covers every window of the block.
                bool closed = engine::block_below(static_cast<double>(h) * in.inv_dft + in.slack,
                                                  spread, in.templ_norm, in.threshold);
                if (closed && in.want_min) {
                    // Where minima are wanted too, the lowest correlation is negated and tested
                    // alike: a numerator of -40 is judged as 40. The block closes only if both
                    // ends pass.
                    closed = engine::block_below(-static_cast<double>(l) * in.inv_dft + in.slack,
                                                 spread, in.templ_norm, in.threshold);
                }
                if (!closed) {
                    blocks.open[static_cast<std::size_t>(b) * static_cast<std::size_t>(block_cols) +
                                static_cast<std::size_t>(bc)] = 1;
                    ++opened[worker];
                }
            }
        }
    };
    // Each chunk starts its column sums from scratch, so it spans at least about one window
    // height. Height 24, side 4 and 80 block rows give max(6, 10) = 10.
    const int chunk = std::max((in.h + side - 1) / side, (blocks.block_rows + 7) / 8);
    if (shared == nullptr) {
        pass(0, blocks.block_rows, 0);
    } else {
        shared->run(blocks.block_rows, chunk, pass);
    }
    // Added by the calling thread once all block rows are done, so the workers do not touch the
    // shared statistics.
    ws.stats.blocks += static_cast<std::int64_t>(blocks.block_rows) * block_cols;
    ws.stats.open_blocks += opened[0] + opened[1];
    return blocks;
}

}  // namespace korvane
