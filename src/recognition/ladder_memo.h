#pragma once

// The outcomes of recent ladder searches, keyed by the pixels of the capture and of every
// template of the ladder: a wait that polls a screen which has not changed since its last
// attempt gets the outcome of that attempt again without the score maps being computed. A
// ladder search is a pure function of these pixels and the threshold, so an outcome taken
// from here is the one the search would give.
//
// The memo keeps no pixels: a capture is known by a 128-bit hash of each cell of it
// (ImagePrint::kCellCols by kCellRows pixels), a template by one of all its bytes (with the sizes
// and types). Two different images share a print only by a hash collision, which takes about 2^-128
// per differing cell.
//
// A miss whose every window was decided exactly (the engine refined each score near the
// maximum) shows that every window of every scale scored below the threshold. When the next
// capture differs from it only in a few places, the windows that touch none of them have the
// same pixels and still miss, so only the windows that do need to be searched
// (match_core.h).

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
    std::size_t max_entries = 32;
    // The bytes of prints the memo keeps.
    std::size_t max_bytes = std::size_t{4} << 20;
};

// A 128-bit hash of some bytes.
struct PixelHash {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    bool operator==(const PixelHash&) const = default;
};

// What the memo knows of an image: its shape and type, and the hash of each cell (a
// capture) or of all its bytes (a template).
struct ImagePrint {
    // The pixels a cell hash covers: kCellCols of kCellRows rows (the cells of the last
    // column and row may be smaller).
    static constexpr int kCellCols = 128;
    static constexpr int kCellRows = 4;
    int rows = 0;
    int cols = 0;
    int type = 0;
    std::vector<PixelHash> cell_hashes;  // a capture's cells, top to bottom, left to right
    PixelHash whole;                     // the hash of every cell (or row) in turn

    bool same_shape(const ImagePrint& o) const {
        return rows == o.rows && cols == o.cols && type == o.type;
    }
    [[nodiscard]] int cells_per_row() const { return (cols + kCellCols - 1) / kCellCols; }
};

enum class PrintDetail { whole, cells };

// The print of `image`; with PrintDetail::cells it keeps the hash of every cell.
[[nodiscard]] ImagePrint image_print(const cv::Mat& image, PrintDetail detail);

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

// What is known of an outcome beyond its fields.
struct MemoFacts {
    // Its best score and place are those of the full search (a miss found over the
    // changed parts of a capture knows only that nothing hit).
    bool exact_best = true;
    // Every window of every scale was decided exactly, without the cv::matchTemplate
    // fallback and without a map that had too many windows near its maximum to refine.
    bool exact_windows = false;
};

class LadderMemo {
  public:
    explicit LadderMemo(LadderMemoLimits limits = {});

    // The outcome stored for this capture, ladder and threshold, if any. With
    // `exact_best` a miss is given only when its best score and place are those of the full
    // search (a miss found over the changed parts of a capture knows only that nothing hit).
    [[nodiscard]] std::optional<LadderOutcome> find(const MemoKey& key, bool exact_best = true);
    // Keeps the key with the outcome; the oldest entries go when the limits are reached. An
    // outcome with an error is not kept.
    void store(const MemoKey& key, const LadderOutcome& outcome, MemoFacts facts = {});

    // The latest miss of this ladder and threshold whose windows were all decided exactly,
    // over a capture of the same size that differs from this one: per cell of the print
    // (ImagePrint::cell_hashes), whether it differs.
    struct ChangedCells {
        std::vector<std::uint8_t> changed;
        int cells_per_row = 0;
    };
    [[nodiscard]] std::optional<ChangedCells> changed_cells(const MemoKey& key);

    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] std::size_t bytes() const;

  private:
    struct Entry {
        MemoKey key;
        LadderOutcome outcome;
        MemoFacts facts;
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
