#include "engine/image_buffers.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <thread>
#include <vector>

#include "engine/detail/buffer_pool.h"

namespace korvane {
namespace {

constexpr std::size_t kBlock = std::size_t{64} << 10;

std::size_t blocks_of(std::size_t bytes) {
    return (bytes + kBlock - 1) / kBlock * kBlock;
}

// Whether `taken` bytes of mappings serve a request of `blocks`: exactly, where a kept
// mapping's surplus is released (Linux), else up to a quarter more (a kept mapping taken whole).
::testing::AssertionResult serves(std::size_t taken, std::size_t blocks) {
    const std::size_t most = engine::MappingPool::can_shrink() ? blocks : blocks + blocks / 4;
    if (taken >= blocks && taken <= most) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << taken << " bytes taken for " << blocks << " (at most " << most << ")";
}

class PooledImageBuffers : public ::testing::Test {
  protected:
    void SetUp() override {
        engine::pool_large_image_buffers();
        engine::pool_large_image_buffers();  // a second call changes nothing
        ASSERT_TRUE(engine::large_image_buffers_pooled());
    }
    engine::MappingPool& pool = engine::MappingPool::instance();
};

// Which matrices take a mapping: those of 1 MiB and more (whatever their shape), laid out
// continuously with the steps OpenCV's own allocator gives; every byte is theirs, and the
// mapping goes back with the matrix.
TEST_F(PooledImageBuffers, MatricesOfAMebibyteAndMoreTakeAMappingAndGiveItBack) {
    struct Case {
        std::vector<int> sizes;
        int type;
        bool pooled;
    };
    const Case cases[] = {
        {{1080, 1920}, CV_8UC3, true},                                   // a 1080p frame
        {{1024, 1024}, CV_8UC1, true},                                   // exactly 1 MiB
        {{1024, 1023}, CV_8UC1, false},                                  // a row short of it
        {{100, 100}, CV_32FC1, false},  {{4, 512, 512}, CV_8UC1, true},  // three dimensions, 1 MiB
        {{1, 262144}, CV_32FC1, true},                                   // one long row
    };
    for (const Case& c : cases) {
        const std::size_t before = pool.in_use();
        std::size_t bytes = CV_ELEM_SIZE(c.type);
        for (int s : c.sizes) {
            bytes *= static_cast<std::size_t>(s);
        }
        {
            cv::Mat m(static_cast<int>(c.sizes.size()), c.sizes.data(), c.type);
            ASSERT_TRUE(m.isContinuous());
            EXPECT_EQ(m.step[m.dims - 1], m.elemSize());
            EXPECT_EQ(m.total() * m.elemSize(), bytes);
            if (c.pooled) {
                EXPECT_TRUE(serves(pool.in_use() - before, blocks_of(bytes)));
            } else {
                EXPECT_EQ(pool.in_use(), before) << bytes;
            }
            std::memset(m.data, 0xA5, bytes);
            EXPECT_EQ(m.data[bytes - 1], 0xA5);
            const cv::Mat byte_view(1, static_cast<int>(bytes), CV_8UC1, m.data);
            EXPECT_EQ(cv::countNonZero(byte_view != 0xA5), 0);
        }
        EXPECT_EQ(pool.in_use(), before) << bytes;
    }
}

// The mapping lives as long as any header or view refers to it; a matrix of the same size
// made after it went back takes the kept mapping instead of a fresh one.
TEST_F(PooledImageBuffers, AMappingOutlivesItsViewsAndIsReused) {
    const std::size_t before = pool.in_use();
    const std::size_t frame = blocks_of(std::size_t{1920} * 1080 * 3);
    cv::Mat a(1080, 1920, CV_8UC3, cv::Scalar(1, 2, 3));
    cv::Mat view = a(cv::Rect(100, 100, 50, 50));
    a.release();
    const std::size_t taken = pool.in_use() - before;
    EXPECT_TRUE(serves(taken, frame));
    EXPECT_EQ(view.at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));
    const std::size_t held_before = pool.held();
    view.release();
    EXPECT_EQ(pool.in_use(), before);
    const std::size_t held = pool.held();
    if (held < held_before + taken) {
        // Earlier searches of this process filled the pool's budget: the mapping was released.
        GTEST_SKIP() << "the pool keeps " << held_before << " bytes already";
    }
    // A kept mapping serves it: what the pool keeps falls by what is in use again.
    cv::Mat b(1080, 1920, CV_8UC3);
    EXPECT_TRUE(serves(pool.in_use() - before, frame));
    EXPECT_EQ(held - pool.held(), pool.in_use() - before);
}

// The outputs OpenCV's functions create take mappings too, and come back.
TEST_F(PooledImageBuffers, OpenCvOutputsArePooled) {
    cv::Mat frame(1080, 1920, CV_8UC3);
    cv::randu(frame, 0, 256);
    const std::size_t before = pool.in_use();
    {
        cv::Mat gray;
        cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
        const cv::Mat copy = frame.clone();
        cv::Mat wide;
        gray.convertTo(wide, CV_32F);
        EXPECT_TRUE(serves(
            pool.in_use() - before,
            blocks_of(1920 * 1080) + blocks_of(1920 * 1080 * 3) + blocks_of(1920 * 1080 * 4)));
        EXPECT_EQ(cv::norm(copy, frame, cv::NORM_INF), 0.0);
        for (int y = 0; y < 1080; y += 97) {
            const cv::Vec3b p = frame.at<cv::Vec3b>(y, y);
            const int g = (p[0] * 1868 + p[1] * 9617 + p[2] * 4899 + 8192) >> 14;
            EXPECT_NEAR(gray.at<uchar>(y, y), g, 1);
            EXPECT_EQ(wide.at<float>(y, y), static_cast<float>(gray.at<uchar>(y, y)));
        }
    }
    EXPECT_EQ(pool.in_use(), before);
}

// Threads making and dropping frames at once: each sees only its own pixels, and every
// mapping is back at the end.
TEST_F(PooledImageBuffers, ThreadsMakeAndDropFramesAtOnce) {
    const std::size_t before = pool.in_use();
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 40; ++i) {
                const int rows = 540 + 60 * ((t + i) % 4);
                cv::Mat m(rows, 1280, CV_8UC3, cv::Scalar::all(t * 40 + i % 7));
                const cv::Mat copy = m.clone();
                wrong[static_cast<std::size_t>(t)] +=
                    cv::countNonZero(copy.reshape(1, 1) != t * 40 + i % 7);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
    EXPECT_EQ(pool.in_use(), before);
    EXPECT_LE(pool.held(), engine::MappingPool::kBudget);
}

}  // namespace
}  // namespace korvane
