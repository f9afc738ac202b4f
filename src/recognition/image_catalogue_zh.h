#pragma once

// The catalogue's texts in Chinese, for the window (the command line keeps the English of
// image_catalogue.h). Kept beside the catalogue by key, so adding an image means adding its
// line here too; a test checks that every image and every screen has its text.

#include <optional>
#include <string_view>

namespace korvane {

struct ScreenTextZh {
    std::string_view name;         // a short name of the screen
    std::string_view description;  // how to get there in the game
};

// None when the catalogue has no Chinese text for the screen id / image file.
[[nodiscard]] std::optional<ScreenTextZh> screen_text_zh(std::string_view screen_id);
[[nodiscard]] std::optional<std::string_view> image_shows_zh(std::string_view file);

}  // namespace korvane
