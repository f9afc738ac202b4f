// Whole headless runs against the simulated game that end by a failure: each ends the way
// (and with the exit status) of its kind, and a game that closes mid-task gets every key
// released within seconds of the close and the recovery's lines, not minutes of held keys; a
// grabber that freezes or goes black mid-task fails the task at once, and the recovery,
// which cannot see the game either, ends the run.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/exit_status.h"
#include "app/headless_ui.h"
#include "app/korvane_bot.h"
#include "recognition/frame_check.h"
#include "recognition/regions.h"
#include "sim/sim_platform.h"
#include "sim/world.h"
#include "support/clock.h"
#include "testsupport/source_tree.h"
#include "testsupport/temp_dir.h"

namespace korvane {
namespace {

// Passes every input on to the game's desktop and keeps, by game time, what was pressed and
// released: the keys (and the left button) the bot holds at any moment.
class InputTimeline : public platform::Input {
  public:
    InputTimeline(platform::Input& inner, Clock& clock) : inner_(inner), clock_(clock) {}

    void send_input(const platform::InputRecord& record) override {
        if (record.type == platform::InputRecord::kKeyboard) {
            const int key = record.ki.wScan | ((record.ki.dwFlags & 1u) << 16);
            add(key, (record.ki.dwFlags & 2u) == 0);
        }
        inner_.send_input(record);
    }
    int system_metric(int index) override { return inner_.system_metric(index); }
    void left_button_down() override {
        add(kLeftButton, true);
        inner_.left_button_down();
    }
    void left_button_up() override {
        add(kLeftButton, false);
        inner_.left_button_up();
    }

    // What is held at game time `t`.
    std::vector<int> held_at(double t) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::map<int, bool> down;
        for (const Event& e : events_) {
            if (e.time > t) {
                break;
            }
            down[e.key] = e.down;
        }
        std::vector<int> held;
        for (const auto& [key, is_down] : down) {
            if (is_down) {
                held.push_back(key);
            }
        }
        return held;
    }
    // Presses (not releases) sent after game time `t`.
    int presses_after(double t) const {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const Event& e : events_) {
            n += e.time > t && e.down;
        }
        return n;
    }

  private:
    static constexpr int kLeftButton = -1;
    struct Event {
        double time;
        int key;
        bool down;
    };
    void add(int key, bool down) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({clock_.now(), key, down});
    }

    platform::Input& inner_;
    Clock& clock_;
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

struct EndedRun {
    RunEnding ending{};
    sim::GroundTruth truth;
    std::string printed;
    double start = 0.0;  // game time of the session's start
    double end = 0.0;    // game time when the run's worker had ended
    std::shared_ptr<InputTimeline> timeline;
};

// The run on a running game's frames (no two grabs the same), whatever else the scenario
// says.
EndedRun run_until_it_ends(sim::Scenario scenario, const std::string& start_step,
                           const std::function<void(ControlValues&)>& set_controls) {
    scenario.live_frames = true;
    EndedRun result;
    testing::TempDir app_dir;
    VirtualClock clock;
    result.start = clock.now();
    sim::World world(scenario, clock);
    sim::SimPlatform sim_platform(world, clock);
    platform::Platform sim_bundle = sim_platform.bundle();
    result.timeline = std::make_shared<InputTimeline>(sim_bundle.input, clock);
    platform::Platform bundle{sim_bundle.clock,   sim_bundle.screen,  *result.timeline,
                              sim_bundle.windows, sim_bundle.hotkeys, sim_bundle.system,
                              sim_bundle.detector};
    std::ostringstream out;
    std::ostringstream console;
    HeadlessUi ui(clock, out, false);
    ui.start();
    {
        KorvaneBot bot(bundle, ui, app_dir / "app", testing::source_resources(), console);
        bot.wait_background_init();
        bot.controls.update(set_controls);
        ui.call_and_wait([&] { bot.start_pipeline(start_step); });
        bot.run.join_worker();
        result.end = clock.now();
        result.truth = world.truth();
        result.ending = bot.run.last_run_ending();
        ui.call_and_wait([&] { result.printed = out.str(); });
        bot.shutdown();
    }
    ui.quit();
    return result;
}

