// The after-run action's countdown: it runs its 60 seconds on the window's timers and then
// closes Korvane or asks the system to sleep or shut down (recorded, never made), a click
// cancels it, and a run stopped with F8 never starts it.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/after_run.h"
#include "app/run_control.h"
#include "app_fakes.h"
#include "platform/recording/recording_platform.h"
#include "run_rig.h"

namespace korvane {
namespace {

using app_test::RecordingLog;
using app_test::RecordingUi;

// Fixture with one countdown over three recording fakes. gtest builds a new one for each test and
// each parameter row, so banner texts, system calls and log lines begin empty every time.
class AfterRun : public ::testing::Test {
  protected:
    AfterRun() : countdown(ui, system, log) {}

    // Fires the window's timers `n` times, one second each.
    void seconds_pass(int n) {
        // The fake ignores the delay each timer was armed with. One fire_timers() call fires just
        // the timers armed before it, so a tick that arms its successor moves on by one per pass
        // and `n` passes make `n` ticks.
        for (int i = 0; i < n; ++i) {
            ui.fire_timers();
        }
    }

    // `countdown` is constructed from these three, so they stay declared above it: members are
    // built in declaration order and destroyed in reverse.
    RecordingUi ui;
    platform::recording::RecordingSystem system;
    RecordingLog log;
    AfterRunCountdown countdown;
};

// One row of the table: the action and everything it should leave behind. `banner` is compared
// with the first text shown and `last_line` with the final log line. An action shows up either in
// `calls` or in `close_requests`, not in both.
struct ActionCase {
    const char* name;
    AfterRunAction action;
    std::vector<std::string> calls;
    int close_requests;
    const char* banner;
    const char* last_line;
};

class AfterRunActions : public AfterRun, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(AfterRunActions, TheActionFollowsSixtySecondsAfterTheRun) {
    const ActionCase& c = GetParam();
    countdown.start(c.action);
    // start() has to show the banner itself, before a timer fires. The ASSERT ends the test here
    // if it did not, because front() and back() on an empty vector are undefined.
    ASSERT_FALSE(ui.countdown_texts.empty());
    EXPECT_EQ(ui.countdown_texts.front(), c.banner);
    // After 59 of 60 ticks one second is left and nothing may have been asked for yet. rfind with
    // position 0 can match only at the start, so this is a "begins with" test: "1 秒后..." passes
    // and "11 秒后..." does not.
    seconds_pass(59);
    EXPECT_TRUE(system.calls.empty());
    EXPECT_EQ(ui.close_requests, 0);
    EXPECT_EQ(ui.countdown_texts.back().rfind("1 秒后", 0), 0u) << ui.countdown_texts.back();
    // The sixtieth tick performs the action, clears the banner with an empty text and arms no
    // further timer.
    seconds_pass(1);
    EXPECT_EQ(system.calls, c.calls);
    EXPECT_EQ(ui.close_requests, c.close_requests);
    EXPECT_EQ(ui.countdown_texts.back(), "");
    EXPECT_EQ(log.lines().back(), c.last_line);
    EXPECT_EQ(ui.armed_timers(), 0);
}

INSTANTIATE_TEST_SUITE_P(AfterRun, AfterRunActions,
                         ::testing::Values(ActionCase{"Sleep",
                                                      AfterRunAction::sleep,
                                                      {"power sleep"},
                                                      0,
                                                      "60 秒后让电脑进入睡眠 — 点击此处取消",
                                                      "[AfterRun] 正在让电脑进入睡眠..."},
                                           ActionCase{"ShutDown",
                                                      AfterRunAction::shut_down,
                                                      {"power shut_down"},
                                                      0,
                                                      "60 秒后关闭电脑 — 点击此处取消",
                                                      "[AfterRun] 正在关闭电脑..."},
                                           ActionCase{"Close",
                                                      AfterRunAction::close_korvane,
                                                      {},
                                                      1,
                                                      "60 秒后关闭 Korvane — 点击此处取消",
                                                      "[AfterRun] 正在关闭 Korvane..."}),
                         [](const ::testing::TestParamInfo<ActionCase>& info) {
                             // gtest appends this to the test's name, so it must be unique within
                             // the table and hold only letters, digits and underscores.
                             return info.param.name;
                         });

TEST_F(AfterRun, AClickCancelsTheCountdown) {
    countdown.start(AfterRunAction::shut_down);
    seconds_pass(30);
    // Calling an empty std::function throws, so the handler's presence is asserted first.
    ASSERT_TRUE(ui.after_run_cancel);
    ui.after_run_cancel();  // the click on the banner
    // 30 + 60 ticks go well past the original end, so a timer that was still armed at the click
    // gets its chance to fire and must do nothing.
    seconds_pass(60);
    EXPECT_TRUE(system.calls.empty());
    EXPECT_FALSE(countdown.active());
    EXPECT_EQ(ui.countdown_texts.back(), "");
    EXPECT_EQ(log.lines().back(), "[AfterRun] 已取消: 关闭电脑。");
}

TEST_F(AfterRun, OnlyACompletedOrScheduledEndStartsIt) {
    // The lists are kept by hand: a new RunEnding value is checked only once it is added to one of
    // them.
    const RunEnding allowed[] = {RunEnding::kCycleComplete, RunEnding::kUnticked,
                                 RunEnding::kBuyLimit, RunEnding::kScheduled};
    const RunEnding refused[] = {RunEnding::kStopped,           RunEnding::kNoGame,
                                 RunEnding::kSplashOnly,        RunEnding::kInvalidBlueprint,
                                 RunEnding::kRecoveryExhausted, RunEnding::kRecoveryFailed,
                                 RunEnding::kVideoMemory,       RunEnding::kGameClosed};
    for (RunEnding e : allowed) {
        EXPECT_TRUE(ending_allows_after_run(e)) << run_ending_name(e);
    }
    for (RunEnding e : refused) {
        EXPECT_FALSE(ending_allows_after_run(e)) << run_ending_name(e);
    }
    EXPECT_EQ(after_run_action_from_text("shutdown"), AfterRunAction::shut_down);
    // The text is matched case-sensitively; a spelling it does not know yields no action.
    EXPECT_FALSE(after_run_action_from_text("Shutdown"));
}

// A real run through run control: one stopped with F8 starts no countdown, one that completes
// does.
TEST(AfterRunOfARun, F8StartsNoCountdownAndACompletedRunDoes) {
    for (const bool press_f8 : {true, false}) {
        // A new rig per pass keeps the counters, hooks and last ending of the stopped run out of
        // the completed one.
        app_test::RunRig rig;
        RecordingUi& ui = rig.ui;
        RecordingLog& log = rig.log;
        Settings& settings = rig.settings;
        RunControl& run = rig.run;
        platform::recording::RecordingHotkeys& hotkeys = rig.hotkeys;
        // Only the countdown is given this system, so its `calls` hold nothing from the run
        // itself.
        platform::recording::RecordingSystem system;
        settings.set_value("after_run_action", "sleep");
        AfterRunCountdown countdown(ui, system, log);
        RunHooks hooks;
        hooks.on_run_ended = [&](const RunEndInfo& info) {
            // The ending is copied out because the posted closure can run after the hook has
            // returned, when `info` may be gone.
            const RunEnding ending = info.ending;
            ui.ui_call([&countdown, &settings, ending] { countdown.run_ended(ending, settings); });
        };
        run.set_hooks(hooks);
        run.start_hotkey_listener();
        TaskFlows flows;
        flows.check_and_focus_game = [] { return true; };
        flows.logic_race = [&](int target) {
            for (int i = 0; i < target && run.is_running.running(); ++i) {
                run.guarded_clock().sleep(60.0);
                run.counters.count(TaskKind::race);
                // `i == 1` is the second pass, so two races are counted when F8 arrives. The
                // target must therefore be at least 2 for the stopped case to happen. The flow
                // then returns false, as the run is no longer running.
                if (press_f8 && i == 1) {
                    hotkeys.press(platform::kVkF8);
                }
            }
            return run.is_running.running();
        };
        run.set_flows(flows);
        run.start_pipeline("race");
        // Joining first means that whatever the worker posted is already queued when run_posted()
        // drains it. In the other order the queue could be drained before the run's end was
        // posted.
        run.join_worker();
        ui.run_posted();
        EXPECT_EQ(run.last_run_ending(), press_f8 ? RunEnding::kStopped : RunEnding::kUnticked);
        EXPECT_EQ(countdown.active(), !press_f8);
        EXPECT_EQ(ui.countdown_texts.empty(), press_f8);
        // Both passes get the full 60 ticks: the completed run needs them all to reach its action,
        // and the stopped one shows that nothing comes late.
        for (int i = 0; i < 60; ++i) {
            ui.fire_timers();
        }
        EXPECT_EQ(system.calls,
                  press_f8 ? std::vector<std::string>{} : std::vector<std::string>{"power sleep"});
        // The hook refers to `countdown`, which is destroyed before the rig, so the worker is
        // joined and the listener stopped while both still exist.
        run.stop_hotkey_listener();
    }
}

}  // namespace
}  // namespace korvane
