#include "recognition/match_core.h"

#include <algorithm>
#include <optional>

#include "recognition/ladder_memo.h"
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

GrayLadderCache::GrayLadderCache(std::size_t max_bytes) : max_bytes_(max_bytes) {}

std::shared_ptr<const TemplateLadder> GrayLadderCache::get(const ImagePtr& templ,
                                                           std::span<const double> scales,
                                                           bool try_inverted) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->templ == templ && it->try_inverted == try_inverted &&
                std::equal(it->scales.begin(), it->scales.end(), scales.begin(), scales.end())) {
                entries_.splice(entries_.begin(), entries_, it);
                return it->ladder;
            }
        }
    }
    auto ladder = std::make_shared<const TemplateLadder>(gray_ladder(templ, scales, try_inverted));
    std::size_t bytes = 0;
    for (const LadderEntry& e : ladder->entries) {
        bytes += e.templ.total() * e.templ.elemSize();
    }
    if (bytes > max_bytes_) {
        return ladder;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_front(Entry{templ, std::vector<double>(scales.begin(), scales.end()),
                              try_inverted, ladder, bytes});
    bytes_ += bytes;
    while (bytes_ > max_bytes_) {
        bytes_ -= entries_.back().bytes;
        entries_.pop_back();
    }
    return ladder;
}

std::size_t GrayLadderCache::bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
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

namespace {

// A miss over a capture that differs from the memo's last miss of this ladder only in a band
// of rows: every window that does not touch the band has the pixels it had then, so its
// exact score is still below that miss's bound for its row; when every such bound is below
// the threshold, only the windows touching the band can hit, and they all lie in the strip
// of rows around it. None when that cannot be shown, or when something in the strip hits
// (the full search then decides).
std::optional<LadderOutcome> miss_in_changed_rows(const cv::Mat& image,
                                                  std::span<const LadderEntry> entries,
                                                  double threshold, const MemoKey& key,
                                                  LadderMemo& memo) {
    std::optional<LadderMemo::ChangedRows> base = memo.changed_rows(key, image.rows / 4);
    if (!base || base->upper.size() != entries.size()) {
        return std::nullopt;
    }
    const int r0 = base->first_row;
    const int r1 = base->end_row;
    int tallest = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const cv::Mat& t = entries[i].templ;
        if (t.empty() || !template_fits(t.size(), image.size())) {
            continue;
        }
        const int rows = image.rows - t.rows + 1;
        const std::vector<double>& upper = base->upper[i];
        if (upper.size() != static_cast<std::size_t>(rows)) {
            return std::nullopt;
        }
        // Windows whose rows y .. y + h - 1 meet the band: r0 - h + 1 <= y <= r1 - 1.
        for (int y = 0; y < rows; ++y) {
            const bool touches = y >= r0 - t.rows + 1 && y <= r1 - 1;
            if (!touches && !(upper[static_cast<std::size_t>(y)] < threshold)) {
                return std::nullopt;
            }
        }
        tallest = std::max(tallest, t.rows);
    }
    if (tallest == 0) {
        return std::nullopt;
    }
    const int s0 = std::max(0, r0 - tallest + 1);
    const int s1 = std::min(image.rows, r1 + tallest - 1);
    const cv::Mat strip = image.rowRange(s0, s1);
    PreparedImage prepared(strip);
    RowUpperBounds strip_upper;
    LadderOutcome out = prepared.search(entries, threshold, &strip_upper);
    if (!out.error.empty() || out.hit || strip_upper.size() != entries.size()) {
        return std::nullopt;
    }
    RowUpperBounds upper = std::move(base->upper);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const cv::Mat& t = entries[i].templ;
        if (t.empty() || !template_fits(t.size(), image.size())) {
            continue;
        }
        const std::vector<double>& part = strip_upper[i];
        if (part.size() != static_cast<std::size_t>(s1 - s0 - t.rows + 1)) {
            return std::nullopt;
        }
        std::copy(part.begin(), part.end(), upper[i].begin() + static_cast<std::ptrdiff_t>(s0));
    }
    if (out.index >= 0) {
        out.location.y += s0;
    }
    memo.store(key, out, std::move(upper), false);
    return out;
}

}  // namespace

LadderMatch match_ladder(PreparedImage& frame, const TemplateLadder& ladder, double threshold,
                         LadderMemo* memo, MissDetail detail) {
    LadderMatch match;
    // Only the engine's outcomes are kept: the reference backend is the oracle they are
    // checked against.
    if (frame.backend() != MatchBackend::engine) {
        memo = nullptr;
    }
    std::optional<LadderOutcome> known;
    MemoKey key;
    if (memo != nullptr) {
        key = memo_key(frame.image(), ladder.entries, threshold);
        known = memo->find(key, detail == MissDetail::best);
        if (!known && detail == MissDetail::decision_only) {
            known = miss_in_changed_rows(frame.image(), ladder.entries, threshold, key, *memo);
        }
    }
    RowUpperBounds upper;
    const LadderOutcome found =
        known ? *known
              : frame.search(ladder.entries, threshold, memo != nullptr ? &upper : nullptr);
    if (memo != nullptr && !known) {
        memo->store(key, found, std::move(upper));
    }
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
