// The coarse levels of decision-only gray searches: the capture's box statistics, the bounds of
// a template's blocks of positions from them (detail/coarse_bound.h states the proof), the pass
// that decides a whole score map with them and the exact search of the few blocks a fine level
// leaves open.
#include "engine/detail/coarse_bound.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine/detail/near_maximum.h"
#include "engine/detail/prepared_image.h"

namespace korvane {
namespace engine {

namespace {

// The sum of |v| over a CV_64F matrix.
double l1_norm(const cv::Mat& m) {
    return cv::norm(m, cv::NORM_L1);
}

// The forward transform of a grid-sized (or smaller) matrix into `out`, through `padded`
// (dft sized, zero outside it).
void spectrum_of(const cv::Mat& grid, cv::Size dft, cv::Mat& padded, cv::Mat& out) {
    // create keeps the buffer when the size already matches, so old values must be cleared before
    // a smaller grid is copied in.
    padded.create(dft, CV_64F);
    padded.setTo(0.0);
    grid.copyTo(padded(cv::Rect(0, 0, grid.cols, grid.rows)));
    // The last argument tells the transform that rows past grid.rows are zero, which lets it skip
    // them. The real input gives a packed spectrum, the form that mulSpectrums and the real
    // inverse in coarse_bounds take.
    cv::dft(padded, out, 0, grid.rows);
}

}  // namespace

bool coarse_fits(int w, int h, int side) {
    // The area is widened to 64 bits before the product, so large sides cannot overflow int.
    return w >= kCoarseMinCells * side && h >= kCoarseMinCells * side &&
           static_cast<std::int64_t>(w) * h <= kCoarseMaxArea;
}

// Slides a side x side box, cut at the capture's edges, over every pixel position and reduces the
// boxes that start in each grid cell to their highest mean, lowest mean and largest spread. A
// template cell laid on the capture at any phase of a block falls on one of these boxes, so the
// three values cover the whole block. The spectra are kept with the result, so each template
// transforms only its own cells.
CoarseCapture coarse_capture(const cv::Mat& isum, const cv::Mat& isq, cv::Size image, int side) {
    CoarseCapture c;
    const int b = side;
    c.side = b;
    c.image = image;
    // One cell more than the rounded-up quotient: a width of 100 at side 8 gives 13 cells with box
    // starts and a 14th that stays empty.
    c.grid = cv::Size((image.width + b - 1) / b + 1, (image.height + b - 1) / b + 1);
    c.dft = cv::Size(cv::getOptimalDFTSize(c.grid.width), cv::getOptimalDFTSize(c.grid.height));
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // The infinities are neutral for max and min, and a cell still at -infinity after the scan is
    // known to hold no box start.
    cv::Mat high(c.grid, CV_64F, cv::Scalar(-kInf));
    cv::Mat low(c.grid, CV_64F, cv::Scalar(kInf));
    cv::Mat spread(c.grid, CV_64F, cv::Scalar(0.0));
    // 1 / (nx ny) for boxes cut by the capture's edges.
    std::vector<double> inverse(static_cast<std::size_t>((b + 1) * (b + 1)), 0.0);
    // Indexed by nx * (b + 1) + ny; entries with a zero side stay 0 and are not looked up.
    for (int nx = 1; nx <= b; ++nx) {
        for (int ny = 1; ny <= b; ++ny) {
            inverse[static_cast<std::size_t>(nx * (b + 1) + ny)] = 1.0 / (nx * ny);
        }
    }
    const int W = image.width;
    const int H = image.height;
    // Per row of box tops, the sums over the box rows of the columns before each x (from the
    // integral images), so that a box's sums are two differences.
    std::vector<std::int64_t> col_sum(static_cast<std::size_t>(W + 1));
    std::vector<std::int64_t> col_sq(static_cast<std::size_t>(W + 1));
    for (int y = 0; y < H; ++y) {
        // Boxes near the bottom edge keep the rows that exist, so ny runs from b down to 1.
        const int y1 = std::min(y + b, H);
        const int ny = y1 - y;
        const std::int32_t* s_top = isum.ptr<std::int32_t>(y);
        const std::int32_t* s_bottom = isum.ptr<std::int32_t>(y1);
        const double* q_top = isq.ptr<double>(y);
        const double* q_bottom = isq.ptr<double>(y1);
        for (int x = 0; x <= W; ++x) {
            col_sum[static_cast<std::size_t>(x)] =
                static_cast<std::int64_t>(s_bottom[x]) - s_top[x];
            // The squared integral holds whole numbers in doubles, so the difference converts to
            // an integer without loss.
            col_sq[static_cast<std::size_t>(x)] = static_cast<std::int64_t>(q_bottom[x] - q_top[x]);
        }
        // The b rows of box tops with the same y / b update one grid row, so the extremes are read
        // back and extended, not overwritten.
        double* hi = high.ptr<double>(y / b);
        double* lo = low.ptr<double>(y / b);
        double* sp = spread.ptr<double>(y / b);
        // Boxes of the whole width share their pixel count: their extremes are those of the
        // integer sums.
        const std::int64_t full_n = static_cast<std::int64_t>(b) * ny;
        const double full_inv = inverse[static_cast<std::size_t>(b * (b + 1) + ny)];
        // With W = 100 and b = 8 this is 93: starts 0 to 92 have the full width, so the cell of 88
        // to 95 takes five boxes in the first loop and three in the second. A capture narrower
        // than b gives a value of 0 or less, and all its boxes go to the second loop.
        const int full_end = W - b + 1;  // boxes starting before it have the whole width
        for (int gx = 0; gx * b < W; ++gx) {
            double h = hi[gx];
            double l = lo[gx];
            double s = sp[gx];
            const int x0 = gx * b;
            const int xe = std::min(x0 + b, W);
            const int xf = std::min(xe, full_end);
            if (x0 < xf) {
                std::int64_t sum_hi = std::numeric_limits<std::int64_t>::min();
                std::int64_t sum_lo = std::numeric_limits<std::int64_t>::max();
                std::int64_t var_hi = 0;
                for (int x = x0; x < xf; ++x) {
                    const std::int64_t sum = col_sum[static_cast<std::size_t>(x + b)] -
                                             col_sum[static_cast<std::size_t>(x)];
                    const std::int64_t sq = col_sq[static_cast<std::size_t>(x + b)] -
                                            col_sq[static_cast<std::size_t>(x)];
                    sum_hi = std::max(sum_hi, sum);
                    sum_lo = std::min(sum_lo, sum);
                    // n * sq - sum^2 is n times the sum of squared deviations, kept in integers
                    // until the final scaling. Pixels 1 and 3 give 2 * 10 - 16 = 4, and 4 / 2 = 2
                    // is their spread.
                    var_hi = std::max(var_hi, full_n * sq - sum * sum);
                }
                h = std::max(h, static_cast<double>(sum_hi) * full_inv);
                l = std::min(l, static_cast<double>(sum_lo) * full_inv);
                s = std::max(s, static_cast<double>(var_hi) * full_inv);
            }
            // The max matters for a cell wholly beyond full_end, where xf lies before x0.
            for (int x = std::max(x0, xf); x < xe; ++x) {
                // Boxes cut by the right edge.
                const int nx = W - x;
                // The pixel count changes with x here, so sums of different boxes cannot be
                // compared directly and each is scaled before the max and min.
                const std::int64_t n = static_cast<std::int64_t>(nx) * ny;
                const double inv_n = inverse[static_cast<std::size_t>(nx * (b + 1) + ny)];
                const std::int64_t sum =
                    col_sum[static_cast<std::size_t>(W)] - col_sum[static_cast<std::size_t>(x)];
                const std::int64_t sq =
                    col_sq[static_cast<std::size_t>(W)] - col_sq[static_cast<std::size_t>(x)];
                h = std::max(h, static_cast<double>(sum) * inv_n);
                l = std::min(l, static_cast<double>(sum) * inv_n);
                s = std::max(s, static_cast<double>(n * sq - sum * sum) * inv_n);
            }
            hi[gx] = h;
            lo[gx] = l;
            sp[gx] = s;
        }
    }
    const double total = static_cast<double>(isum.at<std::int32_t>(H, W));
    // Subtracting one constant from every box mean leaves the mean term unchanged, because the
    // template's cell values a sum to 0. It makes the mid values smaller, and with them the
    // round-off margin that grows with their norm.
    c.offset = std::round(total / (static_cast<double>(W) * H));
    c.mid.create(c.grid, CV_64F);
    c.rad.create(c.grid, CV_64F);
    c.root.create(c.grid, CV_64F);
    for (int gy = 0; gy < c.grid.height; ++gy) {
        const double* hi = high.ptr<double>(gy);
        const double* lo = low.ptr<double>(gy);
        const double* sp = spread.ptr<double>(gy);
        double* mid = c.mid.ptr<double>(gy);
        double* rad = c.rad.ptr<double>(gy);
        double* root = c.root.ptr<double>(gy);
        for (int gx = 0; gx < c.grid.width; ++gx) {
            if (hi[gx] == -kInf) {
                // No box starts in this cell: no window uses it.
                mid[gx] = rad[gx] = root[gx] = 0.0;
                continue;
            }
            // Every box mean of the cell, less the offset, lies within mid - rad to mid + rad.
            mid[gx] = (hi[gx] + lo[gx]) * 0.5 - c.offset;
            rad[gx] = (hi[gx] - lo[gx]) * 0.5;
            // The root of the spread is the norm of a box's deviations from its mean, the factor
            // that Cauchy-Schwarz pairs with a template cell's residual norm.
            root[gx] = std::sqrt(std::max(sp[gx], 0.0));
        }
    }
    const double cells = static_cast<double>(c.grid.area());
    // Each weight is an L1 norm plus, per cell, a value that no entry exceeds: 255 for a mean or
    // half range, 255 * b for the root over at most b * b pixels. coarse_bounds multiplies them by
    // the template's norms to get its margin.
    c.mid_weight = l1_norm(c.mid) + cells * 255.0;
    c.rad_weight = l1_norm(c.rad) + cells * 255.0;
    c.root_weight = l1_norm(c.root) + cells * 255.0 * b;
    cv::Mat padded;
    spectrum_of(c.mid, c.dft, padded, c.mid_spec);
    spectrum_of(c.rad, c.dft, padded, c.rad_spec);
    spectrum_of(c.root, c.dft, padded, c.root_spec);
    return c;
}

// Correlates the template's cells with the capture's grid, one output per block of side x side
// positions. The mean term is a against mid; the most it can be off by is |a| against rad plus r
// against root. Adding that gives high, subtracting it gives low. Both are n times a window's
// numerator, since the template is scaled by n to stay in integers, and the caller divides by n.
// The template must fit inside the capture.
void coarse_bounds(const CoarseCapture& capture, const cv::Mat& templ, bool want_low,
                   CoarseScratch& scratch, CoarseBounds& out) {
    const int b = capture.side;
    const int w = templ.cols;
    const int h = templ.rows;
    const std::int64_t n = static_cast<std::int64_t>(w) * h;
    // Rounded up: a width of 30 at side 8 gives 4 cells, the last 6 pixels wide.
    const int kw = (w + b - 1) / b;
    const int kh = (h + b - 1) / b;
    std::int64_t total = 0;
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* row = templ.ptr<std::uint8_t>(y);
        for (int x = 0; x < w; ++x) {
            total += row[x];
        }
    }
    // Per cell: the pixel sum, the pixel count and the sum of v^2, v = n T(u) - sum T (n times
    // the zero-mean template), all exact.
    std::vector<std::int64_t> cell_sum(static_cast<std::size_t>(kw));
    std::vector<std::int64_t> cell_sq(static_cast<std::size_t>(kw));
    cv::Mat a(kh, kw, CV_64F);
    cv::Mat abs_a(kh, kw, CV_64F);
    cv::Mat r(kh, kw, CV_64F);
    const double b2 = static_cast<double>(b) * b;
    for (int ky = 0; ky < kh; ++ky) {
        std::fill(cell_sum.begin(), cell_sum.end(), 0);
        std::fill(cell_sq.begin(), cell_sq.end(), 0);
        const int y1 = std::min(ky * b + b, h);
        for (int y = ky * b; y < y1; ++y) {
            const std::uint8_t* row = templ.ptr<std::uint8_t>(y);
            for (int kx = 0; kx < kw; ++kx) {
                std::int64_t sum = 0;
                std::int64_t sq = 0;
                for (int x = kx * b; x < std::min(kx * b + b, w); ++x) {
                    // Scaling by n avoids the fractional mean: pixels 1 and 3 have n = 2 and total
                    // = 4, so v is -2 and 2.
                    const std::int64_t v = n * row[x] - total;
                    sum += row[x];
                    sq += v * v;
                }
                cell_sum[static_cast<std::size_t>(kx)] += sum;
                cell_sq[static_cast<std::size_t>(kx)] += sq;
            }
        }
        double* pa = a.ptr<double>(ky);
        double* pabs = abs_a.ptr<double>(ky);
        double* pr = r.ptr<double>(ky);
        for (int kx = 0; kx < kw; ++kx) {
            const std::int64_t count =
                static_cast<std::int64_t>(y1 - ky * b) * (std::min(kx * b + b, w) - kx * b);
            // This equals the sum of v over the cell. Over all cells these values add up to
            // exactly 0, which is what allows the capture's offset.
            const std::int64_t ak = n * cell_sum[static_cast<std::size_t>(kx)] - count * total;
            const double sq = static_cast<double>(cell_sq[static_cast<std::size_t>(kx)]);
            const double da = static_cast<double>(ak);
            pa[kx] = da;
            pabs[kx] = std::fabs(da);
            // n^2 times the cell's residual: sum v^2 - (n a_k)^2 / b^2 (the cell's part beyond
            // the template counted as 0), enlarged above its rounding.
            pr[kx] = std::sqrt(std::max(sq - da * da / b2, 0.0) + 1e-12 * sq);
        }
    }
    const double a_l2 = cv::norm(a, cv::NORM_L2);
    // Taking absolute values does not change the L2 norm, so it is not computed again.
    const double abs_l2 = a_l2;
    const double r_l2 = cv::norm(r, cv::NORM_L2);
    spectrum_of(a, capture.dft, scratch.a, scratch.a_spec);
    spectrum_of(abs_a, capture.dft, scratch.abs_a, scratch.abs_spec);
    spectrum_of(r, capture.dft, scratch.r, scratch.r_spec);
    // The spread terms (box means' range and residuals) in `sum`, the mean term in `product`.
    cv::mulSpectrums(capture.rad_spec, scratch.abs_spec, scratch.sum, 0, true);
    cv::mulSpectrums(capture.root_spec, scratch.r_spec, scratch.first, 0, true);
    // The transform is linear, so adding the spectra lets one inverse transform yield both spread
    // terms summed.
    scratch.sum += scratch.first;
    // The last argument conjugates the template's spectrum, which makes the product a correlation:
    // the value at block P sums grid(P + k) times cell k.
    cv::mulSpectrums(capture.mid_spec, scratch.a_spec, scratch.product, 0, true);
    // The transforms round, so the margin, scaled by the size of the inputs, widens both bounds
    // outward. Without it a computed high could fall below the true one and a block with a hit
    // could be dropped.
    const double margin = kCoarseRound * (capture.mid_weight * a_l2 + capture.rad_weight * abs_l2 +
                                          capture.root_weight * r_l2);
    const int map_rows = capture.image.height - h + 1;
    const int map_cols = capture.image.width - w + 1;
    // Just these outputs are free of the transform's wrap-around concerns: the last block plus the
    // last template cell still lies in the grid. For a width of 100, w = 30 and b = 8 there are 9
    // blocks, and 8 + 3 = 11 is below the 14 cells.
    const cv::Rect blocks(0, 0, (map_cols + b - 1) / b, (map_rows + b - 1) / b);
    constexpr int kInverse = cv::DFT_INVERSE | cv::DFT_SCALE | cv::DFT_REAL_OUTPUT;
    // When low is not needed, the terms are added as spectra and one inverse transform replaces
    // two. Releasing low keeps bounds of an earlier template from remaining there.
    if (!want_low) {
        scratch.product += scratch.sum;
        cv::dft(scratch.product, scratch.first, kInverse);
        out.high = scratch.first(blocks) + margin;
        out.low.release();
        return;
    }
    cv::dft(scratch.product, scratch.first, kInverse);
    cv::Mat spread_terms;
    // Low needs the spread terms with the opposite sign, so they are transformed apart from the
    // mean term.
    cv::dft(scratch.sum, spread_terms, kInverse);
    out.high = scratch.first(blocks) + spread_terms(blocks) + margin;
    out.low = scratch.first(blocks) - spread_terms(blocks) - margin;
}

}  // namespace engine

