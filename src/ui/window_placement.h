#pragma once

// Where the main window and the simulated game's view go on the screen the main window opens
// on: the main window centred; with the view, the two side by side and centred together, the
// view made small enough (16 : 9) that both are fully on the screen where it has room.

#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <optional>

namespace korvane::ui {

struct PlacementInput {
    QRect available;            // the screen's free area (without task bars)
    QMargins frame;             // the window frame around a client area (title bar, borders)
    QSize main_size;            // the main window's client size as it opens
    QSize main_minimum;         // and its smallest client size
    std::optional<QSize> view;  // the view's largest client size; none: no view
};

struct Placement {
    QPoint main_position;  // top-left corner of the main window's frame
    QSize main_size;       // its client size
    QPoint view_position;  // the view's frame corner (with a view)
    QSize view_size;       // its client size (with a view)
};

inline constexpr int kWindowGap = 8;
inline constexpr int kMinViewWidth = 320;

[[nodiscard]] Placement place_windows(const PlacementInput& in);

}  // namespace korvane::ui
