#pragma once

// The window layer's half of the UiPort seam: a window whose widgets carry the names of the
// main window's layout, and the one mapping from the core's typed notifications to those
// widgets, their texts and their colours. The headless window derives from it today; the
// desktop window will too, implementing the widget setters on its own widgets.

#include <string>
#include <string_view>

#include "support/ui_port.h"

namespace korvane {

// The widgets of the main window that the notifications change, by name.
namespace widget {
inline constexpr std::string_view kRunState = "lbl_run_state";
inline constexpr std::string_view kRuntimeTask = "lbl_runtime_task";
inline constexpr std::string_view kRuntimeProgress = "lbl_runtime_progress";
inline constexpr std::string_view kRuntimeLoop = "lbl_runtime_loop";
inline constexpr std::string_view kRuntimeTaskTime = "lbl_runtime_task_time";
inline constexpr std::string_view kRuntimeTotalTime = "lbl_runtime_total_time";
inline constexpr std::string_view kRuntimeTotals = "lbl_runtime_totals";
inline constexpr std::string_view kStop = "btn_stop";
inline constexpr std::string_view kRuntimeStop = "btn_runtime_stop";
inline constexpr std::string_view kCalibrationStatus = "lbl_calibration_status";
inline constexpr std::string_view kCalibrationDetail = "lbl_calibration_detail";
inline constexpr std::string_view kBottomFrame = "bottom_frame";
inline constexpr std::string_view kLogTitle = "lbl_log_title";
inline constexpr std::string_view kToggleLog = "btn_toggle_log";

// The switch widget ("sw_ai_only" ...) of a settings switch.
[[nodiscard]] std::string_view switch_name(SettingsSwitch which);
}  // namespace widget

class WidgetWindow : public UiPort {
  public:
    void show_run_state(RunState state) final;
    void show_task(const std::string& task) final;
    void show_task_progress(const TaskProgress& progress) final;
    void show_loop_progress(const LoopProgress& loop) final;
    void show_loop_text(const std::string& text) final;
    void show_run_clocks(const RunClocks& clocks) final;
    void show_calibration_status(const CalibrationStatus& status) final;
    void force_switch(SettingsSwitch which, bool on) final;
    void show_log_panel(LogPanelState state) final;

  protected:
    // The widget setters, called on the UI thread. A window that lacks the named widget
    // ignores the call.
    virtual void set_label_text(std::string_view name, const std::string& text) {
        (void)name;
        (void)text;
    }
    // Colours of a label; an empty text leaves that colour unchanged.
    virtual void set_label_colours(std::string_view name, const std::string& text_colour,
                                   const std::string& background_colour) {
        (void)name;
        (void)text_colour;
        (void)background_colour;
    }
    virtual void set_button_text(std::string_view name, const std::string& text) {
        (void)name;
        (void)text;
    }
    // Colour and hover colour of a button.
    virtual void set_button_colours(std::string_view name, const std::string& colour,
                                    const std::string& hover_colour) {
        (void)name;
        (void)colour;
        (void)hover_colour;
    }
    virtual void set_button_enabled(std::string_view name, bool enabled) {
        (void)name;
        (void)enabled;
    }
    // Turns a switch on or off without running its command.
    virtual void set_switch_state(std::string_view name, bool on) {
        (void)name;
        (void)on;
    }
    virtual void set_frame_visible(std::string_view name, bool visible) {
        (void)name;
        (void)visible;
    }
};

}  // namespace korvane