// Builds the statistics on the first call and keeps them for later templates. It reads isum and
// isq, which must be filled by then, and has to run before coarse_decides, which dereferences the
// result.
void PreparedImage::Impl::ensure_coarse() {
    if (!coarse) {
        coarse = engine::coarse_capture(isum, isq, image.size());
    }
}

// The same for the kCoarseFineSide grid that region_decides dereferences.
void PreparedImage::Impl::ensure_coarse_fine() {
    if (!coarse_fine) {
        coarse_fine = engine::coarse_capture(isum, isq, image.size(), engine::kCoarseFineSide);
    }
}

// Decides a whole map from the bounds alone. A miss means that no block can reach the threshold;
// few_open leaves the remaining blocks in ws.coarse_open; many_open means the count passed the
// limit or the template is flat.
engine::CoarseVerdict PreparedImage::Impl::coarse_decides(engine::Workspace& ws,
                                                          const LadderEntry& e,
                                                          const engine::TemplStats& ts,
                                                          double threshold) {
    // A flat template has norm 0, which the block ceiling would divide by.
    if (ts.spread == 0) {
        return engine::CoarseVerdict::many_open;
    }
    const double templ_norm = std::sqrt(static_cast<double>(ts.spread) / ts.n);
    const int rows = image.rows - e.templ.rows + 1;
    const int cols = image.cols - e.templ.cols + 1;
    const int b = coarse->side;
    const auto blocks = static_cast<std::size_t>(((rows + b - 1) / b) * ((cols + b - 1) / b));
    if (!coarse_open(ws, *coarse, e.templ, e.try_inverted, templ_norm, threshold,
                     blocks / engine::kFineGate, ws.coarse, ws.coarse_bounds)) {
        return engine::CoarseVerdict::many_open;
    }
    if (!ws.coarse_open.empty()) {
        return engine::CoarseVerdict::few_open;
    }
    ++ws.stats.coarse_maps;
    return engine::CoarseVerdict::miss;
}

