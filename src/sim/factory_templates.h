#pragma once

// The factory set of reference images: every image the bot searches, cut from renders of
// the simulated game at 1920 x 1080. They match the simulated game only; the real game
// needs the user's own captures.

#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sim/world_state.h"

namespace korvane::sim {

// Relative paths under images/1080p/ ("start.png", "obstacles/exit-b.png", ...).
std::vector<std::string> factory_template_names();

// A game state whose screen shows the image.
std::optional<WorldState> showcase_state(const std::string& name);

// The image cut from its showcase: BGR, or BGRA for the images matched ignoring their
// transparent pixels. Empty when the name is not part of the set.
cv::Mat cut_template(const std::string& name);

// Writes every image under `dir` (creating sub-folders); false and a message on failure.
bool export_templates(const std::string& dir, std::string* error = nullptr);

// A state from the built-in garage with a new copy of the consumable car, on `screen`.
WorldState base_state(ScreenId screen);

}  // namespace korvane::sim
