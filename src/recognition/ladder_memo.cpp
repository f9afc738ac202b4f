#include "recognition/ladder_memo.h"

#include <cstring>

namespace korvane {

namespace {

std::size_t image_bytes(const cv::Mat& m) {
    return m.empty() ? 0 : m.total() * m.elemSize();
}

// A continuous copy (captures and templates may be views into larger images).
cv::Mat own_copy(const cv::Mat& m) {
    return m.empty() ? cv::Mat() : m.clone();
}

}  // namespace

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type() || a.dims != b.dims) {
        return false;
    }
    if (a.empty()) {
        return true;
    }
    const std::size_t row_bytes = static_cast<std::size_t>(a.cols) * a.elemSize();
    if (a.isContinuous() && b.isContinuous()) {
        return std::memcmp(a.data, b.data, row_bytes * static_cast<std::size_t>(a.rows)) == 0;
    }
    for (int y = 0; y < a.rows; ++y) {
        if (std::memcmp(a.ptr(y), b.ptr(y), row_bytes) != 0) {
            return false;
        }
    }
    return true;
}

LadderMemo::LadderMemo(LadderMemoLimits limits) : limits_(limits) {}

bool LadderMemo::same_ladder(const Entry& e, const cv::Mat& capture,
                             std::span<const LadderEntry> entries, double threshold) {
    if (e.threshold != threshold || e.entries.size() != entries.size() ||
        e.capture.size() != capture.size() || e.capture.type() != capture.type()) {
        return false;
    }
    // The templates first: they are small and tell most entries apart.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const LadderEntry& a = e.entries[i];
        const LadderEntry& b = entries[i];
        if (a.try_inverted != b.try_inverted || !same_pixels(a.templ, b.templ) ||
            !same_pixels(a.mask, b.mask)) {
            return false;
        }
    }
    return true;
}

std::optional<LadderOutcome> LadderMemo::find(const cv::Mat& capture,
                                              std::span<const LadderEntry> entries,
                                              double threshold, bool exact_best) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (same_ladder(*it, capture, entries, threshold) && same_pixels(it->capture, capture)) {
            if (exact_best && !it->exact_best && !it->outcome.hit) {
                return std::nullopt;
            }
            entries_.splice(entries_.begin(), entries_, it);
            return entries_.front().outcome;
        }
    }
    return std::nullopt;
}

std::optional<LadderMemo::ChangedRows> LadderMemo::changed_rows(
    const cv::Mat& capture, std::span<const LadderEntry> entries, double threshold, int max_rows) {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
        if (e.outcome.hit || e.upper.empty() || !same_ladder(e, capture, entries, threshold)) {
            continue;
        }
        const std::size_t row_bytes = static_cast<std::size_t>(capture.cols) * capture.elemSize();
        int first = -1;
        int last = -1;
        for (int y = 0; y < capture.rows; ++y) {
            if (std::memcmp(e.capture.ptr(y), capture.ptr(y), row_bytes) != 0) {
                if (first < 0) {
                    first = y;
                }
                last = y;
            }
        }
        if (first < 0 || last - first + 1 > max_rows) {
            return std::nullopt;
        }
        return ChangedRows{e.upper, first, last + 1};
    }
    return std::nullopt;
}

void LadderMemo::store(const cv::Mat& capture, std::span<const LadderEntry> entries,
                       double threshold, const LadderOutcome& outcome, RowUpperBounds upper,
                       bool exact_best) {
    if (!outcome.error.empty()) {
        return;
    }
    Entry e;
    e.capture = own_copy(capture);
    e.bytes = image_bytes(e.capture);
    e.entries.reserve(entries.size());
    for (const LadderEntry& le : entries) {
        LadderEntry copy{own_copy(le.templ), own_copy(le.mask), le.try_inverted};
        e.bytes += image_bytes(copy.templ) + image_bytes(copy.mask);
        e.entries.push_back(std::move(copy));
    }
    e.threshold = threshold;
    e.outcome = outcome;
    e.exact_best = exact_best;
    for (const std::vector<double>& rows : upper) {
        e.bytes += rows.size() * sizeof(double);
    }
    e.upper = std::move(upper);
    if (e.bytes > limits_.max_bytes || limits_.max_entries == 0) {
        return;
    }
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (same_ladder(*it, e.capture, e.entries, threshold) &&
            same_pixels(it->capture, e.capture)) {
            bytes_ -= it->bytes;
            entries_.erase(it);
            break;
        }
    }
    while (!entries_.empty() &&
           (entries_.size() >= limits_.max_entries || bytes_ + e.bytes > limits_.max_bytes)) {
        bytes_ -= entries_.back().bytes;
        entries_.pop_back();
    }
    bytes_ += e.bytes;
    entries_.push_front(std::move(e));
}

std::size_t LadderMemo::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t LadderMemo::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

}  // namespace korvane
