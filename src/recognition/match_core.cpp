#include "recognition/match_core.h"

#include <algorithm>
#include <cstdint>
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

// The changed cells in groups that touch (by a side or a corner), each as the pixel
// rectangle around it (cells of ImagePrint::kCellCols by kCellRows pixels).
std::vector<cv::Rect> changed_regions(const LadderMemo::ChangedCells& cells, cv::Size image) {
    const int per_row = cells.cells_per_row;
    const int count = static_cast<int>(cells.changed.size());
    const int rows = per_row > 0 ? count / per_row : 0;
    std::vector<std::uint8_t> seen(cells.changed.size(), 0);
    std::vector<int> pending;
    std::vector<cv::Rect> out;
    for (int start = 0; start < count; ++start) {
        if (cells.changed[static_cast<std::size_t>(start)] == 0 ||
            seen[static_cast<std::size_t>(start)] != 0) {
            continue;
        }
        int y0 = start / per_row;
        int y1 = y0;
        int c0 = start % per_row;
        int c1 = c0;
        seen[static_cast<std::size_t>(start)] = 1;
        pending.push_back(start);
        while (!pending.empty()) {
            const int at = pending.back();
            pending.pop_back();
            const int y = at / per_row;
            const int c = at % per_row;
            y0 = std::min(y0, y);
            y1 = std::max(y1, y);
            c0 = std::min(c0, c);
            c1 = std::max(c1, c);
            for (int ny = std::max(0, y - 1); ny <= std::min(rows - 1, y + 1); ++ny) {
                for (int nc = std::max(0, c - 1); nc <= std::min(per_row - 1, c + 1); ++nc) {
                    const auto next = static_cast<std::size_t>(ny * per_row + nc);
                    if (cells.changed[next] != 0 && seen[next] == 0) {
                        seen[next] = 1;
                        pending.push_back(static_cast<int>(next));
                    }
                }
            }
        }
        const int x0 = c0 * ImagePrint::kCellCols;
        const int x1 = std::min(image.width, (c1 + 1) * ImagePrint::kCellCols);
        const int top = y0 * ImagePrint::kCellRows;
        const int bottom = std::min(image.height, (y1 + 1) * ImagePrint::kCellRows);
        out.emplace_back(x0, top, x1 - x0, bottom - top);
    }
    return out;
}

// The part of the capture that holds every window of a template up to `reach` in size that
// touches `changed`.
cv::Rect search_area(const cv::Rect& changed, cv::Size reach, cv::Size image) {
    const int x0 = std::max(0, changed.x - reach.width + 1);
    const int y0 = std::max(0, changed.y - reach.height + 1);
    const int x1 = std::min(image.width, changed.x + changed.width + reach.width - 1);
    const int y1 = std::min(image.height, changed.y + changed.height + reach.height - 1);
    return {x0, y0, x1 - x0, y1 - y0};
}

// Overlapping areas as one where the rectangle around both is no larger than the two.
std::vector<cv::Rect> merged_areas(std::vector<cv::Rect> areas) {
    for (bool again = true; again;) {
        again = false;
        for (std::size_t i = 0; i < areas.size() && !again; ++i) {
            for (std::size_t j = i + 1; j < areas.size() && !again; ++j) {
                const cv::Rect both = areas[i] | areas[j];
                if ((areas[i] & areas[j]).area() > 0 &&
                    both.area() <= areas[i].area() + areas[j].area()) {
                    areas[i] = both;
                    areas.erase(areas.begin() + static_cast<std::ptrdiff_t>(j));
                    again = true;
                }
            }
        }
    }
    return areas;
}

bool fits(const LadderEntry& e, cv::Size image) {
    return !e.templ.empty() && template_fits(e.templ.size(), image);
}

// Whether the searches a PreparedImage made between two readings of its counters decided
// every window exactly.
bool decided_exactly(const MatchStats& before, const MatchStats& after) {
    return after.unrefined_maps == before.unrefined_maps &&
           after.fallback_maps == before.fallback_maps;
}

// A miss over a capture that differs from the memo's last exact miss of this ladder only in
// some cells: every window of every scale scored below the threshold then, and every window
// that touches none of the changed cells has the pixels it had then, so it still does. Only
// the windows touching a changed cell can hit, and they all lie in the areas around the
// changed regions, which are searched alone. None when the areas are too large to gain
// anything, when something in them hits or is not decided exactly (the full search then
// decides), or for masked ladders.
std::optional<LadderOutcome> miss_in_changed_cells(const cv::Mat& image,
                                                   std::span<const LadderEntry> entries,
                                                   double threshold, const MemoKey& key,
                                                   LadderMemo& memo) {
    cv::Size reach(0, 0);
    for (const LadderEntry& e : entries) {
        if (!e.mask.empty()) {
            return std::nullopt;
        }
        if (fits(e, image.size())) {
            reach.width = std::max(reach.width, e.templ.cols);
            reach.height = std::max(reach.height, e.templ.rows);
        }
    }
    if (reach.width == 0) {
        return std::nullopt;
    }
    std::optional<LadderMemo::ChangedCells> base = memo.changed_cells(key);
    if (!base) {
        return std::nullopt;
    }
    std::vector<cv::Rect> areas;
    for (const cv::Rect& r : changed_regions(*base, image.size())) {
        areas.push_back(search_area(r, reach, image.size()));
    }
    areas = merged_areas(std::move(areas));
    std::int64_t searched = 0;
    for (const cv::Rect& a : areas) {
        searched += a.area();
    }
    // Beyond this share of the capture the areas' searches cost about what the full one does.
    if (searched * 5 > static_cast<std::int64_t>(image.total()) * 4) {
        return std::nullopt;
    }
    LadderOutcome out;
    for (const cv::Rect& a : areas) {
        PreparedImage prepared(image(a));
        LadderOutcome part = prepared.search(entries, threshold, MissReport::decision_only);
        if (!part.error.empty() || part.hit || !decided_exactly(MatchStats{}, prepared.stats())) {
            return std::nullopt;
        }
        if (part.index >= 0 && (out.index < 0 || part.score > out.score)) {
            part.location += a.tl();
            out = part;
        }
    }
    memo.store(key, out, {.exact_best = false, .exact_windows = true});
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
            known = miss_in_changed_cells(frame.image(), ladder.entries, threshold, key, *memo);
        }
    }
    const MatchStats before = frame.stats();
    // A caller that needs only the decision lets the engine prove a miss without its best.
    const MissReport report =
        detail == MissDetail::decision_only ? MissReport::decision_only : MissReport::best;
    const LadderOutcome found = known ? *known : frame.search(ladder.entries, threshold, report);
    if (memo != nullptr && !known) {
        memo->store(key, found,
                    {.exact_best = found.hit || report == MissReport::best,
                     .exact_windows = decided_exactly(before, frame.stats())});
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
