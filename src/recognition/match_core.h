#pragma once

// The matcher core: pure functions of a prepared frame, reference-image ladders and a
// threshold. No capture, no waiting, no log and no trace happen here; the matchers above
// (recognition/image_matcher.h) add those.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/match_engine.h"
#include "recognition/template_cache_file.h"

namespace korvane {

class LadderMemo;

// One reference image prepared for a search: its template at every scale of the ladder.
struct TemplateLadder {
    std::vector<double> scales;        // ladder order
    std::vector<LadderEntry> entries;  // one per scale; an empty template is skipped
};

// The gray ladder of `templ`: the template itself at exactly 1.0, a resized copy at other
// scales, each with the inverted template tried after the plain one when `try_inverted`.
[[nodiscard]] TemplateLadder gray_ladder(const ImagePtr& templ, std::span<const double> scales,
                                         bool try_inverted);
// The gray ladders of recently searched reference images. A loaded template never changes
// and the entry holds it, so the same image object with the same scales and inversion gives
// the ladder gray_ladder would build again; polling a screen then resizes nothing.
class GrayLadderCache {
  public:
    explicit GrayLadderCache(std::size_t max_bytes = std::size_t{4} << 20);
    // The ladder of `templ` (not null); the least recently used ladders go beyond the limit.
    [[nodiscard]] std::shared_ptr<const TemplateLadder> get(const ImagePtr& templ,
                                                            std::span<const double> scales,
                                                            bool try_inverted);
    [[nodiscard]] std::size_t bytes() const;

  private:
    struct Entry {
        ImagePtr templ;
        std::vector<double> scales;
        bool try_inverted = false;
        std::shared_ptr<const TemplateLadder> ladder;
        std::size_t bytes = 0;
    };
    std::size_t max_bytes_;
    mutable std::mutex mutex_;
    std::list<Entry> entries_;  // most recently used first
    std::size_t bytes_ = 0;
};

// The alpha-masked ladder of a four-channel template: its colour channels, with the alpha
// channel saying which pixels take part.
[[nodiscard]] TemplateLadder masked_ladder(const cv::Mat& bgra, std::span<const double> scales);

// The outcome of a ladder search.
struct LadderMatch {
    bool hit = false;
    // Whether some window scored above 0; the fields below describe the hit, or on a miss
    // the best score, and keep their defaults when nothing scored.
    bool scored = false;
    double score = 0.0;
    double scale = 1.0;
    MatchMode mode = MatchMode::plain;
    cv::Point centre{-1, -1};  // the centre of that window, in frame pixels
    std::string error;         // not empty when the search could not run
};

// What a caller needs of a miss: its best score and place as the full search gives them, or
// only that nothing hit (which lets a memo search only the windows around what changed since its
// last miss on the same ladder, and the engine leave unscored the windows it proves below the
// threshold; such a miss reports nothing scored).
enum class MissDetail { best, decision_only };

// Tries the ladder scale by scale and stops at the first hit. With a memo, an outcome it
// holds for the same pixels is taken from it, and a computed one is stored in it. Hits and
// their scores, scales, modes and places are always those of the full search.
[[nodiscard]] LadderMatch match_ladder(PreparedImage& frame, const TemplateLadder& ladder,
                                       double threshold, LadderMemo* memo = nullptr,
                                       MissDetail detail = MissDetail::best);

}  // namespace korvane
