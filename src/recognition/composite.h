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

// The search itself is Matcher::find_image_with_element_multi.

}  // namespace korvane
