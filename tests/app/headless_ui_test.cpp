// The headless window's console output for the run status notifications.

#include "app/headless_ui.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/clock.h"

namespace korvane {
namespace {

TEST(HeadlessUi, AStatusLineForEachCallThatChangesTheStateTaskProgressOrLoop) {
    VirtualClock clock;
    std::ostringstream out;
    {
        HeadlessUi ui(clock, out, false);
        ui.start();
        ui.call_and_wait([&] { ui.show_run_state(RunState::running); });
        ui.call_and_wait([&] { ui.show_task("初始化中..."); });
        ui.call_and_wait([&] { ui.show_loop_progress({1, 10}); });
        // Shown in the next line, not in a line of their own.
        ui.call_and_wait([&] { ui.show_run_clocks({65, 3725, 65, 0, 0}); });
        ui.call_and_wait([&] { ui.show_calibration_status({"已校准", "#238636", "scale=1.000"}); });
        ui.call_and_wait([&] {
            ui.show_task("循环跑图");
            ui.show_task_progress({3, 99});
        });
        ui.call_and_wait([&] { ui.show_task_progress({3, 99}); });  // unchanged
        ui.call_and_wait([&] { ui.show_run_state(RunState::idle); });
        ui.quit();
    }
    EXPECT_EQ(out.str(),
              "[状态] 运行中 | 当前任务 等待中 | 任务进度 0 / 0 | 大循环 0 / 0 | "
              "本任务耗时 00:00:00 | 总运行时间 00:00:00\n"
              "[状态] 运行中 | 当前任务 初始化中... | 任务进度 0 / 0 | 大循环 0 / 0 | "
              "本任务耗时 00:00:00 | 总运行时间 00:00:00\n"
              "[状态] 运行中 | 当前任务 初始化中... | 任务进度 0 / 0 | 大循环 1 / 10 | "
              "本任务耗时 00:00:00 | 总运行时间 00:00:00\n"
              "[状态] 运行中 | 当前任务 循环跑图 | 任务进度 3 / 99 | 大循环 1 / 10 | "
              "本任务耗时 00:01:05 | 总运行时间 01:02:05\n"
              "[状态] 待机 | 当前任务 等待中 | 任务进度 0 / 0 | 大循环 0 / 0 | "
              "本任务耗时 00:00:00 | 总运行时间 00:00:00\n");
}

// Without a window a run's notice is one printed line that says no desktop notice is shown
// (its text repeats the log's last lines).
TEST(HeadlessUi, ANoticeIsPrintedAndSaysNoDesktopNoticeIsShown) {
    VirtualClock clock;
    std::ostringstream out;
    {
        HeadlessUi ui(clock, out, false);
        ui.start();
        ui.call_and_wait([&] {
            ui.show_desktop_notice("Korvane: 运行结束", "达到设定的总循环次数。\n跑图 2 次");
        });
        ui.quit();
    }
    EXPECT_EQ(out.str(), "[Korvane: 运行结束] 无界面运行：没有桌面通知。\n");
}

}  // namespace
}  // namespace korvane
