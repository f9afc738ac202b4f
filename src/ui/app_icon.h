#pragma once

// Korvane's own icon, drawn in code: a blue rounded tile with a white chevron and speed lines.

#include <QIcon>
#include <QImage>

namespace korvane::ui {

[[nodiscard]] QImage draw_app_icon(int size);
// The icon at the usual sizes (16 to 256 pixels).
[[nodiscard]] QIcon app_icon();

}  // namespace korvane::ui
