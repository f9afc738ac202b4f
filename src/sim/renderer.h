#pragma once

// Draws the simulated game's screens at 1920 x 1080 (BGR). Every element is a sprite drawn
// once from its key and then copied wherever the element appears, so one reference image
// finds it on every screen. Thread-safe.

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

// The sprite of `key` at `size` (cached).
const Sprite& sprite(const std::string& key, cv::Size size);

// The full picture of a state with its layout.
cv::Mat render_screen(const WorldState& state, const std::vector<Element>& elements);

}  // namespace korvane::sim
