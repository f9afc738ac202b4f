/*
 * Translates typed notifications into calls of the widget setters, which a derived window
 * overrides. Data flows one way: a notification comes in, is turned into text, colours or flags,
 * and leaves under a widget name. No state is kept between calls, so what the window shows is the
 * result of the last call that touched each widget.
 */
#include "app/widget_window.h"

#include <fmt/format.h>

#include "app/run_stats.h"

namespace korvane {

// The views point at string literals, so callers may keep them. With no default case, a compiler
// can warn when a new enumerator has no name here.
std::string_view widget::switch_name(SettingsSwitch which) {
    switch (which) {
        case SettingsSwitch::ai_assist:
            return "sw_ai_assist";
        case SettingsSwitch::smart_page:
            return "sw_smart_page";
        case SettingsSwitch::ai_only:
            return "sw_ai_only";
        case SettingsSwitch::ai_auto_capture:
            return "sw_ai_auto_capture";
        case SettingsSwitch::diagnostic_mode:
            return "sw_diagnostic_mode";
    }
    // Reached only by a value outside the enumerators above; the empty name then goes to the
    // setter like any other.
    return {};
}

// Starting changes only the state label and the stop buttons; task, progress and clocks wait for
// their own notifications. Any state other than running takes the idle path below.
void WidgetWindow::show_run_state(RunState state) {
    if (state == RunState::running) {
        set_label_text(widget::kRunState, "运行中");
        set_label_colours(widget::kRunState, "#FFFFFF", "#238636");
        set_button_enabled(widget::kRuntimeStop, true);
        set_button_text(widget::kStop, "停止任务 (F8)");
        set_button_colours(widget::kStop, "#DA3633", "#B02A37");
        return;
    }
    // Every value as the window first shows it.
    set_label_text(widget::kRunState, "待机");
    // The idle path also wipes the last run's task, progress and times, so a clock notification
    // delivered after it would put old times back on screen.
    set_label_colours(widget::kRunState, "#C9D1D9", "#222B36");
    set_label_text(widget::kRuntimeTask, "等待中");
    set_label_text(widget::kRuntimeProgress, "0 / 0");
    set_label_text(widget::kRuntimeLoop, "0 / 0");
    set_label_text(widget::kRuntimeTaskTime, "00:00:00");
    set_label_text(widget::kRuntimeTotalTime, "00:00:00");
    set_label_text(widget::kRuntimeTotals, "跑图 00:00:00 | 买车 00:00:00 | 超抽 00:00:00");
    set_button_enabled(widget::kRuntimeStop, false);
    set_button_text(widget::kStop, "等待指令 (F8)");
    set_button_colours(widget::kStop, "#222B36", "#2F3B4A");
}

void WidgetWindow::show_task(const std::string& task) {
    set_label_text(widget::kRuntimeTask, task);
}

void WidgetWindow::show_task_progress(const TaskProgress& progress) {
    set_label_text(widget::kRuntimeProgress,
                   fmt::format("{} / {}", progress.current, progress.maximum));
}

void WidgetWindow::show_loop_progress(const LoopProgress& loop) {
    set_label_text(widget::kRuntimeLoop, fmt::format("{} / {}", loop.current, loop.total));
}

void WidgetWindow::show_loop_text(const std::string& text) {
    set_label_text(widget::kRuntimeLoop, text);
}

void WidgetWindow::show_run_clocks(const RunClocks& clocks) {
    set_label_text(widget::kRuntimeTaskTime, format_elapsed(clocks.task_seconds));
    set_label_text(widget::kRuntimeTotalTime, format_elapsed(clocks.total_seconds));
    set_label_text(
        widget::kRuntimeTotals,
        fmt::format("跑图 {} | 买车 {} | 超抽 {}", format_elapsed(clocks.race_seconds),
                    format_elapsed(clocks.buy_seconds), format_elapsed(clocks.cj_seconds)));
}

void WidgetWindow::show_calibration_status(const CalibrationStatus& status) {
    set_label_text(widget::kCalibrationStatus, status.status);
    // The empty background leaves the label's present background in place; only the text colour
    // follows the status.
    set_label_colours(widget::kCalibrationStatus, status.colour, "");
    set_label_text(widget::kCalibrationDetail, status.detail);
}

void WidgetWindow::force_switch(SettingsSwitch which, bool on) {
    set_switch_state(widget::switch_name(which), on);
}

void WidgetWindow::show_log_panel(LogPanelState state) {
    const bool expanded = state == LogPanelState::expanded;
    set_frame_visible(widget::kBottomFrame, expanded);
    set_label_text(widget::kLogTitle, expanded ? "运行日志" : "日志已收起");
    // The button names what the next click does, so its text is the opposite of the panel's
    // present state.
    set_button_text(widget::kToggleLog, expanded ? "收起日志" : "展开日志");
}

}  // namespace korvane
