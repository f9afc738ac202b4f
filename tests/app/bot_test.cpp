/*
 * Runs a KorvaneBot on recording platform fakes and checks what it prints, saves and sends as
 * input. The bot tests share a fixture that bundles the fakes; they build a UI, then the bot on
 * it, wait for the background start-up before going on, and finish with shutdown(). HeadlessUi
 * runs posted calls itself and prints to `out`, while RecordingUi either runs them at once or
 * holds them until the test drains them. Where a test needs a run to get past the game lookup, it
 * replaces the game tasks with TaskFlows lambdas executed by the run's worker. The process
 * start-up tests need no bot and call their functions on a RecordingSystem alone.
 */
#include "app/korvane_bot.h"

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/headless_ui.h"
#include "app_fakes.h"
#include "input/dik_codes.h"
#include "platform/recording/recording_platform.h"
#include "testsupport/temp_dir.h"

namespace korvane {
namespace {

using testing::read_file;
using testing::TempDir;

class BotTest : public ::testing::Test {
  protected:
    BotTest() : bundle{clock, screen, input, windows, hotkeys, system, detector} {
        // Expected log lines contain local times such as [00:00:00], so the zone is fixed whatever
        // the machine uses. The final 1 overwrites an existing TZ, and tzset() makes the C library
        // take up the new value.
        setenv("TZ", "UTC", 1);
        tzset();
    }

    // Keys held at the end, replaying every keyboard record sent.
    std::vector<int> keys_held() const {
        // The last record for a code decides, so a key sent down twice and up once counts as
        // released. The map also makes the result ascend by code.
        std::map<int, bool> held;
        for (const auto& record : input.records()) {
            if (record.type != platform::InputRecord::kKeyboard) {
                continue;
            }
            // Flag bit 0 marks an extended key and is moved to bit 8, above the scan code. Scan
            // 0x48 thus becomes 0x48 when plain and 0x148 when extended, and two keys sharing a
            // scan code are not taken for one.
            const int code = record.ki.wScan | ((record.ki.dwFlags & 1u) << 8);
            // Flag 0x2 marks a release; without it the record is a press.
            held[code] = (record.ki.dwFlags & 0x2u) == 0;
        }
        std::vector<int> result;
        for (const auto& [code, down] : held) {
            if (down) {
                result.push_back(code);
            }
        }
        return result;
    }

