#include "engine/image_buffers.h"

#include <opencv2/core.hpp>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <atomic>
#include <memory>
#include <mutex>

#include "engine/detail/buffer_pool.h"

namespace korvane::engine {
namespace {

// Mappings are asked for in whole 64 KiB blocks, so that frames of one size share kept
// mappings and a kept mapping's surplus can be released on a page boundary.
constexpr std::size_t kBlock = std::size_t{64} << 10;

class PooledAllocator final : public cv::MatAllocator {
  public:
    explicit PooledAllocator(cv::MatAllocator* fallback) : fallback_(fallback) {}

    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step,
                           cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
        if (data != nullptr) {
            return fallback_->allocate(dims, sizes, type, data, step, flags, usage);
        }
        // A continuous matrix, laid out as OpenCV's standard allocator lays it out (which
        // writes the same steps when it takes the matrix instead).
        std::size_t total = CV_ELEM_SIZE(type);
        for (int i = dims - 1; i >= 0; --i) {
            if (step != nullptr) {
                step[i] = total;
            }
            total *= static_cast<std::size_t>(sizes[i]);
        }
        if (total < kPooledImageBytes) {
            return fallback_->allocate(dims, sizes, type, data, step, flags, usage);
        }
        const std::size_t rounded = (total + kBlock - 1) / kBlock * kBlock;
        auto [ptr, have] = MappingPool::instance().take(rounded);
        auto* u = new cv::UMatData(this);
        u->data = u->origdata = static_cast<uchar*>(ptr);
        u->size = total;
        // The mapping goes back to the pool with the last reference to it.
        u->allocatorContext = std::shared_ptr<void>(
            ptr, [have = have](void* p) { MappingPool::instance().give(p, have); });
        return u;
    }

    bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override {
        return u != nullptr;
    }

    void deallocate(cv::UMatData* u) const override {
        if (u == nullptr) {
            return;
        }
        CV_Assert(u->urefcount == 0);
        CV_Assert(u->refcount == 0);
        u->origdata = nullptr;
        delete u;  // its context gives the mapping back
    }

  private:
    cv::MatAllocator* fallback_;
};

std::atomic<bool> installed{false};

}  // namespace

void pool_large_image_buffers() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Never destroyed: matrices may outlive every other static object.
        static auto* allocator = new PooledAllocator(cv::Mat::getStdAllocator());
        cv::Mat::setDefaultAllocator(allocator);
#ifdef __GLIBC__
        // glibc maps blocks from 128 KiB on by themselves, but raises that bound to the
        // largest such block freed (up to 32 MiB): after the first frame-sized vector is
        // freed, every later one is cut from the heap, whose freed space then stays
        // resident. A fixed bound keeps them mapped and returned when freed.
        mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedHeapBlock));
#endif
        installed.store(true);
    });
}

bool large_image_buffers_pooled() {
    return installed.load();
}

}  // namespace korvane::engine
