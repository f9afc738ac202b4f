#pragma once

// The composite recogniser: a card that matches a main reference image and carries a small
// element image (a tag) on it or within 5 pixels of its edge, judged by a weighted blend of
// five scores. One capture per call; the first accepted candidate wins (scales in ladder
// order, candidates in reading order).

#include <string>
#include <vector>

#include "recognition/image_matcher.h"
#include "recognition/regions.h"

namespace korvane {

class Calibration;
class LogSink;
class TemplateStore;

// What the composite search uses of the bot.
struct CompositeContext {
    Regions& regions;
    TemplateStore& templates;
    Calibration& calibration;
    LogSink& log;
    const RunFlag& is_running;
};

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

// The centre of the accepted card plus the region's origin, or none. The thresholds are
// used as given (no calibration offset) and nothing is reported to the diagnostic trace.
MatchPosition find_image_with_element_multi(CompositeContext& ctx, const std::string& main_name,
                                            const std::string& element_name,
                                            const OptRegion& region = std::nullopt,
                                            bool fast_mode = true, double main_threshold = 0.6,
                                            double like_threshold = 0.75,
                                            double final_threshold = 0.72,
                                            const std::vector<MaskRect>& masks = {});

}  // namespace korvane