// The lines, in this order, somewhere in the printed text.
::testing::AssertionResult prints_in_order(const std::string& printed,
                                           const std::vector<std::string>& lines) {
    std::size_t at = 0;
    for (const std::string& line : lines) {
        const std::size_t found = printed.find(line, at);
        if (found == std::string::npos) {
            return ::testing::AssertionFailure()
                   << "missing (in order): " << line << "\n"
                   << printed.substr(printed.size() > 4000 ? printed.size() - 4000 : 0);
        }
        at = found + line.size();
    }
    return ::testing::AssertionSuccess();
}

const std::vector<std::string> kGameGoneLines = {
    "任务执行异常中断，准备执行断点恢复流程...",
    "未发现 forzahorizon6.exe 进程！(请确保游戏已运行)",
    "未开启自动重启，任务结束。",
    "致命错误：连退回菜单/重启也失败了，彻底停止。",
    "!!! 任务已停止，所有物理按键状态已强制重置",
};

// A run of the task it starts with: 3 races, 10 purchases or 3 super wheelspins, then the end.
void one_task_run(ControlValues& v) {
    v.entry_race = "3";
    v.entry_car = "10";
    v.entry_cj = "3";
    v.entry_share = "123456789";
    v.var_chk1 = v.var_chk2 = v.var_chk3 = false;
}

struct ClosingCase {
    const char* name;
    const char* start_step;
    double close_at;  // seconds into the session
    bool keys_held;   // the task holds keys at the close (the race's throttle)
};

std::ostream& operator<<(std::ostream& os, const ClosingCase& c) {
    return os << c.name;
}

class GameClosesMidTask : public ::testing::TestWithParam<ClosingCase> {};

TEST_P(GameClosesMidTask, KeysAreReleasedAtOnceAndTheRecoveryEndsTheRun) {
    const ClosingCase& c = GetParam();
    sim::Scenario scenario;
    scenario.close_at = c.close_at;
    scenario.drive_time = 250.0;  // a long drive: the close lands in it
    scenario.skill_points = 60;
    const EndedRun run = run_until_it_ends(scenario, c.start_step, one_task_run);
    const InputTimeline* timeline = run.timeline.get();
    const double closed = run.start + c.close_at;

    EXPECT_EQ(run.ending, RunEnding::kGameClosed);
    EXPECT_EQ(exit_status_for(run.ending), ExitStatus::kGameClosed);
    EXPECT_FALSE(run.truth.game_running);
    EXPECT_TRUE(run.truth.keys_held.empty());
    EXPECT_EQ(timeline->held_at(closed).empty(), !c.keys_held);
    // Within a few seconds of game time every key is up and nothing more is pressed.
    EXPECT_TRUE(timeline->held_at(closed + 3.0).empty());
    EXPECT_EQ(timeline->presses_after(closed + 3.0), 0);
    // And the run has ended: no waiting out the race time-out or a screen search.
    EXPECT_LT(run.end - closed, 30.0);
    EXPECT_TRUE(prints_in_order(run.printed, kGameGoneLines));
}

INSTANTIATE_TEST_SUITE_P(
    EachTask, GameClosesMidTask,
    ::testing::Values(ClosingCase{"WhileDriving", "race", 150.0, true},
                      ClosingCase{"WhileBuying", "buy", 8.0, false},
                      ClosingCase{"DuringTheSuperWheelspin", "cj", 40.0, false}),
    [](const ::testing::TestParamInfo<ClosingCase>& info) { return info.param.name; });

