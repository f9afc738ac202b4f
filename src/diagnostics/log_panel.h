#pragma once

// The collapsible log area: whether it is hidden, the window height to restore, and the
// header texts and window sizes that go with each state.

#include "support/ui_port.h"

namespace korvane {

class LogPanel {
  public:
    static constexpr int kMinWidth = 1180;
    static constexpr int kExpandedMinHeight = 700;
    static constexpr int kCollapsedHeight = 510;

    // `ui` must outlive this object.
    explicit LogPanel(UiPort& ui) : ui_(ui) {}

    // The command of btn_toggle_log; UI thread. False (and nothing changed) when the window
    // cannot be measured.
    bool toggle_log_panel();

    bool is_log_collapsed() const { return is_log_collapsed_; }
    int expanded_window_height() const { return expanded_window_height_; }

  private:
    UiPort& ui_;
    bool is_log_collapsed_ = false;
    int expanded_window_height_ = 760;
};

}  // namespace korvane
