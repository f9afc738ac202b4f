/*
 * Keeps memory mappings alive between uses, so that new matrices can be built on pages already
 * touched. Arena::mat takes a mapping from the process-wide MappingPool and wraps it in a cv::Mat;
 * give_back or the arena's destructor returns it. The pool counts kept and lent bytes under its
 * mutex and unmaps kept memory once their sum would pass kBudget. The budget limits what is kept,
 * not what is lent: a request beyond it is still mapped.
 */
#include "engine/detail/buffer_pool.h"

#ifdef __linux__
#include <sys/mman.h>
#endif

#include <cstdlib>
#include <new>
#include <optional>

namespace korvane::engine {

MappingPool& MappingPool::instance() {
    // Never destroyed: buffers of static matrices come back to it during the process's exit.
    static auto* pool = new MappingPool;
    return *pool;
}

std::pair<void*, std::size_t> MappingPool::take(std::size_t bytes) {
    std::vector<std::pair<void*, std::size_t>> released;
    std::optional<std::pair<void*, std::size_t>> found;
    {
        std::lock_guard lock(mutex_);
        // The smallest kept mapping that is large enough.
        std::size_t best = free_.size();
        for (std::size_t i = 0; i < free_.size(); ++i) {
            const std::size_t have = free_[i].second;
            if (have >= bytes && (best == free_.size() || have < free_[best].second)) {
                best = i;
            }
        }
        // Where a mapping cannot shrink it is lent whole, so its excess may be at most a quarter
        // of the request: for 100 bytes one of 120 will do, one of 130 will not.
        if (best < free_.size() && (can_shrink() || free_[best].second - bytes <= bytes / 4)) {
            found = free_[best];
            free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(best));
            held_ -= found->second;
            // Its touched pages are reused; what this search does not need goes back.
            if (found->second - bytes > bytes / 4) {
                // munmap needs a page-aligned address, so bytes has to be a multiple of the page
                // size here.
                released.emplace_back(static_cast<char*>(found->first) + bytes,
                                      found->second - bytes);
                found->second = bytes;
            }
            in_use_ += found->second;
        } else {
            // give() appends at the back, so the front is the mapping kept longest and goes first.
            while (!free_.empty() && held_ + in_use_ + bytes > kBudget) {
                released.push_back(free_.front());
                held_ -= free_.front().second;
                free_.erase(free_.begin());
            }
            // Reserved before the mapping exists, so that concurrent calls count it; the catch
            // block below takes it back if map() throws.
            in_use_ += bytes;
        }
        peak_in_use_ = std::max(peak_in_use_, in_use_);
    }
    for (const auto& [ptr, size] : released) {
        release(ptr, size);
    }
    if (found) {
        return *found;
    }
    try {
        return {map(bytes), bytes};
    } catch (...) {
        std::lock_guard lock(mutex_);
        in_use_ -= bytes;
        throw;
    }
}

// bytes must be the size take() returned, which can exceed the size asked for, or in_use_ drifts.
void MappingPool::give(void* ptr, std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        in_use_ -= bytes;
        if (held_ + in_use_ + bytes <= kBudget) {
            free_.emplace_back(ptr, bytes);
            held_ += bytes;
            return;
        }
    }
    release(ptr, bytes);
}

std::size_t MappingPool::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::size_t MappingPool::in_use() const {
    std::lock_guard lock(mutex_);
    return in_use_;
}

std::size_t MappingPool::peak_in_use() const {
    std::lock_guard lock(mutex_);
    return peak_in_use_;
}

bool MappingPool::can_shrink() {
#ifdef __linux__
    return true;
#else
    return false;
#endif
}

void* MappingPool::map(std::size_t bytes) {
#ifdef __linux__
    void* ptr = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ptr == MAP_FAILED) {
        throw std::bad_alloc();
    }
    madvise(ptr, bytes, MADV_HUGEPAGE);
#else
    void* ptr = std::calloc(bytes, 1);
    if (ptr == nullptr) {
        throw std::bad_alloc();
    }
#endif
    return ptr;
}

void MappingPool::release(void* ptr, std::size_t bytes) {
#ifdef __linux__
    munmap(ptr, bytes);
#else
    (void)bytes;
    std::free(ptr);
#endif
}

Arena::~Arena() {
    for (const auto& [ptr, bytes] : maps_) {
        MappingPool::instance().give(ptr, bytes);
    }
}

cv::Mat Arena::mat(cv::Size size, int type) {
    // The 64 extra bytes also keep an empty size from asking for zero bytes, which mmap rejects.
    const std::size_t bytes = static_cast<std::size_t>(size.area()) * CV_ELEM_SIZE(type) + 64;
    const std::size_t rounded = (bytes + kAlign - 1) / kAlign * kAlign;
    auto [ptr, have] = MappingPool::instance().take(rounded);
    {
        std::lock_guard lock(mutex_);
        maps_.emplace_back(ptr, have);
    }
    // The matrix borrows the memory and must not outlive its entry in maps_. A reused mapping
    // still holds old contents, so the elements are not zeroed.
    return cv::Mat(size, type, ptr);
}

void Arena::give_back(cv::Mat& m) {
    // Read before release() clears m.data. Only a pointer to the start of a mapping is found
    // below, so a submatrix with an offset returns nothing to the pool.
    void* const ptr = m.data;
    m.release();
    std::pair<void*, std::size_t> found{nullptr, 0};
    {
        std::lock_guard lock(mutex_);
        const auto it = std::find_if(maps_.begin(), maps_.end(),
                                     [&](const auto& entry) { return entry.first == ptr; });
        if (it == maps_.end()) {
            return;
        }
        found = *it;
        maps_.erase(it);
    }
    MappingPool::instance().give(found.first, found.second);
}

}  // namespace korvane::engine
