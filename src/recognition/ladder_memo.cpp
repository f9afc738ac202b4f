/*
 * Recognises a repeated ladder search by hashing the pixels of its capture, templates and masks,
 * so that its outcome can be returned without searching again. memo_key turns the images into
 * prints, find compares them with the stored entries, and store adds an outcome after a search
 * that find could not answer. When only part of a capture changed, changed_cells compares its cell
 * hashes with those of an earlier exact miss and marks the cells that differ. The entry list and
 * its byte total are shared state, read and changed under one mutex, and the list order decides
 * what is evicted.
 */
#include "recognition/ladder_memo.h"

#include <cstring>

namespace korvane {

namespace {

constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t kP2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t kP3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t kP4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t kP5 = 0x27D4EB2F165667C5ULL;

// `r` must be from 1 to 63: with 0 the right shift would be by 64, which is undefined for a 64-bit
// value.
std::uint64_t rotl(std::uint64_t x, int r) {
    return (x << r) | (x >> (64 - r));
}

// Copying through memcpy allows `p` to have any alignment. The word takes the machine's byte
// order.
std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// One word into one lane: a bijection of the lane for a fixed word, so two inputs that
// differ in one word always leave different lanes.
std::uint64_t mix_in(std::uint64_t acc, std::uint64_t word) {
    // The multipliers are odd, so multiplying by them modulo 2^64 loses nothing; an even one would
    // break the bijection.
    acc += word * kP2;
    acc = rotl(acc, 31);
    return acc * kP1;
}

// Each step can be undone, so different inputs keep different results while high bits spread into
// the low ones.
std::uint64_t avalanche(std::uint64_t h) {
    h ^= h >> 33;
    h *= kP2;
    h ^= h >> 29;
    h *= kP3;
    h ^= h >> 32;
    return h;
}

// Four lanes over 32-byte stripes, folded into two differently mixed halves.
PixelHash hash_bytes(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v[4] = {kP1 + kP2, kP2, 0, 0 - kP1};
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        v[0] = mix_in(v[0], load64(p + i));
        v[1] = mix_in(v[1], load64(p + i + 8));
        v[2] = mix_in(v[2], load64(p + i + 16));
        v[3] = mix_in(v[3], load64(p + i + 24));
    }
    // Fewer than 32 bytes remain, so `lane` stays below 4. With n = 45, one stripe is read, then
    // lane 0 takes 8 bytes and lane 1 the last 5, padded with zeros.
    for (std::size_t lane = 0; i < n; i += 8, ++lane) {
        std::uint64_t w = 0;
        std::memcpy(&w, p + i, std::min<std::size_t>(8, n - i));
        v[lane] = mix_in(v[lane], w);
    }
    // The length enters both halves because the zero padding alone would make a short tail look
    // like the same tail followed by zero bytes.
    const std::uint64_t len = static_cast<std::uint64_t>(n);
    PixelHash h;
    h.lo =
        avalanche((rotl(v[0], 1) + rotl(v[1], 7) + rotl(v[2], 12) + rotl(v[3], 18)) ^ (len * kP5));
    h.hi = avalanche((v[0] * kP4) ^ rotl(v[1] * kP3, 29) ^ rotl(v[2] * kP5, 43) ^
                     rotl(v[3] * kP1, 13) ^ (len * kP2 + kP3));
    return h;
}

// Counts only the heap part of a print; the fixed fields are covered by the sizeof terms in store.
std::size_t print_bytes(const ImagePrint& p) {
    return p.cell_hashes.size() * sizeof(PixelHash);
}

}  // namespace

