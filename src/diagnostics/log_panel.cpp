/*
 * Switches the log area between two states, resizing the window and keeping its current width.
 */
#include "diagnostics/log_panel.h"

namespace korvane {

bool LogPanel::toggle_log_panel() {
    const auto size = ui_.window_size();
    if (!size) {
        return false;
    }
    if (is_log_collapsed_) {
        ui_.show_log_panel(LogPanelState::expanded);
        ui_.set_min_window_size(kMinWidth, kExpandedMinHeight);
        ui_.set_window_size(size->width, expanded_window_height_);
        is_log_collapsed_ = false;
    } else {
        // Taken before the window shrinks, so the next expansion returns to this height and not to
        // the collapsed one.
        expanded_window_height_ = size->height;
        ui_.show_log_panel(LogPanelState::collapsed);
        ui_.set_min_window_size(kMinWidth, kCollapsedHeight);
        ui_.set_window_size(size->width, kCollapsedHeight);
        is_log_collapsed_ = true;
    }
    return true;
}

}  // namespace korvane
