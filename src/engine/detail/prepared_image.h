#pragma once

// The engine side of a PreparedImage: the capture's spectra, the workspaces of its two
// workers, and the score maps computed from them (fourier_scores.cpp); the ladder searches and
// the reference backend over them (ladder_search.cpp).

#include <opencv2/core.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "engine/detail/block_bound.h"
#include "engine/detail/buffer_pool.h"
#include "engine/detail/coarse_bound.h"
#include "engine/detail/near_maximum.h"
#include "engine/detail/row_kernels.h"
#include "engine/detail/step_team.h"
#include "engine/detail/window_sums.h"
#include "engine/engine_isa.h"
#include "engine/fft2d.h"
#include "engine/match_engine.h"

namespace korvane {

namespace engine {

// Whether a scale's score map is no longer wanted: in a ladder search, once a lower scale hit.
// A default one never cancels.
struct Cancel {
    const std::atomic<std::size_t>* lowest_stop = nullptr;
    std::size_t index = 0;
    bool operator()() const { return lowest_stop != nullptr && lowest_stop->load() < index; }
};

// The buffers of one worker, reused from scale to scale.
struct Workspace {
    // Single precision.
    cv::Mat tplane;    // one zero-mean template channel
    cv::Mat tspec[3];  // row transforms of the template channels
    cv::Mat scratch;   // the transforms' row groups
    cv::Mat out;       // the correlation
    cv::Mat map_buf;
    std::vector<std::int64_t> col_s[3], col_q;
    RunningSums sums;
    std::vector<RowBounds> row_bounds;      // per row of the map
    std::vector<float> block_hi, block_lo;  // a row of blocks' extreme correlations
    cv::Mat channel;
    // Double precision, masked matching.
    cv::Mat dplane;
    cv::Mat dmask_spec, dtspec[3], dscratch;
    cv::Mat dmnum, dspread;  // a map's integer sums (std::int64_t); the map is written over dmnum
    std::vector<float> score_row;  // one row of masked scores
    cv::Mat dband;                 // a band of one correlation's rows
    cv::Mat mask01;
    // The coarse levels' per-template scratch and bounds, and the blocks a level left open.
    CoarseScratch coarse, coarse_fine;
    CoarseBounds coarse_bounds, coarse_fine_bounds;
    std::vector<cv::Point> coarse_open;
    // Counters, summed into the object's stats after each call.
    MatchStats stats;
};

}  // namespace engine

struct PreparedImage::Impl {
    Impl(const cv::Mat& image, MatchOptions options);

    // Declared first so that it outlives every matrix that points into it.
    engine::Arena arena;
    cv::Mat image;
    MatchOptions options;
    // The kernels of this object's transforms and rows: options.isa where the processor runs
    // it.
    EngineIsa isa;
    engine::RowKernels kernels;
    cv::Size dft_size;
    std::unique_ptr<fft::RealFft2d<float>> fft32;
    std::unique_ptr<fft::RealFft2d<double>> fft64;
    int cn = 1;
    std::mutex mutex;
    MatchStats stats;
    engine::Workspace ws[2];

    // Single-precision spectra of the zero-mean planes, integral images.
    bool plain_ready = false;
    std::vector<cv::Mat> img_fft;  // spectra in the transforms' strip layout (one row each)
    std::vector<const float*> img_spec;
    double offset[3] = {0, 0, 0};
    double rms[3] = {0, 0, 0};

    // Double-precision spectra of the offset planes and of the sum of their squares.
    bool masked_ready = false;
    std::vector<cv::Mat> dimg_fft;
    std::vector<const double*> dimg_spec;
    cv::Mat dsq_fft;
    double doffset[3] = {0, 0, 0};

    // Whether the engine computes this template's scores itself (otherwise cv::matchTemplate
    // does).
    bool supported(const cv::Mat& templ, const cv::Mat& mask) const;
    // The capture's spectra the template needs, computed once.
    void prepare_for(const cv::Mat& templ, const cv::Mat& mask);
    void ensure_plain();
    void ensure_masked();

    // Whether a score map computed alone (the first scale of a ladder search, a one-template
    // call) shares its steps between both workers.
    bool shares_lone_maps() const;
    // Both workers while a lone map is computed (LoneTeam), otherwise null.
    engine::StepTeam* team = nullptr;
    // The second worker's workspace while it is in the team, otherwise null.
    engine::Workspace* lone_aid() { return team != nullptr ? &ws[1] : nullptr; }