// `whole` is built from cell hashes or from row hashes depending on `detail`, so only prints made
// with the same detail can be compared. An empty image gives the default print, which lets two
// absent masks match.
ImagePrint image_print(const cv::Mat& image, PrintDetail detail) {
    ImagePrint print;
    if (image.empty()) {
        return print;
    }
    print.rows = image.rows;
    print.cols = image.cols;
    print.type = image.type();
    const std::size_t elem = image.elemSize();
    const std::size_t row_bytes = static_cast<std::size_t>(image.cols) * elem;
    std::vector<PixelHash> hashes;
    if (detail == PrintDetail::cells) {
        // Each cell: the hash of the hashes of its rows' pieces.
        const int per_row = print.cells_per_row();
        // Rounds up so that a partial last row of cells is kept: a 300 by 10 image has 3 cells per
        // row and 3 cell rows, the last cell being 44 pixels wide and 2 high.
        const int cell_rows = (image.rows + ImagePrint::kCellRows - 1) / ImagePrint::kCellRows;
        const std::size_t cell_bytes = static_cast<std::size_t>(ImagePrint::kCellCols) * elem;
        hashes.resize(static_cast<std::size_t>(cell_rows) * static_cast<std::size_t>(per_row));
        std::vector<PixelHash> pieces(static_cast<std::size_t>(ImagePrint::kCellRows) *
                                      static_cast<std::size_t>(per_row));
        for (int cy = 0; cy < cell_rows; ++cy) {
            const int y0 = cy * ImagePrint::kCellRows;
            const int n = std::min(ImagePrint::kCellRows, image.rows - y0);
            for (int r = 0; r < n; ++r) {
                const std::uint8_t* row = image.ptr(y0 + r);
                for (int c = 0; c < per_row; ++c) {
                    const std::size_t from = static_cast<std::size_t>(c) * cell_bytes;
                    // Pieces are grouped by cell, not by image row, so that the row hashes of one
                    // cell lie side by side and can be hashed as one run below.
                    pieces[static_cast<std::size_t>(c * ImagePrint::kCellRows + r)] =
                        hash_bytes(row + from, std::min(cell_bytes, row_bytes - from));
                }
            }
            for (int c = 0; c < per_row; ++c) {
                // Only the first `n` pieces are hashed: in a short last cell row the remaining
                // slots still hold hashes of the cell row above.
                hashes[static_cast<std::size_t>(cy * per_row + c)] = hash_bytes(
                    reinterpret_cast<const std::uint8_t*>(
                        pieces.data() + static_cast<std::size_t>(c * ImagePrint::kCellRows)),
                    static_cast<std::size_t>(n) * sizeof(PixelHash));
            }
        }
    } else {
        hashes.resize(static_cast<std::size_t>(image.rows));
        for (int y = 0; y < image.rows; ++y) {
            // Rows are hashed one by one through ptr, so padding between the rows of a submatrix
            // never enters the print.
            hashes[static_cast<std::size_t>(y)] = hash_bytes(image.ptr(y), row_bytes);
        }
    }
    print.whole = hash_bytes(reinterpret_cast<const std::uint8_t*>(hashes.data()),
                             hashes.size() * sizeof(PixelHash));
    if (detail == PrintDetail::cells) {
        print.cell_hashes = std::move(hashes);
    }
    return print;
}

MemoKey memo_key(const cv::Mat& capture, std::span<const LadderEntry> entries, double threshold) {
    MemoKey key;
    key.capture = image_print(capture, PrintDetail::cells);
    key.entries.reserve(entries.size());
    for (const LadderEntry& e : entries) {
        key.entries.push_back({image_print(e.templ, PrintDetail::whole),
                               image_print(e.mask, PrintDetail::whole), e.try_inverted});
    }
    key.threshold = threshold;
    return key;
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type() || a.dims != b.dims) {
        return false;
    }
    if (a.empty()) {
        return true;
    }
    const std::size_t row_bytes = static_cast<std::size_t>(a.cols) * a.elemSize();
    // One comparison is enough when neither image has gaps between rows; otherwise the rows are
    // compared singly and the gaps ignored.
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

