#pragma once

// The outcomes of recent ladder searches, keyed by the exact pixels of the capture and of
// every template of the ladder: a wait that polls a screen which has not changed since its
// last attempt gets the outcome of that attempt again without the score maps being
// computed. A ladder search is a pure function of these pixels and the threshold, so an
// outcome taken from here is the one the search would give.
//
// A miss also keeps, per scale and per row of the score map, a bound above every window's
// exact score. When the next capture differs from it only in a band of rows, the windows
// that do not touch the band still score below those bounds, so only the windows that do
// need to be searched (match_core.h).

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/match_engine.h"

namespace korvane {

struct LadderMemoLimits {
    std::size_t max_entries = 12;
    // The bytes of captures and templates the memo keeps copies of.
    std::size_t max_bytes = std::size_t{24} << 20;
};

class LadderMemo {
  public:
    explicit LadderMemo(LadderMemoLimits limits = {});

    // The outcome stored for this capture, ladder and threshold, if any. With
    // `exact_best` a miss is given only when its best score and place are those of the full
    // search (a miss found over a band of rows knows only that nothing hit).
    [[nodiscard]] std::optional<LadderOutcome> find(const cv::Mat& capture,
                                                    std::span<const LadderEntry> entries,
                                                    double threshold, bool exact_best = true);
    // Keeps copies of the capture and the templates with the outcome and the row bounds;
    // the oldest entries go when the limits are reached. An outcome with an error is not
    // kept.
    void store(const cv::Mat& capture, std::span<const LadderEntry> entries, double threshold,
               const LadderOutcome& outcome, RowUpperBounds upper = {}, bool exact_best = true);

    // The latest miss of this ladder and threshold over a capture of the same size with row
    // bounds, when its capture differs from this one in at most `max_rows` rows: its bounds
    // and the band [first_row, end_row) that holds every differing row.
    struct ChangedRows {
        RowUpperBounds upper;
        int first_row = 0;
        int end_row = 0;
    };
    [[nodiscard]] std::optional<ChangedRows> changed_rows(const cv::Mat& capture,
                                                          std::span<const LadderEntry> entries,
                                                          double threshold, int max_rows);

    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] std::size_t bytes() const;

  private:
    struct Entry {
        cv::Mat capture;
        std::vector<LadderEntry> entries;
        double threshold = 0.0;
        LadderOutcome outcome;
        RowUpperBounds upper;
        bool exact_best = true;
        std::size_t bytes = 0;
    };
    // The same templates, threshold and capture size.
    static bool same_ladder(const Entry& e, const cv::Mat& capture,
                            std::span<const LadderEntry> entries, double threshold);

    LadderMemoLimits limits_;
    mutable std::mutex mutex_;
    std::list<Entry> entries_;  // most recently used first
    std::size_t bytes_ = 0;
};

// Whether two images hold the same pixels: the same size, type and bytes.
[[nodiscard]] bool same_pixels(const cv::Mat& a, const cv::Mat& b);

}  // namespace korvane
