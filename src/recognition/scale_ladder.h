#pragma once

// The scale ladder (the factors a reference image is tried at, likeliest first) and the
// effective gray threshold, as pure functions of the frame width and the calibration.

#include <vector>

namespace korvane {

inline constexpr double kMinScale = 0.45;
inline constexpr double kMaxScale = 1.8;
inline constexpr std::size_t kFastLadderSize = 16;

// The ladder for a frame `width` pixels wide and a preferred scale (0 or not finite: 1.0).
// Fast mode keeps the first 16 entries.
std::vector<double> build_scale_ladder(double width, double preferred_scale, bool fast_mode);
// The threshold moved by the calibration offset, clamped to 0.5 .. 0.98.
double calibrated_gray_threshold(double threshold, double offset);

// `value` rounded to 3 decimals (ties to even, decided on the exact binary value) and
// appended when within 0.45 .. 1.8 and not yet in `list`.
void append_scale_candidate(std::vector<double>& list, double value);

}  // namespace korvane