// Entries are compared by position, so the same templates in another order make a different
// ladder. The threshold must be exactly equal.
bool LadderMemo::same_ladder(const MemoKey& a, const MemoKey& b) {
    if (a.threshold != b.threshold || a.entries.size() != b.entries.size() ||
        !a.capture.same_shape(b.capture)) {
        return false;
    }
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
        const MemoKey::Template& x = a.entries[i];
        const MemoKey::Template& y = b.entries[i];
        if (x.try_inverted != y.try_inverted || !x.templ.same_shape(y.templ) ||
            !(x.templ.whole == y.templ.whole) || !x.mask.same_shape(y.mask) ||
            !(x.mask.whole == y.mask.whole)) {
            return false;
        }
    }
    return true;
}

bool LadderMemo::same_capture(const ImagePrint& a, const ImagePrint& b) {
    return a.same_shape(b) && a.whole == b.whole && a.cell_hashes == b.cell_hashes;
}

std::optional<LadderOutcome> LadderMemo::find(const MemoKey& key, bool exact_best) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (same_ladder(it->key, key) && same_capture(it->key.capture, key.capture)) {
            // Stopping here is enough, since store keeps at most one entry per key. The caller's
            // full search can then replace this entry.
            if (exact_best && !it->facts.exact_best && !it->outcome.hit) {
                return std::nullopt;
            }
            // splice relinks the node without copying it and marks the entry as the last to be
            // evicted.
            entries_.splice(entries_.begin(), entries_, it);
            return entries_.front().outcome;
        }
    }
    return std::nullopt;
}

// Takes the first suitable entry in order of use and leaves that order unchanged. Hits are passed
// over because they do not show that the other windows missed.
std::optional<LadderMemo::ChangedCells> LadderMemo::changed_cells(const MemoKey& key) {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
        if (e.outcome.hit || !e.facts.exact_windows || !same_ladder(e.key, key)) {
            continue;
        }
        const std::vector<PixelHash>& was = e.key.capture.cell_hashes;
        const std::vector<PixelHash>& now = key.capture.cell_hashes;
        if (was.size() != now.size()) {
            return std::nullopt;
        }
        ChangedCells out;
        out.changed.resize(now.size());
        bool any = false;
        for (std::size_t i = 0; i < now.size(); ++i) {
            const bool differs = !(was[i] == now[i]);
            out.changed[i] = differs ? 1 : 0;
            any = any || differs;
        }
        // Identical captures leave nothing to search again; find is the call that answers for
        // them.
        if (!any) {
            return std::nullopt;
        }
        out.cells_per_row = key.capture.cells_per_row();
        return out;
    }
    return std::nullopt;
}

void LadderMemo::store(const MemoKey& key, const LadderOutcome& outcome, MemoFacts facts) {
    if (!outcome.error.empty()) {
        return;
    }
    Entry e;
    e.key = key;
    // An estimate: a 1920 by 1080 capture has 15 by 270 cells, so its hashes take 4050 * 16 =
    // 64800 bytes.
    e.bytes =
        sizeof(Entry) + print_bytes(key.capture) + key.entries.size() * sizeof(MemoKey::Template);
    e.outcome = outcome;
    e.facts = facts;
    // An entry that could not fit even alone is refused before anything is evicted for it. This
    // also ensures that the eviction loop below ends with enough room.
    if (e.bytes > limits_.max_bytes || limits_.max_entries == 0) {
        return;
    }
    std::lock_guard lock(mutex_);
    // Removing the old entry for this key first keeps keys unique, which find relies on, and frees
    // its space before others are evicted. The loop must stop after erase, which invalidates `it`.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (same_ladder(it->key, e.key) && same_capture(it->key.capture, e.key.capture)) {
            bytes_ -= it->bytes;
            entries_.erase(it);
            break;
        }
    }
    // Evicts from the least recently used end until one more entry fits: with a limit of 32
    // entries, 32 held become 31 before the insertion.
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

// The sum of the estimates made in store, not a measure of the heap in use.
std::size_t LadderMemo::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

}  // namespace korvane
