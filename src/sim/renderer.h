#pragma once

// Draws the simulated game's screens at 1920 x 1080 (BGR). Every element is a sprite drawn
// from its key and then copied wherever the element appears, so one reference image finds it
// on every screen. Backgrounds and sprites are kept in caches bounded by bytes and drawn again,
// pixel for pixel the same, when they were dropped. Thread-safe.

#include <cstddef>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "sim/layout.h"
#include "sim/world_state.h"

namespace korvane::sim {

struct Sprite {
    cv::Mat bgr;   // CV_8UC3
    cv::Mat mask;  // CV_8UC1, 255 inside the element; empty when the sprite is opaque
};

// The sprite of `key` at `size` (cached; the copy shares the cached pixels, which stay valid
// for it when the cache drops them).
[[nodiscard]] Sprite sprite(const std::string& key, cv::Size size);

// What the render caches hold now, what they may hold, and how many pictures they ever drew.
struct RenderCacheStats {
    std::size_t background_bytes = 0;
    std::size_t background_budget = 0;
    std::size_t backgrounds_drawn = 0;
    std::size_t sprite_bytes = 0;
    std::size_t sprite_budget = 0;
    std::size_t sprites_drawn = 0;
};
[[nodiscard]] RenderCacheStats render_cache_stats();

// How a running game's picture moves at one moment: the scenery rolls while driving, the
// background of every other screen carries a moving light band and the selection highlight
// pulses. Elements are drawn over it unchanged, so their reference images still match.
struct LiveLook {
    double phase = 0.0;  // seconds of game time
};

// The full picture of a state with its layout; with `live`, as a running game shows it at
// that moment.
cv::Mat render_screen(const WorldState& state, const std::vector<Element>& elements,
                      const LiveLook* live = nullptr);

// Where the driving screen's progress bar sits.
inline const cv::Rect kDriveBar{560, 60, 800, 30};

// `picture` is render_screen of `drawn`; when `now` differs from it only in the drive's
// progress on the driving screen, redraws the progress bar in place so that `picture`
// becomes render_screen of `now`, and returns true. Otherwise leaves it and returns false.
[[nodiscard]] bool redraw_drive_progress(cv::Mat& picture, const WorldState& drawn,
                                         const WorldState& now);

}  // namespace korvane::sim
