#pragma once

// The score-map engine behind every matcher: normalised cross-correlation
// (TM_CCOEFF_NORMED, optionally with an 8-bit mask) of one capture against many templates.
//
// A `PreparedImage` is built once per capture. It keeps what every scale and every name of
// one search share: the zero-mean capture's spectrum (one per channel, engine/fft2d.h)
// and, for masked matching, the double precision spectra of the capture and of its squares.
// Each template then costs the transforms of its own rows, one spectrum product and one inverse
// transform of the rows that hold valid positions. The window sums of the normalisation are
// exact integer sums; every score carries a bound on its round-off, and the positions whose
// bound reaches the maximum are recomputed exactly, so ties and thresholds are decided as an
// exact computation would decide them.
//
// The reference backend runs cv::matchTemplate instead; it is the oracle for tests and
// benchmarks and can be selected at run time.
//
// Nothing is cached across captures: a PreparedImage copies nothing from other captures and
// is dropped with the search that made it. Its large buffers go back to a pool for the next
// search, which writes them before it reads them.

#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/engine_isa.h"

namespace korvane {

enum class MatchBackend {
    engine,     // shared spectra, parallel scales, exact normalisation
    reference,  // cv::matchTemplate, scales one after the other
};

// The process-wide default backend for new PreparedImages (engine at start).
MatchBackend default_match_backend();
void set_default_match_backend(MatchBackend backend);

// Which template a score belongs to: the template unchanged or inverted (v -> 255 - v).
enum class MatchMode { plain, inverted };

// The maximum of a score map and its first location in row-major order. Non-finite scores
// never count; a map without a finite score gives score 0 at (-1, -1).
struct ScorePeak {
    double score = 0.0;
    cv::Point location{-1, -1};
};

// One scale of a ladder search: the template at that scale, optionally its 8-bit mask
// (non-zero pixels take part) and whether the inverted template is tried after the plain one.
// An empty template, or one less than 5 pixels high or wide, or higher or wider than the
// capture, is skipped.
struct LadderEntry {
    cv::Mat templ;  // CV_8UC1 or CV_8UC3, the capture's channel count
    cv::Mat mask;   // empty, or CV_8UC1 of the template's size
    bool try_inverted = false;
};

// The outcome of a ladder search, as the sequential loop over the ladder would give it.
struct LadderOutcome {
    bool hit = false;
    // On a hit the scale that hit; on a miss the best scale, or -1 when no score exceeded 0.0.
    int index = -1;
    MatchMode mode = MatchMode::plain;
    // The hit's score, or the best score on a miss (0.0 when none exceeded it).
    double score = 0.0;
    // Top-left corner of the best window in the score map; (-1, -1) when `index` is -1.
    cv::Point location{-1, -1};
    // Not empty when the search failed (bad input types); the other fields are then a miss.
    std::string error;
};

// What a ladder search reports of a miss: the best score and its place as the full score maps
// give them, or only that nothing reached the threshold. A decision-only search proves most
// windows of a miss below the threshold from bounds over blocks of windows and scores only the
// rest; its hits are those of the full search (scale, mode, score and place), and its misses
// report nothing (index -1, score 0).
enum class MissReport { best, decision_only };

// The threads a search runs on: the machine's two cores' worth beside the game.
inline constexpr int kMatchWorkers = 2;

struct MatchOptions {
    MatchBackend backend = default_match_backend();
    // Threads a ladder search runs its scales on (1 or 2); the caller's thread is one of them.
    int workers = kMatchWorkers;
    // The engine's kernels (engine/engine_isa.h); the portable ones where the processor lacks
    // the instructions asked for.
    EngineIsa isa = default_engine_isa();
};

// Counters of one PreparedImage, for tests and benchmarks.
struct MatchStats {
    std::int64_t maps = 0;            // score maps computed through spectra
    std::int64_t refined = 0;         // windows recomputed exactly
    std::int64_t unrefined_maps = 0;  // maps with too many near-maximum windows to refine
    std::int64_t fallback_maps = 0;   // maps computed by cv::matchTemplate (unsupported types)
    std::int64_t blocks = 0;          // blocks of windows bounded (decision-only searches)
    std::int64_t open_blocks = 0;     // of them, blocks whose bound reached the threshold
    std::int64_t coarse_maps = 0;     // maps proved below the threshold at the coarse level
    std::int64_t region_maps = 0;     // of the rest, maps proved by the fine level and exact
                                      // scores of the windows it left open
    std::int64_t region_windows = 0;  // windows scored exactly for them
    double masked_rounding = 0.0;     // largest distance of a masked sum from an integer
};

class PreparedImage {
  public:
    // `image` is referenced, not copied: keep it alive and unchanged while this object lives.
    explicit PreparedImage(const cv::Mat& image, MatchOptions options = {});
    ~PreparedImage();
    PreparedImage(const PreparedImage&) = delete;
    PreparedImage& operator=(const PreparedImage&) = delete;

    const cv::Mat& image() const;
    MatchBackend backend() const;
    // The kernels the engine runs for this object.
    EngineIsa isa() const;

    // The score map of cv::matchTemplate(image, templ, TM_CCOEFF_NORMED, mask): CV_32F,
    // (W - w + 1) x (H - h + 1). Flat windows score 0; a flat template scores 1 everywhere
    // without a mask; with a mask, flat windows and flat templates score 0. False with
    // `error` set when the inputs cannot be matched (types, sizes).
    bool score_map(const cv::Mat& templ, const cv::Mat& mask, cv::Mat& map,
                   std::string* error = nullptr);

    // The maximum of the score map and its first location; false with `error` set on bad
    // inputs.
    bool best(const cv::Mat& templ, const cv::Mat& mask, ScorePeak& peak,
              std::string* error = nullptr);

    // Tries the entries in order and stops at the first scale (and within a scale the first
    // mode) whose best score reaches `threshold`. The engine runs the scales on its workers
    // but never starts a scale above the lowest hit found so far, so the outcome is the
    // sequential one. One search at a time per object (calls are serialised).
    LadderOutcome search(std::span<const LadderEntry> entries, double threshold,
                         MissReport report = MissReport::best);

    MatchStats stats() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// One-shot helpers over a fresh PreparedImage.
bool match_score_map(const cv::Mat& image, const cv::Mat& templ, const cv::Mat& mask, cv::Mat& map,
                     MatchOptions options = {}, std::string* error = nullptr);

// The first maximum in row-major order of a CV_32F map, skipping non-finite values.
ScorePeak find_peak(const cv::Mat& map);

// True when a template of `templ_size` is matched at all against an image of `image_size`:
// at least 5 pixels high and wide and no larger than the image.
bool template_fits(cv::Size templ_size, cv::Size image_size);

}  // namespace korvane
