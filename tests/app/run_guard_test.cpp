// The stall watchdog and the stop schedule of a run, on the pipeline with stand-in task flows
// that wait on the run's clock in virtual time.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/exit_status.h"
#include "app/run_control.h"
#include "app/run_guard.h"
#include "run_rig.h"
#include "support/time_format.h"

namespace korvane {
namespace {

// Log lines are compared whole, so this must match the watchdog's message character for character.
// It holds the default limit of 15 minutes; StallTable builds the same sentence for other limits.
constexpr const char* kStallLine =
    "[Watchdog] 已有 15 分钟没有计数进展 (比赛、买车、技能格或回到主菜单)，当前任务按失败处理，"
    "转入恢复。";
constexpr const char* kScheduleLine = "[Schedule] 已到设定的定时停止时间，结束本次运行。";

class GuardedRun : public ::testing::Test, protected app_test::RunRig {
  protected:
    // A target of 1000 keeps a run from finishing by itself in the schedule cases: at one race a
    // minute it would take 1000 minutes, and the latest stop expected there is at 45.
    GuardedRun() {
        controls.update([](ControlValues& v) { v.entry_race = "1000"; });
        RunHooks hooks;
        hooks.on_recovery_started = [this](int) { ++recoveries; };
        hooks.on_run_ended = [this](const RunEndInfo& info) { ended = info; };
        run.set_hooks(hooks);
        TaskFlows flows;
        // The game is reported ready and each recovery succeeds, so what ends a run here is its
        // race flow, the watchdog, the schedule or a stop.
        flows.check_and_focus_game = [] { return true; };
        flows.attempt_recovery = [] { return true; };
        // The flow reads `race` at the time of the call, so a test can assign it after this
        // constructor. It must be set before run_to_end(), because calling an empty std::function
        // throws. The call is counted first, so `race` sees 1 on its first call.
        flows.logic_race = [this](int target) {
            ++race_calls;
            return race(target);
        };
        run.set_flows(flows);
        // Lines written during the setup above must not satisfy a later logged() check.
        log.clear();
    }

    // The start time is taken before the worker can move the virtual clock. Joining the worker and
    // then running the posted UI work lets a test read the ending, the counters and `ended`
    // without racing the run.
    RunEnding run_to_end() {
        started_at = clock.now();
        run.start_pipeline("race");
        run.join_worker();
        ui.run_posted();
        return run.last_run_ending();
    }

    double minutes_run() const { return (clock.now() - started_at) / 60.0; }

    bool logged(const std::string& line) const {
        for (const std::string& l : log.lines()) {
            if (l == line) {
                return true;
            }
        }
        return false;
    }

    std::function<bool(int)> race;
    std::atomic<int> race_calls{0};
    std::atomic<int> recoveries{0};
    std::optional<RunEndInfo> ended;
    double started_at = 0.0;
};

// The first race call makes no progress for 15 virtual minutes, is cut short and leads to one
// recovery. The second call counts three races and completes the task.
TEST_F(GuardedRun, AStalledTaskFailsIntoTheRecoveryAndTheRunGoesOn) {
    race = [this](int target) {
        if (race_calls == 1) {
            // Stuck: waits for ever without counting anything.
            while (run.is_running.running()) {
                run.guarded_clock().sleep(1.0);
            }
            return true;  // whatever it says, it was cut short
        }
        // The counter is still at 0 here, since the stuck call counted nothing, so this call has
        // all three races to do.
        return race_every(1.0, std::min(target, 3));
    };
    controls.update([](ControlValues& v) { v.entry_race = "3"; });
    EXPECT_EQ(run_to_end(), RunEnding::kUnticked);
    EXPECT_EQ(race_calls, 2);
    EXPECT_EQ(recoveries, 1);
    EXPECT_EQ(run.counters.done(TaskKind::race), 3);
    EXPECT_TRUE(logged(kStallLine));
    EXPECT_TRUE(logged("正在进行全局恢复 (第 1/10 次允许的重试)..."));
    // 15 minutes of stall plus three races of one second give 15.05 minutes. The tolerance is one
    // second, the step in which the stuck flow sleeps.
    EXPECT_NEAR(minutes_run(), 15.0 + 3.0 / 60.0, 1.0 / 60.0);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->recoveries, 1);
}

struct StallCase {
    const char* name;
    std::optional<double> stall_minutes;  // the setting (none: its default)
    double race_seconds;                  // time between two counted races
    int races;
    // Ten is the number of retries a run is allowed, so 10 here means that they are all used up.
    int expect_recoveries;
};

class StallTable : public GuardedRun, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StallTable, OnlyALongEnoughStallCounts) {
    const StallCase& c = GetParam();
    // Without a value the setting is left untouched, which tests the default and not an explicit
    // 15.
    if (c.stall_minutes) {
        settings.set_value("watchdog_stall_minutes", *c.stall_minutes);
    }
    // The flow stops at the case's own number of races and reports success, well short of the
    // target of 1000. `c` is captured by value, so the flow holds its own copy of the case.
    race = [this, c](int) { return race_every(c.race_seconds, c.races); };
    const RunEnding ending = run_to_end();
    EXPECT_EQ(recoveries, c.expect_recoveries);
    // {:g} drops trailing zeros: 15.0 is written as "15" and 1.0 as "1".
    const std::string line = fmt::format(
        "[Watchdog] 已有 {:g} 分钟没有计数进展 "
        "(比赛、买车、技能格或回到主菜单)，当前任务按失败处理，"
        "转入恢复。",
        c.stall_minutes.value_or(15.0));
    // Checks both directions: the line must appear when a stall is expected and must be absent
    // otherwise.
    EXPECT_EQ(logged(line), c.expect_recoveries > 0);
    if (c.expect_recoveries == 0) {
        EXPECT_EQ(ending, RunEnding::kUnticked);
        EXPECT_EQ(run.counters.done(TaskKind::race), c.races);
    } else {
        EXPECT_EQ(ending, RunEnding::kRecoveryExhausted);
    }
}

