#pragma once

// Korvane's own icon, drawn in code: a blue rounded tile with a white chevron and speed lines.

#include <QIcon>
#include <QImage>
#include <filesystem>
#include <optional>

namespace korvane::ui {

[[nodiscard]] QImage draw_app_icon(int size);
// The icon at the usual sizes (16 to 256 pixels).
[[nodiscard]] QIcon app_icon();
// The window's icon: the icon file the user put at `user_icon` when it can be read, else
// Korvane's own.
[[nodiscard]] QIcon window_icon(const std::optional<std::filesystem::path>& user_icon);

}  // namespace korvane::ui
