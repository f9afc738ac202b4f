#include "diagnostics/log_panel.h"

namespace korvane {

bool LogPanel::toggle_log_panel() {
    const auto size = ui_.window_size();
    if (!size) {
        return false;
    }
    if (is_log_collapsed_) {
        ui_.set_frame_visible("bottom_frame", true);
        ui_.set_label_text("lbl_log_title", "运行日志");
        ui_.set_button_text("btn_toggle_log", "收起日志");
        ui_.set_min_window_size(kMinWidth, kExpandedMinHeight);
        ui_.set_window_size(size->width, expanded_window_height_);
        is_log_collapsed_ = false;
    } else {
        expanded_window_height_ = size->height;
        ui_.set_frame_visible("bottom_frame", false);
        ui_.set_label_text("lbl_log_title", "日志已收起");
        ui_.set_button_text("btn_toggle_log", "展开日志");
        ui_.set_min_window_size(kMinWidth, kCollapsedHeight);
        ui_.set_window_size(size->width, kCollapsedHeight);
        is_log_collapsed_ = true;
    }
    return true;
}

}  // namespace korvane
