// The engine's score maps: the capture's spectra, the spectral correlation of a template,
// its normalisation row by row and the exact refinement of the windows near the best score;
// masked matching in double precision.
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "engine/detail/near_maximum.h"
#include "engine/detail/prepared_image.h"

namespace korvane {

using engine::BlockInputs;
using engine::Cancel;
using engine::Candidates;
using engine::exact_score;
using engine::kMaxRefined;
using engine::row_major;
using engine::RowBounds;
using engine::RowInputs;
using engine::RowRun;
using engine::template_stats;
using engine::TemplStats;
using engine::Workspace;

namespace {

// Safety factor over the typical round-off of a single-precision spectral correlation.
constexpr double kErrorFactor = 16.0;

// Captures from this many pixels on share a lone score map's steps between both workers;
// below it a second thread costs more than it saves.
constexpr std::size_t kShareArea = 128 * 128;

// Row groups or strips per chunk of a shared transform step.
constexpr int kTransformChunk = 4;

// Runs fn over the items 0 .. items - 1: in chunks on both workers of `team`, or without one
// here, in one go.
void steps(engine::StepTeam* team, int items, int chunk, const engine::StepTeam::Chunk& fn) {
    if (team == nullptr) {
        if (items > 0) {
            fn(0, items, 0);
        }
        return;
    }
    team->run(items, chunk, fn);
}

}  // namespace

LoneTeam::LoneTeam(PreparedImage::Impl& impl) : impl_(impl) {
    if (impl.shares_lone_maps()) {
        team_.emplace();
        impl.team = &*team_;
    }
}

LoneTeam::~LoneTeam() {
    impl_.team = nullptr;
}

bool PreparedImage::Impl::shares_lone_maps() const {
    return options.workers >= 2 && image.total() >= kShareArea;
}

bool PreparedImage::Impl::supported(const cv::Mat& templ, const cv::Mat& mask) const {
    const int type = image.type();
    if (type != CV_8UC1 && type != CV_8UC3) {
        return false;
    }
    if (templ.type() != type || templ.dims != 2 || image.dims != 2) {
        return false;
    }
    if (templ.rows > image.rows || templ.cols > image.cols || templ.empty()) {
        return false;
    }
    if (!mask.empty() && (mask.type() != CV_8UC1 || mask.size() != templ.size())) {
        return false;
    }
    return true;
}

void PreparedImage::Impl::ensure_plain() {
    if (plain_ready) {
        return;
    }
    if (!fft32) {
        fft32 = std::make_unique<fft::RealFft2d<float>>(dft_size.width, dft_size.height, isa);
    }
    img_fft.assign(static_cast<std::size_t>(cn), cv::Mat());
    img_spec.assign(static_cast<std::size_t>(cn), nullptr);
    cv::Mat plane;
    cv::Mat roi = arena.mat(image.size(), CV_32F);
    const std::size_t elems = fft32->spectrum_elems(dft_size.height);
    // With a team, both workers share the transforms: the capture's spectrum is all a first
    // scale waits for.
    float* work[2] = {arena.storage<float>(ws[0].scratch, fft32->scratch_elems(image.rows), CV_32F),
                      team != nullptr ? arena.storage<float>(
                                            ws[1].scratch, fft32->scratch_elems(image.rows), CV_32F)
                                      : nullptr};
    for (int k = 0; k < cn; ++k) {
        if (cn == 1) {
            plane = image;
        } else {
            cv::extractChannel(image, plane, k);
        }
        const double mean = cv::mean(plane)[0];
        offset[k] = std::round(mean);
        plane.convertTo(roi, CV_32F, 1.0, -offset[k]);
        rms[k] = std::sqrt(roi.dot(roi) / static_cast<double>(image.total()));
        float* spectrum = arena.storage<float>(img_fft[static_cast<std::size_t>(k)], elems, CV_32F);
        steps(team, fft32->row_groups(image.rows), kTransformChunk,
              [&](int begin, int end, int worker) {
                  fft32->forward_rows_range(roi.ptr<float>(),
                                            static_cast<std::ptrdiff_t>(roi.step1()), image.rows,
                                            image.cols, spectrum, work[worker], begin, end);
              });
        steps(team, fft32->strips(), kTransformChunk, [&](int begin, int end, int worker) {
            fft32->forward_cols_range(spectrum, image.rows, work[worker], begin, end);
        });
        img_spec[static_cast<std::size_t>(k)] = spectrum;
    }
    // The scales' score maps take its buffer.
    arena.give_back(roi);
    plain_ready = true;
}

void PreparedImage::Impl::ensure_masked() {
    if (masked_ready) {
        return;
    }
    if (!fft64) {
        fft64 = std::make_unique<fft::RealFft2d<double>>(dft_size.width, dft_size.height, isa);
    }
    dimg_fft.assign(static_cast<std::size_t>(cn), cv::Mat());
    dimg_spec.assign(static_cast<std::size_t>(cn), nullptr);
    cv::Mat plane;
    cv::Mat roi = arena.mat(image.size(), CV_64F);
    cv::Mat sq = arena.mat(image.size(), CV_64F);
    sq.setTo(0);
    const std::size_t elems = fft64->spectrum_elems(dft_size.height);
    // The forward transforms' work space only; the scales size this buffer for their rows.
    double* work = arena.storage<double>(ws[0].dscratch, fft64->work_elems(), CV_64F);
    for (int k = 0; k < cn; ++k) {
        if (cn == 1) {
            plane = image;
        } else {
            cv::extractChannel(image, plane, k);
        }
        doffset[k] = std::round(cv::mean(plane)[0]);
        plane.convertTo(roi, CV_64F, 1.0, -doffset[k]);
        cv::accumulateSquare(roi, sq);
        double* spectrum =
            arena.storage<double>(dimg_fft[static_cast<std::size_t>(k)], elems, CV_64F);
        fft64->forward(roi.ptr<double>(), static_cast<std::ptrdiff_t>(roi.step1()), image.rows,
                       image.cols, spectrum, work);
        dimg_spec[static_cast<std::size_t>(k)] = spectrum;
    }
    double* spectrum = arena.storage<double>(dsq_fft, elems, CV_64F);
    fft64->forward(sq.ptr<double>(), static_cast<std::ptrdiff_t>(sq.step1()), image.rows,
                   image.cols, spectrum, work);
    // The scales' correlations take their buffers.
    arena.give_back(roi);
    arena.give_back(sq);
    masked_ready = true;
}

// The score map of `templ` (no mask) into ws.map_buf and its peaks: the maximum, and when
// `want_min` the peak of the inverted template (the negated minimum). False when
// cancelled. With `aid`, the other worker's workspace, the team's workers share the map's
// steps.
bool PreparedImage::Impl::plain_scores(Workspace& ws, Workspace* aid, const cv::Mat& templ,
                                       bool want_min, const Cancel& cancelled, ScorePeak& best,
                                       ScorePeak& inv, cv::Mat& map,
                                       std::optional<double> prune_below) {
    const int w = templ.cols;
    const int h = templ.rows;
    const int rows = image.rows - h + 1;
    const int cols = image.cols - w + 1;
    arena.ensure(ws.map_buf, image.size(), CV_32F);
    map = ws.map_buf(cv::Rect(0, 0, cols, rows));
    const TemplStats ts = template_stats(templ, cv::Mat());
    ++ws.stats.maps;
    if (ts.spread == 0) {
        // A flat template: TM_CCOEFF_NORMED defines every score as 1.
        map.setTo(1.0);
        best = ScorePeak{1.0, {0, 0}};
        inv = best;
        return true;
    }
    const int n = ts.n;
    const double inv_area = 1.0 / n;
    const double templ_norm = std::sqrt(static_cast<double>(ts.spread) / n);
    double sigma[3] = {0, 0, 0};
    double error_scale = 0.0;

    arena.ensure(ws.out, image.size(), CV_32F);
    const float* tspec[3] = {nullptr, nullptr, nullptr};
    // Sized for the most rows any scale can have, so that every scale uses one buffer; it
    // is the row transforms' work space too.
    float* scratch = arena.storage<float>(ws.scratch, fft32->scratch_elems(image.rows), CV_32F);
    const std::size_t telems = fft32->spectrum_elems(fft::RealFft2d<float>::lane_rows(h));
    for (int k = 0; k < cn; ++k) {
        const double mean = static_cast<double>(ts.sum[k]) / n;
        if (cn == 1) {
            templ.convertTo(ws.tplane, CV_32F, 1.0, -mean);
        } else {
            cv::extractChannel(templ, ws.channel, k);
            ws.channel.convertTo(ws.tplane, CV_32F, 1.0, -mean);
        }
        sigma[k] = cv::sum(ws.tplane)[0];
        error_scale += rms[k] * std::sqrt(ws.tplane.dot(ws.tplane));
        float* spectrum = arena.storage<float>(ws.tspec[k], telems, CV_32F);
        fft32->forward_rows(ws.tplane.ptr<float>(), static_cast<std::ptrdiff_t>(ws.tplane.step1()),
                            h, w, spectrum, scratch);
        tspec[k] = spectrum;
    }
    if (cancelled()) {
        return false;
    }
    const bool two = aid != nullptr && team != nullptr;
    engine::StepTeam* shared = two ? team : nullptr;
    Workspace* share_ws[2] = {&ws, two ? aid : nullptr};
    float* work[2] = {
        scratch + fft32->group_elems(rows),
        two ? arena.storage<float>(aid->scratch, fft32->scratch_elems(image.rows), CV_32F)
            : nullptr};
    steps(shared, fft32->strips(), kTransformChunk, [&](int begin, int end, int worker) {
        fft32->correlate_cols_range(img_spec.data(), tspec, cn, h, rows, scratch, work[worker],
                                    begin, end);
    });
    steps(shared, fft32->row_groups(rows), kTransformChunk, [&](int begin, int end, int worker) {
        fft32->correlate_rows_range(scratch, rows, cols, ws.out.ptr<float>(),
                                    static_cast<std::ptrdiff_t>(ws.out.step1()), work[worker],
                                    begin, end);
    });
    if (cancelled()) {
        return false;
    }

    RowInputs in;
    in.cn = cn;
    in.cols = cols;
    in.w = w;
    in.inv_dft = 1.0 / (static_cast<double>(dft_size.width) * dft_size.height);
    in.inv_area = inv_area;
    in.templ_norm = templ_norm;
    in.error_num =
        kErrorFactor * FLT_EPSILON * std::log2(static_cast<double>(dft_size.area())) * error_scale;
    for (int k = 0; k < cn; ++k) {
        in.sigma[k] = sigma[k];
        in.offset[k] = offset[k];
    }
    const std::size_t strip = static_cast<std::size_t>(image.cols + 1);
    for (Workspace* sw : share_ws) {
        if (sw == nullptr) {
            continue;
        }
        for (int k = 0; k < cn; ++k) {
            sw->col_s[k].resize(strip);
        }
        sw->col_q.resize(strip);
    }
    ws.row_bounds.resize(static_cast<std::size_t>(rows));
    // The runs of map rows that get their scores: all of them, or with `prune_below` the rows
    // of the blocks of windows not proved below it.
    std::vector<RowRun> runs;
    engine::OpenBlocks blocks;
    // With the capture's integral images the windows of the open blocks are scored alone,
    // their sums from them; otherwise the rows of the open blocks.
    bool by_blocks = false;
    if (prune_below) {
        BlockInputs bin;
        bin.rows = rows;
        bin.cols = cols;
        bin.w = w;
        bin.h = h;
        bin.want_min = want_min;
        bin.threshold = *prune_below;
        bin.templ_norm = templ_norm;
        bin.inv_dft = in.inv_dft;
        // The numerator's terms beside the correlation: sigma_k (S_k / n - offset_k), with
        // S_k / n anywhere in 0 .. 255, and the spectral error.
        bin.slack = in.error_num;
        for (int k = 0; k < cn; ++k) {
            bin.slack += std::fabs(sigma[k]) * std::max(offset[k], 255.0 - offset[k]);
        }
        blocks = open_blocks(ws, shared, share_ws, bin);
        by_blocks = integral_ready;
        if (!by_blocks) {
            runs = blocks.row_runs(rows);
        }
    } else {
        runs.push_back(RowRun{0, rows});
    }
    Candidates hi(kMaxRefined, true);
    Candidates lo(kMaxRefined, false);
    // The rows y0 .. y1 - 1, each scored into the map with its error bounds in place of its
    // correlation (ws.out), which no later step reads. Alone, the candidates are collected as
    // it goes, while the row is in cache; rows shared by the team are scanned in order
    // afterwards, so that the candidates are those of one pass over the map either way.
    auto normalise = [&](int y0, int y1, int worker) {
        Workspace& sw = *share_ws[worker];
        RowInputs rin = in;
        for (int k = 0; k < cn; ++k) {
            rin.cs[k] = sw.col_s[k].data();
        }
        rin.cq = sw.col_q.data();
        std::int64_t* col_s[3] = {sw.col_s[0].data(), sw.col_s[1].data(), sw.col_s[2].data()};
        sw.sums.start(image, y0, h, kernels);
        for (int y = y0; y < y1; ++y) {
            if (y > y0) {
                sw.sums.slide(image, image.ptr<std::uint8_t>(y - 1),
                              image.ptr<std::uint8_t>(y + h - 1));
            }
            sw.sums.prefix(image.cols, cn, col_s, sw.col_q.data());
            float* err = ws.out.ptr<float>(y);
            rin.corr = err;
            float* mrow = map.ptr<float>(y);
            const RowBounds rb = kernels.score_row(rin, mrow, err);
            ws.row_bounds[static_cast<std::size_t>(y)] = rb;
            if (!two) {
                hi.scan(mrow, err, cols, y, rb);
                if (want_min) {
                    lo.scan(mrow, err, cols, y, rb);
                }
            }
        }
    };
    // Chunks of rows start their window sums afresh: at least a template's height each.
    for (const RowRun& run : runs) {
        const int len = run.end - run.begin;
        steps(shared, len, std::max(h, (len + 7) / 8), [&](int begin, int end, int worker) {
            normalise(run.begin + begin, run.begin + end, worker);
        });
    }
    // The windows that got scores, in row-major order: y, x0, x1.
    std::vector<cv::Vec3i> spans;
    for (const RowRun& run : runs) {
        for (int y = run.begin; y < run.end; ++y) {
            spans.emplace_back(y, 0, cols);
        }
    }
    if (by_blocks) {
        std::int64_t* ps[3] = {ws.col_s[0].data(), ws.col_s[1].data(), ws.col_s[2].data()};
        std::int64_t* pq = ws.col_q.data();
        std::vector<RowRun> segments;  // column ranges of windows, here
        const int side = blocks.side;
        for (int b = 0; b < blocks.block_rows; ++b) {
            blocks.column_runs(b, cols, segments);
            const int y1 = std::min((b + 1) * side, rows);
            for (int y = b * side; y < y1 && !segments.empty(); ++y) {
                const std::int32_t* s_top = isum.ptr<std::int32_t>(y);
                const std::int32_t* s_bottom = isum.ptr<std::int32_t>(y + h);
                const double* q_top = isq.ptr<double>(y);
                const double* q_bottom = isq.ptr<double>(y + h);
                float* err = ws.out.ptr<float>(y);
                float* mrow = map.ptr<float>(y);
                for (const RowRun& seg : segments) {
                    const int len = seg.end - seg.begin;
                    // The window sums' prefix arrays from column seg.begin on: the sums over
                    // the template's height of the columns before each.
                    for (int i = 0; i < len + w; ++i) {
                        const int j = seg.begin + i;
                        for (int k = 0; k < cn; ++k) {
                            ps[k][i] =
                                static_cast<std::int64_t>(s_bottom[j * cn + k]) - s_top[j * cn + k];
                        }
                        pq[i] = static_cast<std::int64_t>(q_bottom[j] - q_top[j]);
                    }
                    RowInputs rin = in;
                    for (int k = 0; k < cn; ++k) {
                        rin.cs[k] = ps[k];
                    }
                    rin.cq = pq;
                    rin.cols = len;
                    rin.corr = err + seg.begin;
                    const RowBounds rb = kernels.score_row(rin, mrow + seg.begin, err + seg.begin);
                    hi.scan(mrow + seg.begin, err + seg.begin, len, y, rb, seg.begin);
                    if (want_min) {
                        lo.scan(mrow + seg.begin, err + seg.begin, len, y, rb, seg.begin);
                    }
                    spans.emplace_back(y, seg.begin, seg.end);
                }
            }
        }
    }
    if (two) {
        for (const RowRun& run : runs) {
            for (int y = run.begin; y < run.end; ++y) {
                const RowBounds& rb = ws.row_bounds[static_cast<std::size_t>(y)];
                hi.scan(map.ptr<float>(y), ws.out.ptr<float>(y), cols, y, rb);
                if (want_min) {
                    lo.scan(map.ptr<float>(y), ws.out.ptr<float>(y), cols, y, rb);
                }
            }
        }
    }
    hi.finish();
    lo.finish();
    if (hi.overflow) {
        ++ws.stats.unrefined_maps;
    }
    if (want_min && lo.overflow) {
        ++ws.stats.unrefined_maps;
    }
    auto refine = [&](cv::Point p) {
        map.at<float>(p) = static_cast<float>(exact_score(image, templ, ts, templ_norm, p));
        ++ws.stats.refined;
    };
    for (const cv::Point& p : hi.points) {
        refine(p);
    }
    for (const cv::Point& p : lo.points) {
        if (!std::binary_search(hi.points.begin(), hi.points.end(), p, row_major)) {
            refine(p);
        }
    }
    if (hi.points.empty()) {
        // The first maximum of the scored windows, non-finite scores left out.
        best = ScorePeak{-std::numeric_limits<double>::infinity(), {-1, -1}};
        for (const cv::Vec3i& span : spans) {
            const float* mrow = map.ptr<float>(span[0]);
            for (int x = span[1]; x < span[2]; ++x) {
                if (std::isfinite(mrow[x]) && (best.location.y < 0 || mrow[x] > best.score)) {
                    best = ScorePeak{mrow[x], {x, span[0]}};
                }
            }
        }
        if (!prune_below && best.location.y < 0) {
            best = ScorePeak{};
        }
    } else {
        best = ScorePeak{-std::numeric_limits<double>::infinity(), hi.points.front()};
        for (const cv::Point& p : hi.points) {
            const double s = map.at<float>(p);
            if (s > best.score) {
                best = ScorePeak{s, p};
            }
        }
    }
    if (want_min) {
        if (lo.points.empty()) {
            inv = ScorePeak{std::numeric_limits<double>::infinity(), {-1, -1}};
            for (const cv::Vec3i& span : spans) {
                const float* mrow = map.ptr<float>(span[0]);
                for (int x = span[1]; x < span[2]; ++x) {
                    if (mrow[x] < inv.score) {
                        inv = ScorePeak{mrow[x], {x, span[0]}};
                    }
                }
            }
        } else {
            inv = ScorePeak{std::numeric_limits<double>::infinity(), lo.points.front()};
            for (const cv::Point& p : lo.points) {
                const double s = map.at<float>(p);
                if (s < inv.score) {
                    inv = ScorePeak{s, p};
                }
            }
        }
        // The inverted template's zero-mean values are the plain ones negated.
        inv.score = -inv.score;
    }
    return true;
}

// Masked TM_CCOEFF_NORMED in double precision. Every correlation of the masked formula is
// an integer, so the spectral results are rounded to integers and combined exactly.
bool PreparedImage::Impl::masked_scores(Workspace& ws, Workspace* aid, const cv::Mat& templ,
                                        const cv::Mat& mask, bool want_min, const Cancel& cancelled,
                                        ScorePeak& best, ScorePeak& inv, cv::Mat& map) {
    const int w = templ.cols;
    const int h = templ.rows;
    const int rows = image.rows - h + 1;
    const int cols = image.cols - w + 1;
    cv::compare(mask, 0, ws.mask01, cv::CMP_NE);
    ws.mask01 &= 1;
    const TemplStats ts = template_stats(templ, ws.mask01);
    ++ws.stats.maps;
    if (ts.n == 0 || ts.spread == 0) {
        // No pixel takes part, or the masked template is flat: no correlation is defined.
        arena.ensure(ws.map_buf, image.size(), CV_32F);
        map = ws.map_buf(cv::Rect(0, 0, cols, rows));
        map.setTo(0.0);
        best = ScorePeak{0.0, {0, 0}};
        inv = best;
        return true;
    }
    const std::int64_t m = ts.n;
    // Row transforms of the mask and of the masked template channels; every correlation
    // below pairs a capture-side spectrum with one of them.
    const std::size_t telems = fft64->spectrum_elems(fft::RealFft2d<double>::lane_rows(h));
    ws.mask01.convertTo(ws.dplane, CV_64F);
    // Sized for this scale's rows: buffers of the capture's size dominate a masked search.
    double* scratch = arena.exact_storage<double>(ws.dscratch, fft64->scratch_elems(rows), CV_64F);
    double* mask_spec = arena.storage<double>(ws.dmask_spec, telems, CV_64F);
    fft64->forward_rows(ws.dplane.ptr<double>(), static_cast<std::ptrdiff_t>(ws.dplane.step1()), h,
                        w, mask_spec, scratch);
    const double* tm_spec[3] = {nullptr, nullptr, nullptr};
    for (int k = 0; k < cn; ++k) {
        if (cn == 1) {
            templ.convertTo(ws.dplane, CV_64F);
        } else {
            cv::extractChannel(templ, ws.channel, k);
            ws.channel.convertTo(ws.dplane, CV_64F);
        }
        ws.dplane.setTo(0, ws.mask01 == 0);
        double* spectrum = arena.storage<double>(ws.dtspec[k], telems, CV_64F);
        fft64->forward_rows(ws.dplane.ptr<double>(), static_cast<std::ptrdiff_t>(ws.dplane.step1()),
                            h, w, spectrum, scratch);
        tm_spec[k] = spectrum;
    }
    if (cancelled()) {
        return false;
    }

    const bool two = aid != nullptr && team != nullptr;
    engine::StepTeam* shared = two ? team : nullptr;
    Workspace* share_ws[2] = {&ws, two ? aid : nullptr};
    const double inv_dft = 1.0 / (static_cast<double>(dft_size.width) * dft_size.height);
    const double templ_spread = static_cast<double>(ts.spread);
    double worst[2] = {0.0, 0.0};  // per worker
    auto exact = [&](double v, int worker) {
        const double scaled = v * inv_dft;
        const double r = std::nearbyint(scaled);
        worst[worker] = std::max(worst[worker], std::fabs(scaled - r));
        return static_cast<std::int64_t>(r);
    };
    // The two integer sums of each window's score, folded from one correlation after
    // another: mnum = m num - sum_k s_k t_k and spread = m sq - sum_k s_k^2, where num
    // correlates the capture with the masked template, sq its squares with the mask, s_k
    // channel k with the mask, and t_k is the masked template's sum over channel k.
    const std::size_t windows = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    std::int64_t* const mnum = arena.exact_storage<std::int64_t>(ws.dmnum, windows, CV_64F);
    std::int64_t* const spread = arena.exact_storage<std::int64_t>(ws.dspread, windows, CV_64F);
    // Each correlation is inverse-transformed a band of row groups at a time into a small
    // buffer and folded at once, so that no correlation is ever held whole. With the team,
    // both workers share the strips of the column pass and the bands of the row pass (each
    // band folds into rows of its own), so that one scale's buffers serve both cores.
    constexpr int kLanes = fft::lanes<double>();
    constexpr int kBandGroups = 8;
    for (Workspace* sw : share_ws) {
        if (sw != nullptr) {
            arena.ensure(sw->dband, cv::Size(image.cols, kBandGroups * kLanes), CV_64F);
        }
    }
    double* const work[2] = {
        scratch + fft64->group_elems(rows),
        two ? arena.storage<double>(aid->dscratch, fft64->work_elems(), CV_64F) : nullptr};
    const std::size_t group_stride = fft64->group_elems(kLanes);
    const int bands = (fft64->row_groups(rows) + kBandGroups - 1) / kBandGroups;
    auto correlate = [&](const double* const* image_side, const double* const* templ_side,
                         int planes, const auto& fold) {
        steps(shared, fft64->strips(), kTransformChunk, [&](int begin, int end, int worker) {
            fft64->correlate_cols_range(image_side, templ_side, planes, h, rows, scratch,
                                        work[worker], begin, end);
        });
        steps(shared, bands, 1, [&](int begin, int end, int worker) {
            cv::Mat& band = share_ws[worker]->dband;
            for (int b = begin; b < end; ++b) {
                const int g0 = b * kBandGroups;
                const int y0 = g0 * kLanes;
                const int band_rows = std::min(kBandGroups * kLanes, rows - y0);
                fft64->correlate_rows_range(scratch + static_cast<std::size_t>(g0) * group_stride,
                                            band_rows, cols, band.ptr<double>(),
                                            static_cast<std::ptrdiff_t>(band.step1()), work[worker],
                                            0, kBandGroups);
                for (int r = 0; r < band_rows; ++r) {
                    const std::size_t at = static_cast<std::size_t>(y0 + r) * cols;
                    fold(band.ptr<double>(r), mnum + at, spread + at, worker);
                }
            }
        });
    };
    const double* masks[1] = {mask_spec};
    correlate(dimg_spec.data(), tm_spec, cn,
              [&](const double* c, std::int64_t* mn, std::int64_t*, int worker) {
                  for (int x = 0; x < cols; ++x) {
                      mn[x] = m * exact(c[x], worker);
                  }
              });
    if (cancelled()) {
        return false;
    }
    const double* sq_spec[1] = {dsq_fft.ptr<double>()};
    correlate(sq_spec, masks, 1, [&](const double* c, std::int64_t*, std::int64_t* sp, int worker) {
        for (int x = 0; x < cols; ++x) {
            sp[x] = m * exact(c[x], worker);
        }
    });
    for (int k = 0; k < cn; ++k) {
        if (cancelled()) {
            return false;
        }
        const double* img_k[1] = {dimg_spec[static_cast<std::size_t>(k)]};
        const std::int64_t t = ts.sum[k];
        correlate(img_k, masks, 1,
                  [&](const double* c, std::int64_t* mn, std::int64_t* sp, int worker) {
                      for (int x = 0; x < cols; ++x) {
                          const std::int64_t s = exact(c[x], worker);
                          mn[x] -= s * t;
                          sp[x] -= s * s;
                      }
                  });
    }
    // The score map is written over mnum, row after row: map row y (4 bytes a window) ends
    // where mnum row (y + 1) / 2 ends, never past the rows still to be read, and a row's
    // scores go through a small buffer, so every mnum value is read before its bytes are
    // written.
    map = cv::Mat(rows, cols, CV_32F, static_cast<void*>(mnum));
    ws.score_row.resize(static_cast<std::size_t>(cols));
    float* const scores = ws.score_row.data();
    for (int y = 0; y < rows; ++y) {
        const std::size_t at = static_cast<std::size_t>(y) * cols;
        const std::int64_t* mn = mnum + at;
        const std::int64_t* sp = spread + at;
        for (int x = 0; x < cols; ++x) {
            double score = 0.0;
            if (sp[x] > 0) {
                score = static_cast<double>(mn[x]) /
                        std::sqrt(static_cast<double>(sp[x]) * templ_spread);
                score = std::clamp(score, -1.0, 1.0);
            }
            scores[x] = static_cast<float>(score);
        }
        std::memcpy(map.ptr<float>(y), scores, static_cast<std::size_t>(cols) * sizeof(float));
    }
    ws.stats.masked_rounding = std::max({ws.stats.masked_rounding, worst[0], worst[1]});
    best = find_peak(map);
    if (want_min) {
        inv = ScorePeak{std::numeric_limits<double>::infinity(), {-1, -1}};
        for (int y = 0; y < rows; ++y) {
            const float* mrow = map.ptr<float>(y);
            for (int x = 0; x < cols; ++x) {
                if (mrow[x] < inv.score) {
                    inv = ScorePeak{mrow[x], {x, y}};
                }
            }
        }
        inv.score = -inv.score;
    }
    return true;
}

bool PreparedImage::Impl::scores(Workspace& ws, Workspace* aid, const cv::Mat& templ,
                                 const cv::Mat& mask, bool want_min, const Cancel& cancelled,
                                 ScorePeak& best, ScorePeak& inv, cv::Mat& map,
                                 std::optional<double> prune_below) {
    if (!supported(templ, mask)) {
        ++ws.stats.fallback_maps;
        reference_scores(templ, mask, want_min, best, inv, map);
        return true;
    }
    if (mask.empty()) {
        return plain_scores(ws, aid, templ, want_min, cancelled, best, inv, map, prune_below);
    }
    return masked_scores(ws, aid, templ, mask, want_min, cancelled, best, inv, map);
}

void PreparedImage::Impl::prepare_for(const cv::Mat& templ, const cv::Mat& mask) {
    if (!supported(templ, mask)) {
        return;
    }
    if (mask.empty()) {
        ensure_plain();
    } else {
        ensure_masked();
    }
}

void PreparedImage::Impl::collect_stats() {
    for (Workspace& w : ws) {
        stats.maps += w.stats.maps;
        stats.refined += w.stats.refined;
        stats.unrefined_maps += w.stats.unrefined_maps;
        stats.fallback_maps += w.stats.fallback_maps;
        stats.blocks += w.stats.blocks;
        stats.open_blocks += w.stats.open_blocks;
        stats.coarse_maps += w.stats.coarse_maps;
        stats.region_maps += w.stats.region_maps;
        stats.region_windows += w.stats.region_windows;
        stats.masked_rounding = std::max(stats.masked_rounding, w.stats.masked_rounding);
        w.stats = MatchStats{};
    }
}

}  // namespace korvane
