#include "recognition/match_core.h"

#include "recognition/template_store.h"

namespace korvane {

TemplateLadder gray_ladder(const ImagePtr& templ, std::span<const double> scales,
                           bool try_inverted) {
    TemplateLadder ladder;
    ladder.scales.assign(scales.begin(), scales.end());
    for (const double scale : scales) {
        const ImagePtr scaled = scale == 1.0 ? templ : scale_template(*templ, scale);
        ladder.entries.push_back(
            LadderEntry{scaled ? *scaled : cv::Mat(), cv::Mat(), try_inverted});
    }
    return ladder;
}

TemplateLadder masked_ladder(const cv::Mat& bgra, std::span<const double> scales) {
    TemplateLadder ladder;
    ladder.scales.assign(scales.begin(), scales.end());
    for (const double scale : scales) {
        const ImagePtr scaled = scale_template(bgra, scale);
        if (!scaled || scaled->empty()) {
            ladder.entries.emplace_back();
            continue;
        }
        std::vector<cv::Mat> planes;
        cv::split(*scaled, planes);
        LadderEntry entry;
        entry.mask = planes[3];
        planes.pop_back();
        cv::merge(planes, entry.templ);
        ladder.entries.push_back(std::move(entry));
    }
    return ladder;
}

LadderMatch match_ladder(PreparedImage& frame, const TemplateLadder& ladder, double threshold) {
    LadderMatch match;
    const LadderOutcome found = frame.search(ladder.entries, threshold);
    if (!found.error.empty()) {
        match.error = found.error;
        return match;
    }
    if (found.index < 0) {
        return match;
    }
    const auto at = static_cast<std::size_t>(found.index);
    const cv::Mat& templ = ladder.entries[at].templ;
    match.hit = found.hit;
    match.scored = true;
    match.score = found.score;
    match.scale = ladder.scales[at];
    match.mode = found.mode;
    match.centre = {found.location.x + templ.cols / 2, found.location.y + templ.rows / 2};
    return match;
}

}  // namespace korvane