// Five races 14 minutes apart run for 70 minutes with no gap above 15. Gaps of 16 minutes, or of
// 90 seconds against a limit of one minute, are too long again after every recovery, so the run
// gives up after ten. A limit of 0 turns the watchdog off, and even gaps of three hours pass.
INSTANTIATE_TEST_SUITE_P(
    GuardedRun, StallTable,
    ::testing::Values(
        // Progress every 14 minutes keeps a 15-minute watchdog quiet for an hour and more.
        StallCase{"ProgressJustInTime", std::nullopt, 14 * 60.0, 5, 0},
        StallCase{"ProgressTooLate", std::nullopt, 16 * 60.0, 2, 10},
        StallCase{"SetToOneMinute", 1.0, 90.0, 2, 10},
        StallCase{"TurnedOff", 0.0, 3 * 3600.0, 2, 0}),
    [](const ::testing::TestParamInfo<StallCase>& info) { return info.param.name; });

// No race is counted for 60 minutes, four times the default limit, but a note every 10 minutes
// restarts the wait.
TEST_F(GuardedRun, AProgressNoteOfTheMenuOrASkillCellKeepsTheWatchdogQuiet) {
    race = [this](int) {
        for (int i = 0; i < 6; ++i) {
            run.guarded_clock().sleep(10 * 60.0);
            run.is_running.note_progress();
        }
        return run.is_running.running();
    };
    EXPECT_EQ(run_to_end(), RunEnding::kUnticked);
    EXPECT_EQ(recoveries, 0);
}

struct ScheduleCase {
    const char* name;
    std::optional<double> stop_after_minutes;
    std::optional<double> stop_at_offset_minutes;  // "HH:MM" of the run's start + this
    // Must be a whole number, since the expected race count is derived from it by a cast to int.
    double expect_minutes;
};

class ScheduleTable : public GuardedRun, public ::testing::WithParamInterface<ScheduleCase> {};

TEST_P(ScheduleTable, TheRunEndsAtItsTime) {
    const ScheduleCase& c = GetParam();
    if (c.stop_after_minutes) {
        settings.set_value("schedule_stop_after_minutes", *c.stop_after_minutes);
    }
    if (c.stop_at_offset_minutes) {
        // The text carries no seconds, so the exact comparison of minutes below depends on the
        // virtual clock starting on a full minute.
        settings.set_value(
            "schedule_stop_at",
            format_local_time(clock.now() + *c.stop_at_offset_minutes * 60.0, "%H:%M"));
    }
    race = [this](int target) { return race_every(60.0, target); };
    const RunEnding ending = run_to_end();
    EXPECT_EQ(ending, RunEnding::kScheduled);
    EXPECT_EQ(exit_status_for(ending), ExitStatus::kOk);
    EXPECT_DOUBLE_EQ(minutes_run(), c.expect_minutes);
    // The race that was under way at the stop is not counted.
    EXPECT_EQ(run.counters.done(TaskKind::race), static_cast<int>(c.expect_minutes) - 1);
    EXPECT_TRUE(logged(kScheduleLine));
    EXPECT_TRUE(logged("!!! 任务已停止，所有物理按键状态已强制重置"));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->ending, RunEnding::kScheduled);
    // The general stop line is logged as well, but the run must report the schedule as its reason.
    EXPECT_EQ(ended->final_line, kScheduleLine);
}

INSTANTIATE_TEST_SUITE_P(
    GuardedRun, ScheduleTable,
    ::testing::Values(ScheduleCase{"AfterThirtyMinutes", 30.0, std::nullopt, 30.0},
                      ScheduleCase{"AtATimeOfDay", std::nullopt, 45.0, 45.0},
                      ScheduleCase{"TheEarlierOfBoth", 90.0, 45.0, 45.0}),
    [](const ::testing::TestParamInfo<ScheduleCase>& info) { return info.param.name; });

// The user's stop comes after one minute, 29 before the scheduled one. race_every() then finds the
// run stopped and returns false without counting.
TEST_F(GuardedRun, AStopByTheUserIsNoScheduledEnd) {
    settings.set_value("schedule_stop_after_minutes", 30.0);
    race = [this](int target) {
        run.guarded_clock().sleep(60.0);
        run.stop_all();
        return race_every(60.0, target);
    };
    EXPECT_EQ(run_to_end(), RunEnding::kStopped);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->final_line, "!!! 任务已停止，所有物理按键状态已强制重置");
    EXPECT_FALSE(logged(kScheduleLine));
}

// The hour may have one digit, the minute needs two. Refused are values out of range, a missing
// colon or hour, a three-digit hour, added seconds and a leading space.
TEST(TimeOfDay, IsReadAsTwentyFourHourTime) {
    EXPECT_EQ(parse_time_of_day("06:30")->hour, 6);
    EXPECT_EQ(parse_time_of_day("6:30")->minute, 30);
    EXPECT_EQ(parse_time_of_day("23:59")->hour, 23);
    for (const char* bad :
         {"", "24:00", "12:60", "1230", "12:3", "ab:cd", ":30", "123:00", "12:30:00", " 12:30"}) {
        EXPECT_FALSE(parse_time_of_day(bad)) << bad;
    }
}

}  // namespace
}  // namespace korvane
