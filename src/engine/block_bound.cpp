// Bounds over blocks of windows, and the pass of a score map that finds the blocks they do not
// decide.
#include "engine/detail/block_bound.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/detail/prepared_image.h"

namespace korvane {
namespace engine {

int block_side(int w, int h) {
    return std::clamp(std::min(w, h) / 6, 1, 8);
}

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

double block_ceiling(double num_high, double spread_low, double templ_norm) {
    if (num_high <= 0.0) {
        return 0.0;
    }
    const double t = std::sqrt(spread_low) * templ_norm;
    if (!(t > 0.0)) {
        return std::numeric_limits<double>::infinity();
    }
    return num_high / t;
}

bool block_below(double num_high, double spread_low, double templ_norm, double threshold) {
    if (!(threshold > 0.0)) {
        return false;
    }
    if (num_high <= 0.0) {
        // Every numerator is negative: scores of at most 0 (or -1 when clipped).
        return true;
    }
    return num_high * (1.0 + kBlockMargin) < threshold * std::sqrt(spread_low) * templ_norm;
}

}  // namespace engine

std::vector<engine::RowRun> PreparedImage::Impl::open_rows(engine::Workspace& ws,
                                                           engine::StepTeam* shared,
                                                           engine::Workspace* const* share_ws,
                                                           const engine::BlockInputs& in) {
    const int side = engine::block_side(in.w, in.h);
    const int block_rows = (in.rows + side - 1) / side;
    const int block_cols = (in.cols + side - 1) / side;
    std::vector<std::uint8_t> open(static_cast<std::size_t>(block_rows), 0);
    std::int64_t opened[2] = {0, 0};
    auto pass = [&](int b0, int b1, int worker) {
        engine::Workspace& sw = *share_ws[worker];
        std::int64_t* cs[3] = {sw.col_s[0].data(), sw.col_s[1].data(), sw.col_s[2].data()};
        std::int64_t* cq = sw.col_q.data();
        sw.block_hi.resize(static_cast<std::size_t>(block_cols));
        sw.block_lo.resize(static_cast<std::size_t>(block_cols));
        float* hi = sw.block_hi.data();
        float* lo = sw.block_lo.data();
        int first = -1;   // the first row of the column sums
        int height = -1;  // and their height
        for (int b = b0; b < b1; ++b) {
            const int y0 = b * side;
            const int y1 = std::min(y0 + side, in.rows);
            // The common region's rows: from the block's last window row to its first
            // window's bottom.
            const int top = y1 - 1;
            const int common_h = y0 + in.h - top;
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
            std::fill(hi, hi + block_cols, -std::numeric_limits<float>::infinity());
            std::fill(lo, lo + block_cols, std::numeric_limits<float>::infinity());
            for (int y = y0; y < y1; ++y) {
                const float* c = ws.out.ptr<float>(y);
                for (int bc = 0; bc < block_cols; ++bc) {
                    const int x0 = bc * side;
                    const int x1 = std::min(x0 + side, in.cols);
                    float h = hi[bc];
                    float l = lo[bc];
                    for (int x = x0; x < x1; ++x) {
                        h = std::max(h, c[x]);
                        l = std::min(l, c[x]);
                    }
                    hi[bc] = h;
                    lo[bc] = l;
                }
            }
            bool any = false;
            for (int bc = 0; bc < block_cols; ++bc) {
                const int x0 = bc * side;
                const int left = std::min(x0 + side, in.cols) - 1;
                engine::CommonSums sums;
                sums.cn = cn;
                sums.area = static_cast<std::int64_t>(x0 + in.w - left) * common_h;
                for (int k = 0; k < cn; ++k) {
                    sums.sum[k] = cs[k][x0 + in.w] - cs[k][left];
                }
                sums.sqsum = cq[x0 + in.w] - cq[left];
                const double spread = engine::common_spread(sums);
                bool closed =
                    engine::block_below(static_cast<double>(hi[bc]) * in.inv_dft + in.slack, spread,
                                        in.templ_norm, in.threshold);
                if (closed && in.want_min) {
                    closed =
                        engine::block_below(-static_cast<double>(lo[bc]) * in.inv_dft + in.slack,
                                            spread, in.templ_norm, in.threshold);
                }
                if (!closed) {
                    any = true;
                    ++opened[worker];
                }
            }
            open[static_cast<std::size_t>(b)] = any ? 1 : 0;
        }
    };
    const int chunk = std::max((in.h + side - 1) / side, (block_rows + 7) / 8);
    if (shared == nullptr) {
        pass(0, block_rows, 0);
    } else {
        shared->run(block_rows, chunk, pass);
    }
    ws.stats.blocks += static_cast<std::int64_t>(block_rows) * block_cols;
    ws.stats.open_blocks += opened[0] + opened[1];
    std::vector<engine::RowRun> runs;
    for (int b = 0; b < block_rows; ++b) {
        if (open[static_cast<std::size_t>(b)] == 0) {
            continue;
        }
        const int y0 = b * side;
        const int y1 = std::min(y0 + side, in.rows);
        if (!runs.empty() && runs.back().end == y0) {
            runs.back().end = y1;
        } else {
            runs.push_back(engine::RowRun{y0, y1});
        }
    }
    return runs;
}

}  // namespace korvane
