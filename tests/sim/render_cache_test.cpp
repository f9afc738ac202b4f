// The simulated game's picture caches: bounded by bytes, least recently used dropped first,
// and a picture drawn again after it was dropped is the same to the byte as before.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <opencv2/core.hpp>
#include <string>
#include <thread>
#include <vector>

#include "sim/byte_lru.h"
#include "sim/factory_templates.h"
#include "sim/renderer.h"

namespace korvane::sim {
namespace {

bool same_bytes(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) {
        return false;
    }
    for (int y = 0; y < a.rows; ++y) {
        if (std::memcmp(a.ptr(y), b.ptr(y), a.cols * a.elemSize()) != 0) {
            return false;
        }
    }
    return true;
}

TEST(RenderCache, LeastRecentlyUsedDroppedWithinTheBudget) {
    struct Case {
        const char* name;
        std::size_t budget;
        std::string walk;  // one key a letter, each worth its size in `sizes`
        std::string kept;  // keys held at the end, most recent first
        std::size_t made;  // values made along the walk
    };
    // Sizes: a..e one byte each, X three bytes (over a budget of 2 alone).
    const Case cases[] = {
        {"all fit", 3, "abcabc", "cba", 3},
        {"oldest dropped", 3, "abcd", "dcb", 4},
        {"a use keeps it", 3, "abcad", "dac", 4},
        {"a dropped key is made again", 2, "abcab", "ba", 5},
        {"a cyclic walk longer than the budget misses every time", 2, "abcabc", "cb", 6},
        {"an entry over the budget is kept alone", 2, "abX", "X", 3},
        {"and dropped for the next", 2, "aXb", "b", 3},
    };
    for (const Case& c : cases) {
        ByteLru<char, std::string> lru(c.budget);
        for (char k : std::string(c.walk)) {
            const std::string v = lru.get(
                k, [&] { return std::string(k == 'X' ? 3 : 1, k); },
                [](const std::string& s) { return s.size(); });
            EXPECT_EQ(v[0], k) << c.name;
        }
        EXPECT_EQ(lru.made(), c.made) << c.name;
        EXPECT_LE(lru.entries(), std::string(c.kept).size()) << c.name;
        // The kept keys are hits now (nothing is made), in any order.
        const std::size_t made = lru.made();
        for (char k : std::string(c.kept)) {
            (void)lru.get(
                k, [] { return std::string("?"); }, [](const std::string& s) { return s.size(); });
        }
        EXPECT_EQ(lru.made(), made) << c.name;
    }
}

TEST(RenderCache, ValueHeldByACallerOutlivesItsDrop) {
    ByteLru<int, cv::Mat> lru(1);
    const auto bytes = [](const cv::Mat& m) { return m.total() * m.elemSize(); };
    const cv::Mat first = lru.get(
        1, [] { return cv::Mat(4, 4, CV_8UC1, cv::Scalar(7)); }, bytes);
    (void)lru.get(
        2, [] { return cv::Mat(4, 4, CV_8UC1, cv::Scalar(9)); }, bytes);
    EXPECT_EQ(lru.entries(), 1u);
    EXPECT_EQ(cv::countNonZero(first == 7), 16);
}

WorldState pause_tab(int tab) {
    WorldState s = base_state(ScreenId::PauseMenu);
    s.menu_tab = tab;
    return s;
}

// Each pause-menu tab has a background of its own; walking more tabs than the cache keeps
// drops the first, and its next drawing must equal the one before.
TEST(RenderCache, BackgroundDrawnAgainAfterItsDropIsTheSame) {
    const std::vector<Element> none;
    const RenderCacheStats before = render_cache_stats();
    const std::size_t picture = std::size_t{kRenderWidth} * kRenderHeight * 3;
    const int kept = static_cast<int>(before.background_budget / picture);
    ASSERT_GE(kept, 3);  // the race's start prompt, drive and results

    const WorldState first = pause_tab(100);
    const cv::Mat drawn = render_screen(first, none);
    for (int t = 101; t <= 101 + kept; ++t) {
        (void)render_screen(pause_tab(t), none);
        EXPECT_LE(render_cache_stats().background_bytes, before.background_budget);
    }
    const std::size_t drawn_before = render_cache_stats().backgrounds_drawn;
    const cv::Mat again = render_screen(first, none);
    EXPECT_EQ(render_cache_stats().backgrounds_drawn, drawn_before + 1) << "not dropped";
    EXPECT_TRUE(same_bytes(drawn, again));
    // Kept now: drawn no more.
    (void)render_screen(first, none);
    EXPECT_EQ(render_cache_stats().backgrounds_drawn, drawn_before + 1);
}

TEST(RenderCache, SpriteDrawnAgainAfterItsDropIsTheSame) {
    const RenderCacheStats before = render_cache_stats();
    // Sprites of one key at sizes of about a quarter of the budget each.
    const int side = 16 * static_cast<int>(std::sqrt(before.sprite_budget / 4 / 3 / 256));
    const cv::Size first_size(side, side + 1);
    const Sprite first = sprite("tile.collectionjournal", first_size);  // masked
    ASSERT_FALSE(first.mask.empty());
    for (int i = 2; i <= 6; ++i) {
        (void)sprite("tile.collectionjournal", cv::Size(side, side + i));
        EXPECT_LE(render_cache_stats().sprite_bytes, before.sprite_budget);
    }
    const std::size_t drawn_before = render_cache_stats().sprites_drawn;
    const Sprite again = sprite("tile.collectionjournal", first_size);
    EXPECT_EQ(render_cache_stats().sprites_drawn, drawn_before + 1) << "not dropped";
    EXPECT_TRUE(same_bytes(first.bgr, again.bgr));
    EXPECT_TRUE(same_bytes(first.mask, again.mask));
}

// Sims in one process share the caches: threads walking screens that overflow them at once
// each see exactly the picture one thread alone draws.
TEST(RenderCache, ThreadsSharingTheCachesSeeTheSamePictures) {
    const std::vector<Element> none;
    constexpr int kTabs = 6;
    std::vector<cv::Mat> alone;
    for (int t = 0; t < kTabs; ++t) {
        alone.push_back(render_screen(pause_tab(200 + t), none));
    }
    std::vector<int> wrong(3, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&, i] {
            for (int t = 0; t < kTabs; ++t) {
                const int tab = (t + 2 * i) % kTabs;
                wrong[static_cast<std::size_t>(i)] +=
                    same_bytes(render_screen(pause_tab(200 + tab), none),
                               alone[static_cast<std::size_t>(tab)])
                        ? 0
                        : 1;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(3, 0));
}

}  // namespace
}  // namespace korvane::sim
