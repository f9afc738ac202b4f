#pragma once

// The composite recogniser: a card that matches a main reference image and carries a small
// element image (a tag) on it or within 5 pixels of its edge, judged by a weighted blend of
// five scores. One capture per call; the first accepted candidate wins (scales in ladder
// order, candidates in reading order).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "recognition/image_matcher.h"
#include "recognition/regions.h"

namespace korvane {

class Calibration;
class LogSink;
class TemplateStore;

// The blend weights of the five scores.
inline constexpr double kCompositeColourWeight = 0.35;
inline constexpr double kCompositeGrayWeight = 0.25;
inline constexpr double kCompositeEdgeWeight = 0.05;
inline constexpr double kCompositeCentreWeight = 0.20;
inline constexpr double kCompositeElementWeight = 0.15;
// Candidates per scale, the candidate cell size and the element margin, in pixels.
inline constexpr int kCompositeCandidates = 80;
inline constexpr int kCompositeCell = 10;
inline constexpr int kCompositeElementMargin = 5;

// The candidate floor of a main threshold: max(0.55, main_threshold - 0.12).
double composite_candidate_floor(double main_threshold);

// The main and the element template at one scale.
struct CompositeTemplates {
    cv::Mat main;
    cv::Mat element;
};
// The templates at a scale of the ladder; none when either is missing (the scale is skipped).
using CompositeTemplatesAt = std::function<std::optional<CompositeTemplates>(double scale)>;

struct CompositeScores {
    double colour = 0.0;
    double gray = 0.0;
    double edge = 0.0;
    double centre = 0.0;
    double element = 0.0;
    double blended = 0.0;
};

// One search over a colour capture: the scales in ladder order, the flow's thresholds.
struct CompositeSearch {
    cv::Mat capture;  // BGR, masks already applied
    std::vector<double> scales;
    CompositeTemplatesAt templates_at;
    CompositeParams params;
};

struct CompositeResult {
    // The accepted card: its centre in capture pixels, the scale and its scores.
    std::optional<platform::Point> centre;
    double scale = 0.0;
    CompositeScores scores;
    // Without an accepted card, the judged candidate of the highest blended score (none
    // judged: all zero), so a caller can tell how far the pair is from being found.
    CompositeScores best_rejected;
};

// The search itself: the first accepted candidate wins (scales in ladder order, candidates
// in reading order). Throws std::runtime_error when the match engine fails.
[[nodiscard]] CompositeResult search_composite(const CompositeSearch& search);

// The bot's search over its capture and template store is
// Matcher::find_image_with_element_multi.

}  // namespace korvane
