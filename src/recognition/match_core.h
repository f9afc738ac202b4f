#pragma once

// The matcher core: pure functions of a prepared frame, reference-image ladders and a
// threshold. No capture, no waiting, no log and no trace happen here; the matchers above
// (recognition/image_matcher.h) add those.

#include <span>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/match_engine.h"
#include "recognition/template_cache_file.h"

namespace korvane {

// One reference image prepared for a search: its template at every scale of the ladder.
struct TemplateLadder {
    std::vector<double> scales;        // ladder order
    std::vector<LadderEntry> entries;  // one per scale; an empty template is skipped
};

// The gray ladder of `templ`: the template itself at exactly 1.0, a resized copy at other
// scales, each with the inverted template tried after the plain one when `try_inverted`.
[[nodiscard]] TemplateLadder gray_ladder(const ImagePtr& templ, std::span<const double> scales,
                                         bool try_inverted);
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

// Tries the ladder scale by scale and stops at the first hit.
[[nodiscard]] LadderMatch match_ladder(PreparedImage& frame, const TemplateLadder& ladder,
                                       double threshold);

}  // namespace korvane
