/*
 * Checks how a run's elapsed time is split among its tasks and how the clocks, task name and
 * progress reach the display. RunStats works on a virtual clock, a recording UI and a cancel token
 * that the tests control, so times can be compared exactly. Switching or finalizing a task moves
 * its running stretch into that task's total, while the timer shows the stretch and the totals and
 * arms itself again. Task labels are posted and appear once run_posted() has run, so tests call it
 * before they read them.
 */
#include "app/run_stats.h"

#include <atomic>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "app_fakes.h"

namespace korvane {
namespace {

using app_test::RecordingUi;
using app_test::TaskShown;
using app_test::UiNotice;

// Seconds are cut off and not rounded, so 3599.999 is still 00:59:59. Hours do not wrap at a day:
// 360000 seconds are 100 hours. Negative values, NaN and minus infinity all show as zero.
TEST(FormatElapsed, Table) {
    struct Case {
        double seconds;
        const char* text;
    };
    const Case cases[] = {
        {-5, "00:00:00"},           {0, "00:00:00"},
        {59.9, "00:00:59"},         {60, "00:01:00"},
        {3599.999, "00:59:59"},     {3661, "01:01:01"},
        {86399, "23:59:59"},        {360000, "100:00:00"},
        {std::nan(""), "00:00:00"}, {-std::numeric_limits<double>::infinity(), "00:00:00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_elapsed(c.seconds), c.text) << c.seconds;
    }
}

class RunStatsTest : public ::testing::Test {
  protected:
    // `stats` is built on the three members declared before it. Keep that order, since members are
    // constructed in order of declaration and destroyed in reverse.
    RunStatsTest() : stats(clock, ui, running) {}

    // Fires the armed timer once and returns the three time labels.
    void tick() {
        // Exactly one timer must be armed: none would mean a broken chain, two a chain left over.
        ASSERT_EQ(ui.fire_timers(), 1);
        ui.run_posted();
    }

    VirtualClock clock;
    RecordingUi ui;
    CancelToken running{true};
    RunStats stats;
};

TEST_F(RunStatsTest, ResetStartsTheInitialTaskWithZeroTotals) {
    stats.reset_run_stats();
    const RunClockState s = stats.snapshot();
    EXPECT_EQ(s.start_time, clock.now());
    EXPECT_EQ(s.active_task_name, "初始化");
    EXPECT_EQ(s.active_task_started_at, clock.now());
    ASSERT_EQ(s.task_time_totals.size(), 3u);
    EXPECT_EQ(s.task_time_totals.at("循环跑图"), 0.0);
    EXPECT_EQ(s.task_time_totals.at("批量买车"), 0.0);
    EXPECT_EQ(s.task_time_totals.at("超级抽奖"), 0.0);
}

// Five seconds pass before the task and ten times ten within it, so the clocks read 100 for the
// current stretch, 105 for the run and 100 for this task. A clock restarted by each update would
// show 0 for the stretch.
TEST_F(RunStatsTest, RepeatingTheSameTaskKeepsOneClock) {
    stats.reset_run_stats();
    clock.advance(5);
    stats.update_running_ui("循环跑图", 0, 99);
    for (int i = 1; i <= 10; ++i) {
        clock.advance(10);
        stats.update_running_ui("循环跑图", i, 99);
    }
    stats.update_timer();
    ui.run_posted();
    EXPECT_EQ(ui.last<RunClocks>(), (RunClocks{100, 105, 100, 0, 0}));
    EXPECT_EQ(ui.last<TaskShown>(), TaskShown{"循环跑图"});
    EXPECT_EQ(ui.last<TaskProgress>(), (TaskProgress{10, 99}));
}

TEST_F(RunStatsTest, SwitchingTasksMovesTheStretchIntoTheTotal) {
    stats.reset_run_stats();
    stats.update_running_ui("循环跑图");
    clock.advance(90);
    stats.update_running_ui("批量买车", 0, 30);
    EXPECT_EQ(stats.snapshot().task_time_totals.at("循环跑图"), 90.0);
    stats.update_timer();
    // The new task's stretch starts at 0, while the 90 seconds now sit in the first task's total.
    EXPECT_EQ(ui.last<RunClocks>(), (RunClocks{0, 90, 90, 0, 0}));
    clock.advance(3.5);
    tick();
    // The shown total of the active task includes its open stretch: 3.5 seconds appear before any
    // switch has stored them.
    EXPECT_EQ(ui.last<RunClocks>(), (RunClocks{3.5, 93.5, 90, 3.5, 0}));
}

// The 20 seconds under a name outside the three are dropped, neither added as a fourth total nor
// given to another task. Finalizing stores the last open second without a switch.
TEST_F(RunStatsTest, NamesOutsideTheThreeTasksHaveNoTotal) {
    stats.reset_run_stats();
    stats.update_running_ui("初始化中...");
    clock.advance(20);
    stats.update_running_ui("超级抽奖");
    clock.advance(1);
    stats.finalize_active_task_time();
    const RunClockState s = stats.snapshot();
    EXPECT_EQ(s.task_time_totals.size(), 3u);
    EXPECT_EQ(s.task_time_totals.at("超级抽奖"), 1.0);
    EXPECT_EQ(s.task_time_totals.at("循环跑图"), 0.0);
}

TEST_F(RunStatsTest, ProgressWithMaximumZeroChangesOnlyTheTaskName) {
    stats.update_running_ui("批量买车", 3, 0);
    ui.run_posted();
    EXPECT_EQ(ui.notices(), (std::vector<UiNotice>{TaskShown{"批量买车"}}));
    stats.update_running_ui("", 4, 30);
    // Notices accumulate, so the second list still begins with the task name from the first call.
    ui.run_posted();
    EXPECT_EQ(ui.notices(), (std::vector<UiNotice>{TaskShown{"批量买车"}, TaskProgress{4, 30}}));
}

// The label is posted while the run is active but carried out after the stop, so the token has to
// be checked at that later moment.
TEST_F(RunStatsTest, LabelsPostedByAStoppedRunDoNotOverwriteTheIdleDisplay) {
    stats.update_running_ui("循环跑图", 1, 2);
    running.stop();
    ui.run_posted();
    EXPECT_TRUE(ui.notices().empty());
}

TEST_F(RunStatsTest, TimerRearmsEverySecondAndStopsWithTheRun) {
    stats.reset_run_stats();
    stats.update_timer();
    EXPECT_EQ(ui.armed_timers(), 1);
    clock.advance(1);
    tick();
    EXPECT_EQ(ui.last_timer_delay, 1000);
    EXPECT_EQ(ui.last<RunClocks>(), (RunClocks{1, 1, 0, 0, 0}));
    running.stop();
    // The timer armed before the stop still fires, but it must not arm another.
    ui.fire_timers();
    EXPECT_EQ(ui.armed_timers(), 0);
}

TEST_F(RunStatsTest, ANewTimerChainEndsTheOldOne) {
    stats.reset_run_stats();
    stats.update_timer();
    stats.update_timer();  // a stop and a quick start: two chains armed
    EXPECT_EQ(ui.armed_timers(), 2);
    // Both timers fire, and the newer chain alone arms again. Otherwise each quick restart would
    // add one more chain updating the clocks.
    ui.fire_timers();
    EXPECT_EQ(ui.armed_timers(), 1);
}

// The display itself (badge, buttons, values back to their first texts) is the window's:
// see widget_window_test.cpp.
TEST_F(RunStatsTest, RunningAndIdleStates) {
    stats.update_running_state(RunState::running);
    EXPECT_EQ(ui.notices(), (std::vector<UiNotice>{RunState::running}));
    stats.update_running_state(RunState::idle);
    EXPECT_EQ(ui.notices(), (std::vector<UiNotice>{RunState::running, RunState::idle}));
}

}  // namespace
}  // namespace korvane
