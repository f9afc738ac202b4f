#pragma once

// The large buffers of the engine's searches: a process-wide pool of mappings that finished
// searches gave back, and the arena through which one PreparedImage takes and returns them.

#include <opencv2/core.hpp>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace korvane::engine {

// Mappings given back by finished searches, for the next search to take: mapping and first
// touching fresh memory costs more here than the transforms that fill it. A buffer taken from
// here holds whatever the last search left in it; every user writes its buffers before reading
// them, so nothing of an earlier capture is ever read. The mappings kept and those in use stay
// within kBudget bytes together: before a fresh one is mapped, kept ones are released (the
// oldest first) to make room. Searches that need more than that still get it, with nothing
// kept beside them.
class MappingPool {
  public:
    static MappingPool& instance();

    // A mapping of at least `bytes` (and not much more): a kept one, or a fresh one after
    // kept ones were released to keep within the budget.
    std::pair<void*, std::size_t> take(std::size_t bytes);
    void give(void* ptr, std::size_t bytes);

    // Bytes of kept mappings and of mappings in use, for tests; the most ever in use at
    // once, for benchmarks.
    std::size_t held() const;
    std::size_t in_use() const;
    std::size_t peak_in_use() const;

    // Fresh anonymous memory (advised for huge pages), and its release.
    static void* map(std::size_t bytes);
    static void release(void* ptr, std::size_t bytes);
    // Whether the tail of a mapping can be released on its own (then a larger kept mapping
    // serves a smaller request, its surplus released).
    static bool can_shrink();

    // About the buffers of one full-frame gray and one full-frame colour search at
    // 1920 x 1080 (the searches of a race need at most about 90 MiB at once).
    static constexpr std::size_t kBudget = std::size_t{96} << 20;

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<void*, std::size_t>> free_;  // oldest first
    std::size_t held_ = 0;
    std::size_t in_use_ = 0;
    std::size_t peak_in_use_ = 0;
};

// Large buffers of one PreparedImage, taken from the mapping pool (or mapped fresh, advised
// for huge pages) and given back to it with the PreparedImage.
class Arena {
  public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena();

    // A continuous matrix; its contents are undefined.
    cv::Mat mat(cv::Size size, int type);

    // Gives the buffer of `m`, a matrix from mat() that nothing else refers to, back to the
    // pool before the arena ends (a buffer a search needs only at its start); `m` is left
    // empty.
    void give_back(cv::Mat& m);

    // Makes `m` a matrix of `size` and `type` (contents undefined when it is new).
    void ensure(cv::Mat& m, cv::Size size, int type) {
        if (m.size() != size || m.type() != type) {
            m = mat(size, type);
        }
    }

    // Raw storage of at least `elems` values of `type` (a single row), kept when large
    // enough and at least doubled when not, so that a search's growing needs take few
    // buffers; returns its first element.
    template <typename T>
    T* storage(cv::Mat& m, std::size_t elems, int type) {
        if (m.type() != type || m.total() < elems) {
            const std::size_t grown = m.type() == type ? std::max(elems, 2 * m.total()) : elems;
            m = mat(cv::Size(static_cast<int>(std::max<std::size_t>(grown, 1)), 1), type);
        }
        return m.ptr<T>();
    }

    // The same, but a buffer too small is given back before its replacement is taken and the
    // replacement holds exactly `elems` values: for buffers as large as the capture, whose
    // size changes a little from scale to scale.
    template <typename T>
    T* exact_storage(cv::Mat& m, std::size_t elems, int type) {
        if (m.type() != type || m.total() < elems) {
            if (!m.empty()) {
                give_back(m);
            }
            m = mat(cv::Size(static_cast<int>(std::max<std::size_t>(elems, 1)), 1), type);
        }
        return m.ptr<T>();
    }

  private:
    static constexpr std::size_t kAlign = std::size_t{2} << 20;
    std::mutex mutex_;
    std::vector<std::pair<void*, std::size_t>> maps_;
};

}  // namespace korvane::engine
