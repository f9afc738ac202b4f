#pragma once

// Where every element of a screen sits in the 1920 x 1080 picture. The renderer draws the
// elements, the World hit-tests clicks against them, and the template export cuts reference
// images out of them, so the three always agree.

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "sim/world_state.h"

namespace korvane::sim {

inline constexpr int kRenderWidth = 1920;
inline constexpr int kRenderHeight = 1080;

struct Element {
    std::string id;      // what a click on it means: "tile.eventlab", "card", "brand", ...
    cv::Rect rect;       // in the 1920 x 1080 picture
    std::string sprite;  // picture drawn there ("" for dynamic drawing)
    std::string tmpl;    // reference image cut from this element ("" none)
    int index = -1;      // card, brand or entry index
    bool selected = false;
};

// Elements of the current screen in drawing order (later ones on top).
std::vector<Element> layout_screen(const WorldState& state);

// The topmost clickable element at a point, or nullptr.
const Element* hit_test(const std::vector<Element>& elements, cv::Point point);

// Geometry of a card of the car lists.
cv::Rect card_rect(int slot);  // slot 0..11 on the page, column-major
inline const cv::Rect kCardTagOffset{222, 152, 70, 30};
inline const cv::Rect kCardLikeOffset{252, 152, 40, 30};
inline const cv::Rect kCardBadgeOffset{130, 152, 80, 30};
cv::Rect brand_rect(int slot);
cv::Rect mastery_cell_rect(int row, int col);

}  // namespace korvane::sim
