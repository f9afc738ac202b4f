// How a window with the main window's widgets shows each notification of the core: which
// widgets change, to which texts and colours, in which order.

#include "app/widget_window.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace korvane {
namespace {

// Records the widget changes that a WidgetWindow makes, so the tests can compare them as text. The
// show and force notifications of the base class end in the overridden setters, and each setter
// appends one line to a shared list in the order of the calls. A test sends a notification,
// empties the list with take() and compares it whole, so a missing, extra or reordered change
// fails as well as a wrong text or colour.
class RecordingWindow final : public WidgetWindow {
  public:
    // Runs the function at once on the calling thread, so whatever it changes is already recorded
    // when ui_call returns and a test needs no event loop or waiting.
    void ui_call(std::function<void()> fn) override { fn(); }
    // What was changed since the last call.
    std::vector<std::string> take() { return std::exchange(calls_, {}); }

  protected:
    void set_label_text(std::string_view name, const std::string& text) override {
        calls_.push_back("label " + std::string(name) + "=" + text);
    }
    void set_label_colours(std::string_view name, const std::string& text_colour,
                           const std::string& background_colour) override {
        // The slash is written even when a colour is empty, so an empty background shows up as a
        // trailing slash, as in "#9A6700/".
        calls_.push_back("label colours " + std::string(name) + "=" + text_colour + "/" +
                         background_colour);
    }
    void set_button_text(std::string_view name, const std::string& text) override {
        calls_.push_back("button " + std::string(name) + "=" + text);
    }
    void set_button_colours(std::string_view name, const std::string& colour,
                            const std::string& hover_colour) override {
        calls_.push_back("button colours " + std::string(name) + "=" + colour + "/" + hover_colour);
    }
    void set_button_enabled(std::string_view name, bool enabled) override {
        calls_.push_back("button " + std::string(name) + (enabled ? " enabled" : " disabled"));
    }
    void set_switch_state(std::string_view name, bool on) override {
        calls_.push_back("switch " + std::string(name) + (on ? "=on" : "=off"));
    }
    void set_frame_visible(std::string_view name, bool visible) override {
        calls_.push_back("frame " + std::string(name) + (visible ? "=shown" : "=hidden"));
    }