// Bounds the map on the finer grid, then scores each window of the blocks left open. True means no
// window reaches the threshold; false leaves the decision to the full search. It starts afresh
// from the finer grid and overwrites ws.coarse_open.
bool PreparedImage::Impl::region_decides(engine::Workspace& ws, const LadderEntry& e,
                                         const engine::TemplStats& ts, double threshold) {
    if (ts.spread == 0) {
        return false;
    }
    const double templ_norm = std::sqrt(static_cast<double>(ts.spread) / ts.n);
    const cv::Mat& templ = e.templ;
    const int b = coarse_fine->side;
    const int w = templ.cols;
    const int h = templ.rows;
    // The open blocks' windows are scored one by one, w h products each: at most
    // kRegionBudget times the capture's pixel count in all.
    const std::int64_t per_block = static_cast<std::int64_t>(b) * b * w * h;
    // For b = 4 and a 20 x 20 template a block costs 16 * 400 = 6400 products, so a 1920 x 1080
    // capture allows 324 blocks per unit of kRegionBudget.
    const auto limit = static_cast<std::size_t>(
        engine::kRegionBudget * static_cast<std::int64_t>(image.total()) / per_block);
    // When this succeeds with no open block, the loops below do nothing and the map is decided by
    // the bounds.
    if (!coarse_open(ws, *coarse_fine, templ, e.try_inverted, templ_norm, threshold, limit,
                     ws.coarse_fine, ws.coarse_fine_bounds)) {
        return false;
    }
    const int rows = image.rows - h + 1;
    const int cols = image.cols - w + 1;
    const auto istep = static_cast<std::ptrdiff_t>(image.step);
    const auto tstep = static_cast<std::ptrdiff_t>(templ.step);
    for (const cv::Point& block : ws.coarse_open) {
        // The last row and column of blocks may reach past the map, so the ends are clipped to
        // valid window positions.
        const int y1 = std::min(block.y * b + b, rows);
        const int x1 = std::min(block.x * b + b, cols);
        for (int y = block.y * b; y < y1; ++y) {
            const std::int32_t* s_top = isum.ptr<std::int32_t>(y);
            const std::int32_t* s_bottom = isum.ptr<std::int32_t>(y + h);
            const double* q_top = isq.ptr<double>(y);
            const double* q_bottom = isq.ptr<double>(y + h);
            for (int x = block.x * b; x < x1; ++x) {
                const std::int64_t sit = kernels.dot_u8(image.ptr<std::uint8_t>(y) + x, istep,
                                                        templ.ptr<std::uint8_t>(), tstep, w, h);
                // The window's pixel sum from four corners of the integral image, widened first;
                // the array has one entry because the capture is gray.
                const std::int64_t wsum[1] = {static_cast<std::int64_t>(s_bottom[x + w]) -
                                              s_bottom[x] - s_top[x + w] + s_top[x]};
                const auto wsq = static_cast<std::int64_t>(q_bottom[x + w] - q_bottom[x] -
                                                           q_top[x + w] + q_top[x]);
                // As a full map holds it (single precision) and the ladder compares it; the
                // inverted template's score is the plain one negated.
                const double score =
                    static_cast<float>(engine::score_from_sums(sit, wsum, wsq, ts, templ_norm));
                ++ws.stats.region_windows;
                if (score >= threshold || (e.try_inverted && -score >= threshold)) {
                    // A window reaches the threshold: the full search finds and places the hit.
                    return false;
                }
            }
        }
    }
    ++ws.stats.region_maps;
    return true;
}