// The game closing while the blueprint search waits for its answer is the game closing,
// not an invalid blueprint: the run ends with the game-gone lines and exit status 9.
TEST(GameClosesDuringTheBlueprintSearch, TheRunEndsAsTheGameClosing) {
    sim::Scenario scenario;
    scenario.search_delay = {1e6, 0.0};  // the search never answers
    const auto controls = [](ControlValues& v) {
        v.entry_race = "1";
        v.entry_share = "123456789";
        v.var_chk1 = false;
    };
    // Left alone, the search gives up after its 20 s with the invalid-blueprint exit, which
    // ends the run a second later: the close lands in the middle of the search.
    const EndedRun probe = run_until_it_ends(scenario, "race", controls);
    ASSERT_EQ(probe.ending, RunEnding::kInvalidBlueprint);
    scenario.close_at = probe.end - probe.start - 12.0;

    const EndedRun run = run_until_it_ends(scenario, "race", controls);
    EXPECT_EQ(run.ending, RunEnding::kGameClosed) << run_ending_name(run.ending);
    EXPECT_EQ(exit_status_for(run.ending), ExitStatus::kGameClosed);
    EXPECT_FALSE(run.truth.game_running);
    EXPECT_EQ(run.truth.races_started, 0);
    EXPECT_EQ(run.printed.find("该蓝图已失效"), std::string::npos) << run.printed;
    EXPECT_TRUE(run.truth.keys_held.empty());
    EXPECT_TRUE(prints_in_order(run.printed, kGameGoneLines));
}

// The number of times `line` stands in the printed text.
int count_in(const std::string& printed, const std::string& line) {
    int n = 0;
    for (std::size_t at = printed.find(line); at != std::string::npos;
         at = printed.find(line, at + line.size())) {
        ++n;
    }
    return n;
}

enum class Grabs { frozen, black };

struct BrokenCaptureCase {
    const char* name;
    const char* start_step;
    // Seconds into the session: far enough into the run for the picture to have shown that it
    // moves by itself (a grab frozen before that cannot be told from a still picture).
    double broken_at;
    Grabs grabs;
};

std::ostream& operator<<(std::ostream& os, const BrokenCaptureCase& c) {
    return os << c.name;
}

class BrokenCapture : public ::testing::TestWithParam<BrokenCaptureCase> {};

TEST_P(BrokenCapture, FailsTheTaskAtOnceAndTheRecoveryEndsTheRun) {
    const BrokenCaptureCase& c = GetParam();
    sim::Scenario scenario;
    scenario.client_size = {1280, 720};  // cheaper searches; the flows are the same
    scenario.drive_time = 250.0;         // a long drive: the fault lands in it
    scenario.skill_points = 60;
    (c.grabs == Grabs::frozen ? scenario.frozen_grabs_at : scenario.black_grabs_at) = c.broken_at;
    const EndedRun run = run_until_it_ends(scenario, c.start_step, one_task_run);
    const std::string line = c.grabs == Grabs::frozen ? frame_fault_line(FrameFault::frozen)
                                                      : std::string(kBlackCaptureHint);
    const double broken = run.start + c.broken_at;

    EXPECT_EQ(run.ending, RunEnding::kRecoveryFailed) << run_ending_name(run.ending);
    EXPECT_EQ(exit_status_for(run.ending), ExitStatus::kRecoveryFailed);
    EXPECT_TRUE(run.truth.game_running);
    EXPECT_TRUE(run.truth.keys_held.empty());
    EXPECT_TRUE(run.timeline->held_at(broken + 10.0).empty());
    // The step fails at once instead of each wait timing out, and so does the recovery.
    EXPECT_LT(run.end - broken, 20.0);
    EXPECT_EQ(count_in(run.printed, "[WARN] " + line), 1) << run.printed;
    EXPECT_EQ(count_in(run.printed, "任务执行异常中断，准备执行断点恢复流程..."), 1);
    EXPECT_TRUE(prints_in_order(run.printed, {line, "任务执行异常中断，准备执行断点恢复流程...",
                                              "截图全黑或画面冻结，无法看到游戏，停止退回主菜单。",
                                              "致命错误：连退回菜单/重启也失败了，彻底停止。",
                                              "!!! 任务已停止，所有物理按键状态已强制重置"}));
}