  private:
    // Holds the changes not yet taken, oldest first; take() leaves it empty, which lets one window
    // serve several steps of a test.
    std::vector<std::string> calls_;
};

using Calls = std::vector<std::string>;

// Both states go through the same window, so the second list holds only what the change to idle
// did. Going idle also puts the task, progress, loop and clock labels back to their resting texts,
// while running leaves those labels alone.
TEST(WidgetWindow, RunningAndIdleStates) {
    RecordingWindow window;
    window.show_run_state(RunState::running);
    EXPECT_EQ(window.take(), (Calls{
                                 "label lbl_run_state=运行中",
                                 "label colours lbl_run_state=#FFFFFF/#238636",
                                 "button btn_runtime_stop enabled",
                                 "button btn_stop=停止任务 (F8)",
                                 "button colours btn_stop=#DA3633/#B02A37",
                             }));
    window.show_run_state(RunState::idle);
    EXPECT_EQ(window.take(),
              (Calls{
                  "label lbl_run_state=待机",
                  "label colours lbl_run_state=#C9D1D9/#222B36",
                  "label lbl_runtime_task=等待中",
                  "label lbl_runtime_progress=0 / 0",
                  "label lbl_runtime_loop=0 / 0",
                  "label lbl_runtime_task_time=00:00:00",
                  "label lbl_runtime_total_time=00:00:00",
                  "label lbl_runtime_totals=跑图 00:00:00 | 买车 00:00:00 | 超抽 00:00:00",
                  "button btn_runtime_stop disabled",
                  "button btn_stop=等待指令 (F8)",
                  "button colours btn_stop=#222B36/#2F3B4A",
              }));
}

TEST(WidgetWindow, RunStatusValues) {
    // The calls must hold at least one entry, because the loop below labels a failure with the
    // first of them.
    struct Case {
        std::function<void(WidgetWindow&)> notify;
        Calls calls;
    };
    const Case cases[] = {
        {[](WidgetWindow& w) { w.show_task("循环跑图"); }, {"label lbl_runtime_task=循环跑图"}},
        {[](WidgetWindow& w) { w.show_task("初始化中..."); },
         {"label lbl_runtime_task=初始化中..."}},
        {[](WidgetWindow& w) {
             w.show_task_progress({10, 99});
         },
         {"label lbl_runtime_progress=10 / 99"}},
        {[](WidgetWindow& w) {
             w.show_loop_progress({2, 3});
         },
         {"label lbl_runtime_loop=2 / 3"}},
        {[](WidgetWindow& w) {
             w.show_run_clocks({100, 105, 100, 0, 0});
         },
         {"label lbl_runtime_task_time=00:01:40", "label lbl_runtime_total_time=00:01:45",
          "label lbl_runtime_totals=跑图 00:01:40 | 买车 00:00:00 | 超抽 00:00:00"}},
        {[](WidgetWindow& w) {
             // Fractions of a second are cut off, not rounded: 3.5 gives 00:00:03 and 93.5 gives
             // 00:01:33.
             w.show_run_clocks({3.5, 93.5, 90, 3.5, 0});
         },
         {"label lbl_runtime_task_time=00:00:03", "label lbl_runtime_total_time=00:01:33",
          "label lbl_runtime_totals=跑图 00:01:30 | 买车 00:00:03 | 超抽 00:00:00"}},
        {[](WidgetWindow& w) {
             // Five different values show which one lands in which place: task, total, then the
             // three totals in order. 3723 seconds is 1 hour, 2 minutes and 3 seconds, so it also
             // covers the carry into hours.
             w.show_run_clocks({61, 3723, 5, 70, 3600});
         },
         {"label lbl_runtime_task_time=00:01:01", "label lbl_runtime_total_time=01:02:03",
          "label lbl_runtime_totals=跑图 00:00:05 | 买车 00:01:10 | 超抽 01:00:00"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.calls.front());
        // A new window for each case keeps one case's changes out of the next.
        RecordingWindow window;
        c.notify(window);
        EXPECT_EQ(window.take(), c.calls);
    }
}

TEST(WidgetWindow, CalibrationStatusWithItsColour) {
    RecordingWindow window;
    window.show_calibration_status(
        {"兜底模式", "#9A6700", "scale=1.000 | threshold=-0.04 | sharp=200 | anchor=none 0.00"});
    // The status label gets its text before its colour, and only a text colour is given.
    EXPECT_EQ(window.take(),
              (Calls{"label lbl_calibration_status=兜底模式",
                     "label colours lbl_calibration_status=#9A6700/",
                     "label lbl_calibration_detail=scale=1.000 | threshold=-0.04 | sharp=200 | "
                     "anchor=none 0.00"}));
}

TEST(WidgetWindow, ForcedSwitches) {
    const std::pair<SettingsSwitch, const char*> cases[] = {
        {SettingsSwitch::ai_assist, "sw_ai_assist"},
        {SettingsSwitch::smart_page, "sw_smart_page"},
        {SettingsSwitch::ai_only, "sw_ai_only"},
        {SettingsSwitch::ai_auto_capture, "sw_ai_auto_capture"},
        {SettingsSwitch::diagnostic_mode, "sw_diagnostic_mode"},
    };
    // Each switch is forced both ways, which ties every enum value to its own widget name.
    for (const auto& [which, name] : cases) {
        RecordingWindow window;
        window.force_switch(which, true);
        window.force_switch(which, false);
        EXPECT_EQ(window.take(), (Calls{"switch " + std::string(name) + "=on",
                                        "switch " + std::string(name) + "=off"}));
    }
}

// The button names the action a click would offer, so its text is the opposite of the panel's
// state: a collapsed panel shows "展开日志" (expand the log).
TEST(WidgetWindow, LogPanelAndItsHeader) {
    RecordingWindow window;
    window.show_log_panel(LogPanelState::collapsed);
    EXPECT_EQ(window.take(), (Calls{"frame bottom_frame=hidden", "label lbl_log_title=日志已收起",
                                    "button btn_toggle_log=展开日志"}));
    window.show_log_panel(LogPanelState::expanded);
    EXPECT_EQ(window.take(), (Calls{"frame bottom_frame=shown", "label lbl_log_title=运行日志",
                                    "button btn_toggle_log=收起日志"}));
}

}  // namespace
}  // namespace korvane