// Lists in ws.coarse_open the blocks whose bounds do not rule out a hit, in row order. It returns
// false as soon as there are more than limit; the list is then incomplete and must not be used as
// the set of open blocks.
bool PreparedImage::Impl::coarse_open(engine::Workspace& ws, const engine::CoarseCapture& capture,
                                      const cv::Mat& templ, bool want_min, double templ_norm,
                                      double threshold, std::size_t limit,
                                      engine::CoarseScratch& scratch,
                                      engine::CoarseBounds& bounds) {
    engine::coarse_bounds(capture, templ, want_min, scratch, bounds);
    // Both levels share this list, so entries of the previous call have to go first.
    ws.coarse_open.clear();
    const int b = capture.side;
    const int w = templ.cols;
    const int h = templ.rows;
    const int rows = image.rows - h + 1;
    const int cols = image.cols - w + 1;
    const double n = static_cast<double>(w) * h;
    for (int by = 0; by < bounds.high.rows; ++by) {
        const int y0 = by * b;
        const int y1 = std::min(y0 + b, rows);
        const int top = y1 - 1;
        // The rows shared by all windows of the block run from the last window's top to the first
        // window's bottom. With y0 = 16, b = 8 and h = 30, top is 23 and 23 rows remain. This
        // stays positive while the template is at least as tall as the block.
        const int common_h = y0 + h - top;
        const std::int32_t* s_top = isum.ptr<std::int32_t>(top);
        const std::int32_t* s_bottom = isum.ptr<std::int32_t>(top + common_h);
        const double* q_top = isq.ptr<double>(top);
        const double* q_bottom = isq.ptr<double>(top + common_h);
        const double* high = bounds.high.ptr<double>(by);
        // coarse_bounds releases low when it is not wanted, so there is no row to point at.
        const double* low = want_min ? bounds.low.ptr<double>(by) : nullptr;
        for (int bx = 0; bx < bounds.high.cols; ++bx) {
            const int x0 = bx * b;
            const int x1 = std::min(x0 + b, cols);
            const int left = x1 - 1;
            const int right = x0 + w;
            engine::CommonSums sums;
            sums.area = static_cast<std::int64_t>(right - left) * common_h;
            sums.sum[0] = static_cast<std::int64_t>(s_bottom[right]) - s_bottom[left] -
                          s_top[right] + s_top[left];
            sums.sqsum = static_cast<std::int64_t>(q_bottom[right] - q_bottom[left] - q_top[right] +
                                                   q_top[left]);
            const double spread = engine::common_spread(sums);
            // Dividing by n undoes the template's integer scaling. The inverted template negates
            // every numerator, so its upper bound is -low, and the block stays open if either sign
            // may reach the threshold.
            if (!engine::block_below(high[bx] / n, spread, templ_norm, threshold) ||
                (want_min && !engine::block_below(-low[bx] / n, spread, templ_norm, threshold))) {
                // Tested before adding, so exactly limit open blocks are accepted and the next one
                // ends the scan.
                if (ws.coarse_open.size() == limit) {
                    return false;
                }
                // Stored as block indices, x across and y down; region_decides multiplies them by
                // the side to get window positions.
                ws.coarse_open.emplace_back(bx, by);
            }
        }
    }
    return true;
}

}  // namespace korvane