INSTANTIATE_TEST_SUITE_P(
    EachTask, BrokenCapture,
    ::testing::Values(BrokenCaptureCase{"FrozenWhileDriving", "race", 150.0, Grabs::frozen},
                      BrokenCaptureCase{"FrozenWhileBuying", "buy", 20.0, Grabs::frozen},
                      BrokenCaptureCase{"FrozenDuringTheSuperWheelspin", "cj", 25.0, Grabs::frozen},
                      BrokenCaptureCase{"BlackWhileDriving", "race", 150.0, Grabs::black},
                      BrokenCaptureCase{"BlackWhileBuying", "buy", 20.0, Grabs::black},
                      BrokenCaptureCase{"BlackDuringTheSuperWheelspin", "cj", 25.0, Grabs::black}),
    [](const ::testing::TestParamInfo<BrokenCaptureCase>& info) { return info.param.name; });

struct EndingCase {
    const char* name;
    std::function<void(sim::Scenario&)> scenario;
    const char* share_code;
    RunEnding ending;
    ExitStatus status;
    const char* last_line;  // the line that says why, before the stop sequence
};

std::ostream& operator<<(std::ostream& os, const EndingCase& c) {
    return os << c.name;
}

class RunEndsBy : public ::testing::TestWithParam<EndingCase> {};

TEST_P(RunEndsBy, ItsOwnEndingAndExitStatus) {
    const EndingCase& c = GetParam();
    sim::Scenario scenario;
    scenario.drive_time = 5.0;
    c.scenario(scenario);
    const EndedRun run = run_until_it_ends(scenario, "race", [&c](ControlValues& v) {
        v.entry_race = "1";
        v.entry_share = c.share_code;
        v.var_chk1 = false;
    });
    EXPECT_EQ(run.ending, c.ending) << run_ending_name(run.ending);
    EXPECT_EQ(exit_status_for(run.ending), c.status);
    EXPECT_TRUE(run.truth.keys_held.empty());
    EXPECT_TRUE(
        prints_in_order(run.printed, {c.last_line, "!!! 任务已停止，所有物理按键状态已强制重置"}));
}

INSTANTIATE_TEST_SUITE_P(
    SimulatedGame, RunEndsBy,
    ::testing::Values(EndingCase{"Completion", [](sim::Scenario&) {}, "123456789",
                                 RunEnding::kUnticked, ExitStatus::kOk, "前置完成，开始循环跑图！"},
                      EndingCase{"NoGame", [](sim::Scenario& s) { s.process_ids.clear(); },
                                 "123456789", RunEnding::kNoGame, ExitStatus::kNoGame,
                                 "未发现 forzahorizon6.exe 进程！(请确保游戏已运行)"},
                      EndingCase{"OnlyTheSplash", [](sim::Scenario& s) { s.splash_seconds = 1e6; },
                                 "123456789", RunEnding::kSplashOnly, ExitStatus::kSplashOnly,
                                 "拦截到过小窗口 (800x450)，判定为启动闪屏，等待主窗口加载..."},
                      EndingCase{"InvalidBlueprint", [](sim::Scenario&) {}, "555",
                                 RunEnding::kInvalidBlueprint, ExitStatus::kInvalidBlueprint,
                                 "该蓝图已失效"},
                      EndingCase{"VideoMemory", [](sim::Scenario& s) { s.vram_error_at_race = 1; },
                                 "123456789", RunEnding::kVideoMemory, ExitStatus::kVideoMemory,
                                 "致命错误：连退回菜单/重启也失败了，彻底停止。"}),
    [](const ::testing::TestParamInfo<EndingCase>& info) { return info.param.name; });

}  // namespace
}  // namespace korvane
