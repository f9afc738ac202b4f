// A ladder scale decided from cell bounds: the cells whose bound stays below the threshold are
// decided without their windows' scores, the windows of the others get their exact scores.
#include <opencv2/core.hpp>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "engine/detail/cell_bounds.h"
#include "engine/detail/near_maximum.h"
#include "engine/detail/prepared_image.h"

namespace korvane {

namespace {

// Exact window scores a scale may compute (in pixel-channel products per window) for each
// element of the transforms, before the score map is cheaper.
constexpr double kExactPerTransformElement = 16.0;

}  // namespace

const engine::BlockGrid& PreparedImage::Impl::grid(int k) {
    std::lock_guard lock(lazy_mutex);
    for (const auto& g : grids) {
        if (g->k == k) {
            return *g;
        }
    }
    grids.push_back(std::make_unique<engine::BlockGrid>(engine::block_grid(image, k)));
    return *grids.back();
}

bool PreparedImage::Impl::bounded_scores(engine::Workspace& ws, const cv::Mat& templ, bool want_min,
                                         double threshold, bool decision_only, ScorePeak& best,
                                         ScorePeak& inv) {
    if (!(threshold > 0.0 && threshold <= 1.0)) {
        return false;
    }
    const engine::TemplStats ts = engine::template_stats(templ, cv::Mat());
    if (ts.spread == 0) {
        return false;  // a flat template scores 1 everywhere
    }
    const int rows = image.rows - templ.rows + 1;
    const int cols = image.cols - templ.cols + 1;
    const int k = engine::cell_block_size(image.size(), templ.size());
    if (!engine::cells_may_prune(templ, k, threshold)) {
        return false;
    }
    const engine::BlockGrid& g = grid(k);
    const engine::CellTemplate ct = engine::cell_template(templ, k);
    const engine::CellVerdicts v =
        engine::bound_cells(g, ct, rows, cols, templ.size(), threshold, want_min);
    const double windows_per_cell = static_cast<double>(k) * k;
    const double open = static_cast<double>(v.open_high + (want_min ? v.open_low : 0));
    const double work = open * windows_per_cell * static_cast<double>(templ.total()) * cn;
    if (work > kExactPerTransformElement * static_cast<double>(dft_size.area())) {
        return false;
    }
    const double templ_norm = std::sqrt(static_cast<double>(ts.spread) / ts.n);
    // The first maximum (or minimum) in row-major order over the open cells' windows.
    auto peak = [&](const std::vector<std::uint8_t>& open_cells, bool high) {
        ScorePeak p{high ? -std::numeric_limits<double>::infinity()
                         : std::numeric_limits<double>::infinity(),
                    {-1, -1}};
        for (int cy = 0; cy < v.rows; ++cy) {
            for (int y = cy * k; y < std::min(rows, cy * k + k); ++y) {
                for (int cx = 0; cx < v.cols; ++cx) {
                    if (open_cells[static_cast<std::size_t>(cy) * v.cols + cx] == 0) {
                        continue;
                    }
                    for (int x = cx * k; x < std::min(cols, cx * k + k); ++x) {
                        // Stored as a score map stores it.
                        const double s = static_cast<float>(
                            engine::exact_score(image, templ, ts, templ_norm, {x, y}));
                        ++ws.stats.bounded_windows;
                        if (high ? s > p.score : s < p.score) {
                            p = ScorePeak{s, {x, y}};
                        }
                    }
                }
            }
        }
        return p;
    };
    // A scale without an open cell has no window near the threshold: its peak is unknown and
    // counts for nothing.
    best = ScorePeak{-std::numeric_limits<double>::infinity(), {-1, -1}};
    inv = best;
    if (v.open_high > 0) {
        best = peak(v.high, true);
    }
    const bool plain_hit = best.score >= threshold;
    if (want_min && !plain_hit && v.open_low > 0) {
        inv = peak(v.low, false);
        inv.score = -inv.score;
    }
    const bool hit = plain_hit || (want_min && inv.score >= threshold);
    if (!hit && !decision_only) {
        return false;
    }
    ++ws.stats.maps;
    ++ws.stats.bounded_maps;
    return true;
}

}  // namespace korvane
