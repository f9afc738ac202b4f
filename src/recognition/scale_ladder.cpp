/*
 * Collects scale factors in order of preference: every value goes through append_scale_candidate,
 * so the order of the calls is the order of the ladder. The gray threshold is computed
 * independently, and nothing here keeps state.
 */
#include "recognition/scale_ladder.h"

#include <algorithm>
#include <cmath>

#include "support/py_format.h"

namespace korvane {

void append_scale_candidate(std::vector<double>& list, double value) {
    if (!std::isfinite(value)) {
        return;
    }
    // Rounding comes before the range test and the lookup. 0.7504 and 0.7496 both become 0.75, and
    // since equal roundings are equal doubles, == finds the duplicate.
    const double rounded = py_round(value, 3);
    if (rounded < kMinScale || rounded > kMaxScale) {
        return;
    }
    if (std::find(list.begin(), list.end(), rounded) != list.end()) {
        return;
    }
    list.push_back(rounded);
}

std::vector<double> build_scale_ladder(double width, double preferred_scale, bool fast_mode) {
    const double preferred =
        (std::isfinite(preferred_scale) && preferred_scale != 0.0) ? preferred_scale : 1.0;
    std::vector<double> ladder;
    append_scale_candidate(ladder, preferred);
    for (const double base : {1600.0, 1920.0, 2560.0}) {
        // A frame 1920 wide gives 1.2, 1.0 and 0.75 here, each followed by its neighbours one
        // percent away.
        const double r = width / base;
        append_scale_candidate(ladder, r);
        append_scale_candidate(ladder, r * 0.99);
        append_scale_candidate(ladder, r * 1.01);
    }
    for (const double f : {0.995, 1.005, 0.99, 1.01, 0.985, 1.015}) {
        append_scale_candidate(ladder, preferred * f);
    }
    for (const double v : {1.0,  0.99, 1.01, 0.985, 1.015, 0.97, 1.03, 0.95, 1.05, 0.92,
                           1.08, 0.9,  1.1,  0.88,  1.12,  0.85, 1.15, 0.8,  0.75, 0.7}) {
        append_scale_candidate(ladder, v);
    }
    // Cutting after all steps drops the generic values from the end first.
    if (fast_mode && ladder.size() > kFastLadderSize) {
        ladder.resize(kFastLadderSize);
    }
    return ladder;
}

double calibrated_gray_threshold(double threshold, double offset) {
    const double off = std::isfinite(offset) ? offset : 0.0;
    return std::clamp(threshold + off, 0.5, 0.98);
}

}  // namespace korvane