    // Engine scores of one template into a map of ws's buffers and its peaks: the maximum, and
    // when `want_min` the peak of the inverted template. Unsupported inputs go to
    // cv::matchTemplate. False when cancelled; throws cv::Exception on inputs
    // cv::matchTemplate rejects.
    // With `aid`, the other worker's workspace
    // while it is idle, both workers share the map's steps.
    // With `prune_below` (a threshold above 0), the scores of windows proved below it are not
    // computed (unmasked templates): their map entries are 0, and the peaks are exact only
    // when they reach it; a peak of a map proved below it everywhere is -infinity at (-1, -1).
    bool scores(engine::Workspace& ws, engine::Workspace* aid, const cv::Mat& templ,
                const cv::Mat& mask, bool want_min, const engine::Cancel& cancelled,
                ScorePeak& best, ScorePeak& inv, cv::Mat& map,
                std::optional<double> prune_below = std::nullopt);
    // The same without a mask, and with one.
    bool plain_scores(engine::Workspace& ws, engine::Workspace* aid, const cv::Mat& templ,
                      bool want_min, const engine::Cancel& cancelled, ScorePeak& best,
                      ScorePeak& inv, cv::Mat& map, std::optional<double> prune_below);
    bool masked_scores(engine::Workspace& ws, engine::Workspace* aid, const cv::Mat& templ,
                       const cv::Mat& mask, bool want_min, const engine::Cancel& cancelled,
                       ScorePeak& best, ScorePeak& inv, cv::Mat& map);
    // The blocks of windows of a map not proved below the threshold, from the correlation in
    // ws.out (before the normalisation overwrites it).
    engine::OpenBlocks open_blocks(engine::Workspace& ws, engine::StepTeam* shared,
                                   engine::Workspace* const* share_ws,
                                   const engine::BlockInputs& in);
    // Integral images of the capture (pixel sums per channel, CV_32S, and sums of the squares
    // over the channels, CV_64F, both exact), for the sums of the blocks' common regions and of
    // the open blocks' windows in decision-only searches; made once, before the workers start.
    bool integral_ready = false;
    cv::Mat isum, isq;
    void ensure_integral();
    // The coarse levels (detail/coarse_bound.h) of decision-only gray searches, 8 x 8 and 4 x 4,
    // from the integral images; each made once, by the first scale that tries it.
    std::optional<engine::CoarseCapture> coarse, coarse_fine;
    void ensure_coarse();
    void ensure_coarse_fine();
    // The blocks of a gray template's map (into ws.coarse_open, as (column, row) of blocks) that
    // the level's bounds leave open (of the inverted template too, with `want_min`); false when
    // more than `limit` are.
    bool coarse_open(engine::Workspace& ws, const engine::CoarseCapture& capture,
                     const cv::Mat& templ, bool want_min, double templ_norm, double threshold,
                     std::size_t limit, engine::CoarseScratch& scratch,
                     engine::CoarseBounds& bounds);
    // Whether the 8 x 8 level proves a gray entry's every window below `threshold`, both
    // modes when it tries the inverted template (a flat template is never proved: it scores 1),
    // and if not, whether it left few blocks open.
    // `ts` is the entry's template_stats, made once for both levels.
    engine::CoarseVerdict coarse_decides(engine::Workspace& ws, const LadderEntry& e,
                                         const engine::TemplStats& ts, double threshold);
    // Whether the 4 x 4 level and the exact scores of the windows of the few blocks it leaves
    // open prove the same; any window at or above the threshold leaves the scale to the full
    // search.
    bool region_decides(engine::Workspace& ws, const LadderEntry& e, const engine::TemplStats& ts,
                        double threshold);
    // The same through cv::matchTemplate.
    void reference_scores(const cv::Mat& templ, const cv::Mat& mask, bool want_inv, ScorePeak& best,
                          ScorePeak& inv, cv::Mat& map) const;

    // Adds the workspaces' counters to `stats`.
    void collect_stats();

    LadderOutcome search_reference(std::span<const LadderEntry> entries, double threshold);
    LadderOutcome search_engine(std::span<const LadderEntry> entries, double threshold,
                                MissReport report);
};

// Gives `impl` a team of both workers for the guard's lifetime when its capture shares lone
// maps (the capture's spectra and a first scale), and takes it back.
class LoneTeam {
  public:
    explicit LoneTeam(PreparedImage::Impl& impl);
    ~LoneTeam();
    LoneTeam(const LoneTeam&) = delete;
    LoneTeam& operator=(const LoneTeam&) = delete;

  private:
    PreparedImage::Impl& impl_;
    std::optional<engine::StepTeam> team_;
};

}  // namespace korvane