    TempDir app_dir;
    TempDir internal_dir;  // an empty resource folder
    VirtualClock clock;
    platform::recording::RecordingScreen screen;
    platform::recording::RecordingInput input;
    platform::recording::RecordingWindows windows;
    platform::recording::RecordingHotkeys hotkeys;
    platform::recording::RecordingSystem system;
    platform::recording::NoDetector detector;
    // Made from the fakes above, so it is declared after them: they exist when it is initialised
    // and outlive it.
    platform::Platform bundle;
    std::ostringstream out;
};

TEST_F(BotTest, HeadlessStartUpPrintsTheStartUpLinesAndWritesTheSettings) {
    std::ostringstream console;
    {
        HeadlessUi ui(clock, out, false);
        ui.start();
        {
            // The bot sits in an inner block so that it is destroyed before the UI it refers to.
            // `out` and `console` are read after both are gone, when nothing can still be writing
            // to them.
            KorvaneBot bot(bundle, ui, app_dir.path(), internal_dir.path(), console);
            // The start-up logs from its own thread; without this wait the output could be read
            // half written.
            bot.wait_background_init();
            EXPECT_TRUE(bot.background_init_done());
            EXPECT_TRUE(hotkeys.started());
            bot.shutdown();
            ui.quit();
        }
    }
    const std::string printed = out.str();
    // The lines are joined into one block and searched for as a whole, so they must appear in
    // order with nothing between them. All carry the same stamp, as the test does not advance the
    // virtual clock.
    std::string expected;
    for (const std::string& line : start_up_log_lines()) {
        expected += "[00:00:00] " + line + "\n";
    }
    EXPECT_NE(printed.find(expected), std::string::npos) << printed;
    EXPECT_EQ(start_up_log_lines().at(1),
              "默认刷图车辆：【斯巴鲁Impreza 22B-STi "
              "Version】【调校S2-834】【保持默认涂装】【收藏车辆】");
    // Compared in full, so a second line on the console fails the test as well.
    EXPECT_EQ(console.str(), "[auto_extract_images] missing internal directory: " +
                                 (internal_dir.path() / "images").string() + "\n");

    const std::string config_text = read_file(app_dir / "config.json");
    // ordered_json keeps the keys in file order, which lets begin() below name the first one
    // written; plain json would sort them. Parsing throws on an empty file, so back() further down
    // has a character to read.
    const auto config = nlohmann::ordered_json::parse(config_text);
    ASSERT_TRUE(config.is_object());
    // This counts the settings written, so adding or removing one changes the number.
    EXPECT_EQ(config.size(), 24u);
    EXPECT_EQ(config.begin().key(), "race_count");
    EXPECT_NE(config_text.back(), '\n');
    EXPECT_TRUE(std::filesystem::is_directory(app_dir / "config"));
    EXPECT_TRUE(system.boxes.empty());
}

TEST(ProcessStartUp, TheOpenMpSwitchAlwaysAndTheWindowsStepsOnlyOnWindows) {
    // Not Windows-like unless the flag is set. `calls` accumulates, so each case has its own
    // system, and comparing the whole vector checks the order of the steps too.
    platform::recording::RecordingSystem linux_like;
    prepare_process(linux_like);
    EXPECT_EQ(linux_like.calls, (std::vector<std::string>{"env KMP_DUPLICATE_LIB_OK=TRUE"}));

    platform::recording::RecordingSystem windows_like;
    windows_like.windows_like = true;
    prepare_process(windows_like);
    EXPECT_EQ(windows_like.calls,
              (std::vector<std::string>{
                  "env KMP_DUPLICATE_LIB_OK=TRUE", "load_library vcruntime140.dll",
                  "load_library msvcp140.dll", "load_library vcruntime140_1.dll", "dpi"}));
}

TEST(ProcessStartUp, RuntimeLibraryCheckOnWindowsOnly) {
    platform::recording::RecordingSystem system;
    // The library is reported missing from the start, so the empty result shows that the platform
    // decides before the libraries matter. Switching `windows_like` on below is the only change
    // that brings the warning.
    system.missing_libraries = {"vcruntime140_1.dll"};
    EXPECT_TRUE(check_windows_dependencies(system).empty());
    EXPECT_TRUE(system.boxes.empty());

    system.windows_like = true;
    EXPECT_EQ(check_windows_dependencies(system), (std::vector<std::string>{"vcruntime140_1.dll"}));
    // Asserted before boxes[0] is read, which would be undefined on an empty vector.
    ASSERT_EQ(system.boxes.size(), 1u);
    EXPECT_EQ(system.boxes[0].title, "缺少运行库拦截提示");
    EXPECT_EQ(system.boxes[0].flags, 0x30u);
    // The name must stand in a paragraph of its own, with a blank line on either side. With a
    // single library missing, this also shows that the others are not listed.
    EXPECT_NE(system.boxes[0].text.find("\n\nvcruntime140_1.dll\n\n"), std::string::npos);

    platform::recording::RecordingSystem complete;
    complete.windows_like = true;
    EXPECT_TRUE(check_windows_dependencies(complete).empty());
    EXPECT_TRUE(complete.boxes.empty());
}

// The recording desktop is black, as a game in HDR or exclusive full screen reads through
// GDI: the bot's captures log the hint once, and again in the next run.
TEST_F(BotTest, ABlackDesktopLogsTheCaptureHintOncePerRun) {
    std::ostringstream console;
    HeadlessUi ui(clock, out, false);
    ui.start();
    {
        KorvaneBot bot(bundle, ui, app_dir.path(), internal_dir.path(), console);
        bot.wait_background_init();
        EXPECT_TRUE(bot.regions.capture_region().ok());
        EXPECT_TRUE(bot.regions.capture_region(platform::Rect{0, 0, 100, 100}).ok());
        // A run (it ends at once: the blank desktop has no game) rearms the hint.
        ui.call_and_wait([&bot] { bot.start_pipeline("buy"); });
        // The run has to be over before the next capture, so that this capture is certain to come
        // after the rearming.
        bot.run.join_worker();
        EXPECT_TRUE(bot.regions.capture_region().ok());
        bot.shutdown();
        ui.quit();
    }
    const std::string printed = out.str();
    const std::string line = "[WARN] " + std::string(kBlackCaptureHint);
    // The test captures three times but expects two hints: the first capture logs one, the second
    // stays silent, and the run makes room for one more. A hint per capture would give at least 3,
    // and one that was never rearmed would give 1.
    std::size_t count = 0;
    for (std::size_t at = printed.find(line); at != std::string::npos;
         at = printed.find(line, at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 2u) << printed;
}

TEST(ProcessStartUp, AStaticBuildLoadsNoRuntimeLibraryAndWarnsOfNone) {
    platform::recording::RecordingSystem system;
    system.windows_like = true;
    system.static_build = true;
    // Every library is set as missing, so the silence below can come only from `static_build`. The
    // recorded steps lose their load_library entries but keep "dpi".
    system.missing_libraries = {"vcruntime140.dll", "msvcp140.dll", "vcruntime140_1.dll"};
    EXPECT_TRUE(check_windows_dependencies(system).empty());
    EXPECT_TRUE(system.boxes.empty());
    prepare_process(system);
    EXPECT_EQ(system.calls, (std::vector<std::string>{"env KMP_DUPLICATE_LIB_OK=TRUE", "dpi"}));
}

// Runs of a faked race flow that holds the throttle keys, taps keys and clicks, stopped at a
// random moment from the UI thread or from the hotkey listener's thread.
TEST_F(BotTest, StopsAtRandomMomentsLeaveNothingHeld) {
    std::ostringstream console;
    HeadlessUi ui(clock, out, false);
    ui.start();
    {
        KorvaneBot bot(bundle, ui, app_dir.path(), internal_dir.path(), console);
        bot.wait_background_init();
        // Atomic because the worker adds to it while the stopper thread polls it.
        std::atomic<int> actions{0};
        // Touched only inside logic_race, and each run is joined before the next starts, so a
        // plain int is enough. It is not reset between seeds, so the alternation of failure and
        // success carries on across runs.
        int calls = 0;
        TaskFlows flows;
        flows.check_and_focus_game = [] { return true; };
        // Recovery succeeds as long as the run has not been stopped, which lets the failed race be
        // tried again.
        flows.attempt_recovery = [&bot] { return bot.run.is_running.running(); };
        flows.logic_race = [&](int) {
            bot.update_running_ui("循环跑图", bot.run.counters.done(TaskKind::race), 99);
            // The flag is read only here, so a stop can fall at any point of the pass, also while
            // "w" and "up" are down. That is the situation the test is after.
            while (bot.run.is_running.running()) {
                bot.input.hw_key_down("w");
                bot.input.hw_key_down("up");
                ++actions;
                clock.sleep(0.5);
                bot.input.hw_press("x");
                bot.input.game_click(platform::Point{100, 100});
                ++actions;
                bot.input.hw_key_up("w");
                bot.input.hw_key_up("up");
                bot.run.counters.count(TaskKind::race);
                bot.update_running_ui("循环跑图", bot.run.counters.done(TaskKind::race), 99);
                ++actions;
                // The first call to get here makes `calls` 1 and returns false; the next makes it
                // 2 and returns true. The keys are already up at this point, so an ordinary return
                // leaves nothing held.
                if (bot.run.counters.done(TaskKind::race) % 3 == 0) {
                    // Every third race a failure; the retry after the recovery succeeds.
                    return (++calls % 2) == 0;
                }
            }
            return false;
        };
        flows.logic_buy_car = [](int) { return true; };
        flows.logic_super_wheelspin = [](int) { return true; };
        bot.set_flows(flows);

        for (int seed = 1; seed <= 50; ++seed) {
            SCOPED_TRACE(seed);
            std::mt19937 rng(seed);
            // A pass adds 3 to `actions`, so the threshold also selects the place in the pass.
            // With 4, the stop comes about when the second pass has just pressed "w" and "up";
            // with 0 it can come before the first key.
            const int stop_after = std::uniform_int_distribution<int>(0, 40)(rng);
            // Reset while no worker is running; after the start it could wipe out increments
            // already made.
            actions = 0;
            ui.call_and_wait([&bot] { bot.start_pipeline("race"); });
            std::thread stopper([&] {
                // A run may end by itself before reaching the threshold; without the second
                // condition the loop would then spin forever.
                while (actions.load() < stop_after && bot.run.worker_active()) {
                    std::this_thread::yield();
                }
                if (seed % 2 == 0) {
                    hotkeys.press(platform::kVkF8);  // the listener's thread
                } else {
                    ui.call_and_wait([&bot] { bot.stop_all(); });  // a stop button
                }
            });
            // The stopper is joined first, so the stop has been issued before the wait for the
            // worker.
            stopper.join();
            bot.run.join_worker();
            EXPECT_FALSE(bot.run.is_running.running());
            // This replays the input of all seeds so far, not just the latest run.
            EXPECT_TRUE(keys_held().empty());
            // A release without a press is allowed, so the counts need not be equal.
            EXPECT_GE(input.left_ups(), input.left_downs());
            // The display returns to idle once the UI thread has run what was posted.
            ui.call_and_wait([] {});
            std::string status;
            // The line is read on the UI thread, where the posted updates run, so the read cannot
            // overlap one.
            ui.call_and_wait([&] { status = ui.status_line(); });
            EXPECT_EQ(status,
                      "[状态] 待机 | 当前任务 等待中 | 任务进度 0 / 0 | 大循环 0 / 0 | "
                      "本任务耗时 00:00:00 | 总运行时间 00:00:00");
        }
        bot.shutdown();
        ui.quit();
    }
    EXPECT_NE(out.str().find("!!! 任务已停止，所有物理按键状态已强制重置"), std::string::npos);
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// `korvane --start race` with the window: the race start notice is asked as from the start
// button, unless the settings say it was accepted once and for all.
TEST_F(BotTest, AStartFromTheCommandLineAsksTheRaceNoticeUnlessTheSettingAcceptsIt) {
    for (const bool accepted : {false, true}) {
        app_test::RecordingUi ui;
        // Posted calls now run inside ui_call, so this test has no queue to drain.
        ui.immediate = true;
        // The answer is Cancel in both passes. A run that gets going in the accepted pass
        // therefore cannot owe its start to the box.
        ui.message_box_answer = platform::kIdCancel;
        std::ostringstream console;
        KorvaneBot bot(bundle, ui, app_dir.path(), internal_dir.path(), console);
        bot.wait_background_init();
        // Both passes share `app_dir`, so the value is set each time and does not depend on what
        // the earlier bot saved.
        bot.settings.set_value("race_notice_accepted", accepted);
        bot.start_from_command_line("race");
        bot.run.join_worker();
        EXPECT_EQ(ui.boxes.size(), accepted ? 0u : 1u) << accepted;
        // Cancelled: nothing started; accepted: the run went to its game lookup (none here).
        EXPECT_EQ(bot.run.last_run_ending(), accepted ? RunEnding::kNoGame : RunEnding::kNone);
        bot.shutdown();
    }
}

// F8 during the after-run countdown cancels it as a click on its banner does: the sleep that
// would have followed is never asked of the system (whose calls are recorded, never made).
TEST_F(BotTest, F8DuringTheAfterRunCountdownCancelsIt) {
    app_test::RecordingUi ui;
    std::ostringstream console;
    KorvaneBot bot(bundle, ui, app_dir.path(), internal_dir.path(), console);
    bot.wait_background_init();
    // Clears what the start-up posted, so that later drains deal with the run and the countdown.
    ui.run_posted();
    TaskFlows flows;
    flows.check_and_focus_game = [] { return true; };
    flows.logic_race = [&bot](int target) {
        while (bot.run.counters.done(TaskKind::race) < target) {
            bot.run.guarded_clock().sleep(60.0);
            bot.run.counters.count(TaskKind::race);
        }
        return true;
    };
    bot.set_flows(flows);
    bot.settings.set_value("race_notice_accepted", true);
    bot.controls.update([](ControlValues& v) {
        v.entry_race = "2";
        v.var_chk1 = false;  // the run completes after the race task
        v.var_after_run_action = "sleep";
    });
    bot.start_from_command_line("race");
    // The worker is joined before the drain, so everything it posted is in the queue by then.
    bot.run.join_worker();
    ui.run_posted();
    // Both conditions are asserted because the ticks and the key press below mean nothing without
    // a countdown under way.
    ASSERT_EQ(bot.run.last_run_ending(), RunEnding::kUnticked);
    ASSERT_TRUE(bot.after_run.active());
    for (int i = 0; i < 20; ++i) {
        ui.fire_timers();
    }
    // 60 - 20 ticks leaves 40.
    EXPECT_EQ(bot.after_run.remaining_seconds(), 40);
    hotkeys.press(platform::kVkF8);  // the listener's thread
    // What the listener's thread posted takes effect only here, so the checks come after the
    // drain.
    ui.run_posted();
    EXPECT_FALSE(bot.after_run.active());
    EXPECT_EQ(ui.countdown_texts.back(), "");
    // More than the 40 ticks that were left, so a countdown that survived F8 would reach its
    // action.
    for (int i = 0; i < 60; ++i) {
        ui.fire_timers();
    }
    // gtest evaluates the streamed message only on failure, which here means `calls` is not empty,
    // so front() is valid.
    EXPECT_TRUE(system.calls.empty()) << system.calls.front();
    // F8 with no countdown under way changes nothing.
    hotkeys.press(platform::kVkF8);
    ui.run_posted();
    bot.shutdown();
    // Calls posted by shutdown() run while the bot still exists; it is declared after `ui` and so
    // is destroyed first.
    ui.run_posted();
    std::vector<std::string> after_run_lines;
    for (const std::string& line : bot.log_channel.log_box().lines()) {
        if (const auto at = line.find("[AfterRun]"); at != std::string::npos) {
            // Cuts off the stamp and the trailing newline. In "[00:00:00] [AfterRun] x\n" the tag
            // is at 11 and the last other character at 22, so 22 + 1 - 11 = 12 characters remain:
            // "[AfterRun] x".
            after_run_lines.push_back(line.substr(at, line.find_last_not_of('\n') + 1 - at));
        }
    }
    // Exactly two lines: the start and one cancellation. The second F8 must not have logged
    // another.
    EXPECT_EQ(after_run_lines,
              (std::vector<std::string>{
                  "[AfterRun] 运行已完成，60 秒后让电脑进入睡眠；点击窗口上方的提示可取消。",
                  "[AfterRun] 已取消: 让电脑进入睡眠。"}));
}

}  // namespace
}  // namespace korvane
