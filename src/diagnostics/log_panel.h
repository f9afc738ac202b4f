#pragma once

// The collapsible log area: whether it is hidden, the window height to restore, and the
// window sizes that go with each state (the window shows the area and its header texts).

#include "support/ui_port.h"

namespace korvane {

class LogPanel {
  public:
    // The window's own minimum with the log area shown (as at start-up); collapsed, the
    // height asked for is a floor that the window raises to what its panels need.
    static constexpr int kMinWidth = 1320;
    static constexpr int kExpandedMinHeight = 760;
    static constexpr int kCollapsedHeight = 510;

    // `ui` must outlive this object.
    explicit LogPanel(UiPort& ui) : ui_(ui) {}

    // The command of the log area's toggle button; UI thread. False (and nothing changed)
    // when the window cannot be measured.
    bool toggle_log_panel();

    bool is_log_collapsed() const { return is_log_collapsed_; }
    int expanded_window_height() const { return expanded_window_height_; }

  private:
    UiPort& ui_;
    bool is_log_collapsed_ = false;
    int expanded_window_height_ = 760;
};

}  // namespace korvane
