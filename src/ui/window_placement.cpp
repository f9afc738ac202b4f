#include "ui/window_placement.h"

#include <algorithm>

namespace korvane::ui {

namespace {

int floor_half(int n) {
    return n >= 0 ? n / 2 : -((-n + 1) / 2);
}

}  // namespace

Placement place_windows(const PlacementInput& in) {
    const int frame_w = in.frame.left() + in.frame.right();
    const int frame_h = in.frame.top() + in.frame.bottom();
    const QRect& a = in.available;
    Placement p;
    // The main window keeps its height; a window larger than the screen is centred all the
    // same (at negative offsets).
    const int main_h = in.main_size.height();
    int main_w = in.main_size.width();
    int group_w = 0;
    if (in.view) {
        // The view gives way first (down to its own minimum), then the main window (down to its).
        const int room_for_view =
            a.width() - (in.main_minimum.width() + frame_w) - kWindowGap - frame_w;
        const int view_w = std::clamp(room_for_view, kMinViewWidth, in.view->width());
        const int view_h = view_w * in.view->height() / std::max(1, in.view->width());
        p.view_size = QSize(view_w, view_h);
        main_w = std::clamp(a.width() - (view_w + frame_w) - kWindowGap - frame_w,
                            in.main_minimum.width(), std::max(in.main_minimum.width(), main_w));
        group_w = main_w + frame_w + kWindowGap + view_w + frame_w;
    } else {
        group_w = main_w + frame_w;
    }
    p.main_size = QSize(main_w, main_h);
    // Centred; a group wider than the screen starts at its left edge, so the main window
    // stays whole and only the view is pushed off.
    const int left = a.x() + std::max(0, floor_half(a.width() - group_w));
    const int top = a.y() + floor_half(a.height() - (main_h + frame_h));
    p.main_position = QPoint(in.view ? left : a.x() + floor_half(a.width() - group_w), top);
    if (in.view) {
        p.view_position = QPoint(left + main_w + frame_w + kWindowGap, top);
    }
    return p;
}

}  // namespace korvane::ui
