#pragma once

// The seam between Korvane's core and whatever window shows it (the desktop window, the
// headless event loop, or a recording fake in tests). The core never names a widget: it posts
// work to the UI thread with ui_call and, from there, tells the window what happened through
// the typed notifications below; the window decides which of its widgets show it, and how.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

struct UiWindowSize {
    int width = 0;
    int height = 0;
};

// Whether a run of the task pipeline is going on.
enum class RunState { idle, running };

// The active task's progress: `current` of `maximum` done.
struct TaskProgress {
    std::int64_t current = 0;
    std::int64_t maximum = 0;
    bool operator==(const TaskProgress&) const = default;
};

// The global loop the run is in, of how many.
struct LoopProgress {
    std::int64_t current = 0;
    std::int64_t total = 0;
    bool operator==(const LoopProgress&) const = default;
};

// The run clocks in seconds: the active task's current stretch, the whole run, and the time
// each of the three tasks has taken (the active task's stretch included).
struct RunClocks {
    double task_seconds = 0.0;
    double total_seconds = 0.0;
    double race_seconds = 0.0;
    double buy_seconds = 0.0;
    double cj_seconds = 0.0;
    bool operator==(const RunClocks&) const = default;
};

// The match calibration's display: its status with the colour of its state ("#RRGGBB"),
// and a detail line.
struct CalibrationStatus {
    std::string status;
    std::string colour;
    std::string detail;
    bool operator==(const CalibrationStatus&) const = default;
};

// The switches of the settings card.
enum class SettingsSwitch { ai_assist, smart_page, ai_only, ai_auto_capture, diagnostic_mode };

// The log area at the bottom of the window.
enum class LogPanelState { expanded, collapsed };

class UiPort {
  public:
    virtual ~UiPort() = default;

    // Posts `fn` to the UI thread and returns at once; posted calls run in the order they
    // were posted. A call that cannot be posted is dropped.
    virtual void ui_call(std::function<void()> fn) = 0;

    // Everything below runs on the UI thread only. A window that does not show a
    // notification ignores it.

    // The log box gained `text` (display lines, each ending in a line break) at its end,
    // after `lines_removed` text lines were cut from its start.
    virtual void log_box_append(const std::string& text, std::size_t lines_removed) {
        (void)text;
        (void)lines_removed;
    }

    // The run status display. A run started or ended; an ended run shows every status value
    // as it was before the first run.
    virtual void show_run_state(RunState state) { (void)state; }
    // The name of the active task (or of what the run is doing, such as "初始化中...").
    virtual void show_task(const std::string& task) { (void)task; }
    virtual void show_task_progress(const TaskProgress& progress) { (void)progress; }
    virtual void show_loop_progress(const LoopProgress& loop) { (void)loop; }
    // A run that has no global loops (the template test) names itself in the loop's place.
    virtual void show_loop_text(const std::string& text) { (void)text; }
    virtual void show_run_clocks(const RunClocks& clocks) { (void)clocks; }

    virtual void show_calibration_status(const CalibrationStatus& status) { (void)status; }

    // Turns a switch on or off without running its command.
    virtual void force_switch(SettingsSwitch which, bool on) {
        (void)which;
        (void)on;
    }
    // The 16 cell colours of the skill path grid, row by row ([row * 4 + column]).
    virtual void set_skill_grid_colours(const std::array<std::string, 16>& colours) {
        (void)colours;
    }
    // The log area shown (with its header saying so) or collapsed.
    virtual void show_log_panel(LogPanelState state) { (void)state; }
    // The after-run countdown's banner ("" hides it); a click on it cancels the countdown
    // (the window calls the handler it was given with set_after_run_cancel). UI thread.
    virtual void show_after_run_countdown(const std::string& text) { (void)text; }
    virtual void set_after_run_cancel(std::function<void()> cancel) { (void)cancel; }
    // Closes the window and ends the program (the after-run action "close"). UI thread.
    virtual void request_close() {}
    // A notice on the desktop (the tray icon's balloon where there is one); UI thread.
    virtual void show_desktop_notice(const std::string& title, const std::string& text) {
        (void)title;
        (void)text;
    }
    // Beside the entry `entry` ("entry_race" ...): why its value cannot be used; an empty
    // `reason` clears what was shown.
    virtual void show_entry_problem(std::string_view entry, const std::string& reason) {
        (void)entry;
        (void)reason;
    }

    // Runs `fn` on the UI thread after `delay_ms` milliseconds (a single-shot timer). A
    // window without timers drops the call.
    virtual void ui_call_later(int delay_ms, std::function<void()> fn) {
        (void)delay_ms;
        (void)fn;
    }
    // The current outer size of the main window; none when there is no window.
    virtual std::optional<UiWindowSize> window_size() { return std::nullopt; }
    virtual void set_window_size(int width, int height) {
        (void)width;
        (void)height;
    }
    // Moves the main window's top-left corner to a desktop point.
    virtual void set_window_position(int x, int y) {
        (void)x;
        (void)y;
    }
    virtual void set_min_window_size(int width, int height) {
        (void)width;
        (void)height;
    }
    // A modal message box with MessageBoxW-style flags; returns the button pressed
    // (1 = OK).
    virtual int show_message_box(const std::string& title, const std::string& text,
                                 unsigned flags) {
        (void)title;
        (void)text;
        (void)flags;
        return 1;
    }
};

}  // namespace korvane
