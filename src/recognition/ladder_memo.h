#pragma once

// The outcomes of recent ladder searches, keyed by the pixels of the capture and of every
// template of the ladder: a wait that polls a screen which has not changed since its last
// attempt gets the outcome of that attempt again without the score maps being computed. A
// ladder search is a pure function of these pixels and the threshold, so an outcome taken
// from here is the one the search would give.
//
// The memo keeps no pixels: a capture is known by a 128-bit hash of each of its rows, a
// template by one of all its bytes (with the sizes and types). Two different images share a
// print only by a hash collision, which takes about 2^-128 per differing row.
//
// A miss also keeps, per scale and per row of the score map, a bound above every window's
// exact score. When the next capture differs from it only in a band of rows, the windows
// that do not touch the band still score below those bounds, so only the windows that do
// need to be searched (match_core.h).

#include <cstddef>
#include <cstdint>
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
    // The bytes of prints and row bounds the memo keeps.
    std::size_t max_bytes = std::size_t{24} << 20;
};

// A 128-bit hash of some bytes.
struct PixelHash {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    bool operator==(const PixelHash&) const = default;
};

// What the memo knows of an image: its shape and type, and the hash of each row (a capture)
// or of all its bytes (a template).
struct ImagePrint {
    int rows = 0;
    int cols = 0;
    int type = 0;
    std::vector<PixelHash> row_hashes;  // a capture's rows, top to bottom
    PixelHash whole;                    // the hash of every row in turn

    bool same_shape(const ImagePrint& o) const {
        return rows == o.rows && cols == o.cols && type == o.type;
    }
};

// The print of `image`; with `per_row` it keeps the hash of every row.
[[nodiscard]] ImagePrint image_print(const cv::Mat& image, bool per_row);

// A search as the memo knows it: the capture's print, the templates' prints and the
// threshold. Built once per search and asked of the memo as often as needed.
struct MemoKey {
    ImagePrint capture;
    struct Template {
        ImagePrint templ;
        ImagePrint mask;
        bool try_inverted = false;
    };
    std::vector<Template> entries;
    double threshold = 0.0;
};

[[nodiscard]] MemoKey memo_key(const cv::Mat& capture, std::span<const LadderEntry> entries,
                               double threshold);

class LadderMemo {
  public:
    explicit LadderMemo(LadderMemoLimits limits = {});

    // The outcome stored for this capture, ladder and threshold, if any. With
    // `exact_best` a miss is given only when its best score and place are those of the full
    // search (a miss found over a band of rows knows only that nothing hit).
    [[nodiscard]] std::optional<LadderOutcome> find(const MemoKey& key, bool exact_best = true);
    // Keeps the key with the outcome and the row bounds; the oldest entries go when the
    // limits are reached. An outcome with an error is not kept.
    void store(const MemoKey& key, const LadderOutcome& outcome, RowUpperBounds upper = {},
               bool exact_best = true);

    // The latest miss of this ladder and threshold over a capture of the same size with row
    // bounds, when its capture differs from this one in at most `max_rows` rows: its bounds
    // and the band [first_row, end_row) that holds every differing row.
    struct ChangedRows {
        RowUpperBounds upper;
        int first_row = 0;
        int end_row = 0;
    };
    [[nodiscard]] std::optional<ChangedRows> changed_rows(const MemoKey& key, int max_rows);

    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] std::size_t bytes() const;

  private:
    struct Entry {
        MemoKey key;
        LadderOutcome outcome;
        RowUpperBounds upper;
        bool exact_best = true;
        std::size_t bytes = 0;
    };
    // The same templates, threshold and capture size.
    static bool same_ladder(const MemoKey& a, const MemoKey& b);
    static bool same_capture(const ImagePrint& a, const ImagePrint& b);

    LadderMemoLimits limits_;
    mutable std::mutex mutex_;
    std::list<Entry> entries_;  // most recently used first
    std::size_t bytes_ = 0;
};

// Whether two images hold the same pixels: the same size, type and bytes.
[[nodiscard]] bool same_pixels(const cv::Mat& a, const cv::Mat& b);

}  // namespace korvane
