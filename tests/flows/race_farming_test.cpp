// The race task end to end against the simulated game, in virtual time: the counts against
// the world's ground truth, the last race's exit, the share code as typed, the
// invalid-blueprint exit, a blueprint search that never ends, timed-out drives, the
// video-memory error, the brand path, a recovery midway and stops during the search and the
// drive.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "flows/flow_race.h"
#include "race_rig.h"
#include "recognition/frame_check.h"

namespace korvane {
namespace {

using race_test::RaceRig;

sim::Scenario healthy() {
    sim::Scenario s;
    s.search_delay = {0.3, 0.0};
    // A half-size window and short drives keep the searches cheap; the flow is the same.
    s.client_size = {1280, 720};
    s.drive_time = 3.0;
    return s;
}

int count_of(const std::vector<std::string>& events, const std::string& e) {
    return static_cast<int>(std::count(events.begin(), events.end(), e));
}

TEST(RaceFarming, CountsExactlyTheRacesFinishedInTheWorld) {
    RaceRig rig(healthy());
    ASSERT_TRUE(rig.focus()) << rig.log.text();
    ASSERT_TRUE(logic_race(rig.bot, 3)) << rig.log.text();
    const sim::GroundTruth truth = rig.world.truth();
    EXPECT_EQ(rig.counters.done(TaskKind::race), 3);
    EXPECT_EQ(truth.races_finished, 3);
    EXPECT_EQ(truth.races_started, 3);
    EXPECT_TRUE(truth.keys_held.empty());
    EXPECT_FALSE(truth.left_button_down);
    EXPECT_FALSE(rig.counters.invalid_blueprint());
    EXPECT_TRUE(rig.log.has("前置完成，开始循环跑图！"));
    EXPECT_TRUE(rig.log.has("跑图 1/3: 找赛事起点..."));
    EXPECT_TRUE(rig.log.has("跑图 3/3: 找赛事起点..."));
    EXPECT_FALSE(rig.log.has("跑图 4/3: 找赛事起点..."));
    EXPECT_EQ(rig.progress, (std::vector<std::string>{"循环跑图 0/3", "循环跑图 1/3",
                                                      "循环跑图 2/3", "循环跑图 3/3"}));
    // Two restarts through the results screen, then the last race ends with enter and the
    // rating pop-up.
    const auto events = truth.events;
    EXPECT_EQ(count_of(events, "key down x"), 2);
    EXPECT_EQ(truth.ratings, 1);
}

TEST(RaceFarming, ACounterAlreadyAtTheTargetTouchesNothing) {
    RaceRig rig(healthy());
    ASSERT_TRUE(rig.frame());
    rig.counters.set_done(TaskKind::race, 5);
    const auto before = rig.world.truth().events.size();
    EXPECT_TRUE(logic_race(rig.bot, 5));
    EXPECT_EQ(rig.world.truth().events.size(), before);
    EXPECT_TRUE(rig.log.lines().empty() || !rig.log.has("准备验证/进入菜单..."));
}

TEST(RaceFarming, ATargetOfOneEndsWithEnterAndTheRatingNeverWithX) {
    RaceRig rig(healthy());
    ASSERT_TRUE(rig.frame());
    ASSERT_TRUE(logic_race(rig.bot, 1));
    const sim::GroundTruth truth = rig.world.truth();
    EXPECT_EQ(truth.races_finished, 1);
    EXPECT_EQ(count_of(truth.events, "key down x"), 0);
    EXPECT_EQ(truth.ratings, 1);
    EXPECT_TRUE(rig.log.has("已识别赛事评价弹窗，执行点赞确认。"));
    EXPECT_EQ(truth.screen, sim::ScreenId::FreeRoam);
}

TEST(RaceFarming, WithoutTheRatingPopUpTheLastRaceStillCounts) {
    sim::Scenario s = healthy();
    s.rating_popup = false;
    RaceRig rig(s);
    ASSERT_TRUE(rig.frame());
    ASSERT_TRUE(logic_race(rig.bot, 1));
    EXPECT_EQ(rig.world.truth().races_finished, 1);
    EXPECT_EQ(rig.world.truth().ratings, 0);
    EXPECT_TRUE(rig.log.has("未出现赛事评价弹窗，继续后续流程。"));
    EXPECT_EQ(rig.log.level_of("未出现赛事评价弹窗，继续后续流程。"), "DEBUG");
}

TEST(RaceFarming, AShareCodeWithDashesAndBlanksTypesTheDigitsOnly) {
    RaceRig rig(healthy(), " 123-456 789 ");
    ASSERT_TRUE(rig.frame());
    ASSERT_TRUE(logic_race(rig.bot, 1));
    EXPECT_EQ(rig.world.truth().share_code, "123456789");
    std::vector<std::string> digits;
    for (const auto& e : rig.events_with_prefix("key down ")) {
        const std::string key = e.substr(9);
        if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') {
            digits.push_back(key);
        }
    }
    EXPECT_EQ(digits, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9"}));
}

TEST(RaceFarming, AnInvalidCodeTakesTheInvalidBlueprintExit) {
    RaceRig rig(healthy(), "999-111");
    ASSERT_TRUE(rig.frame());
    EXPECT_FALSE(logic_race(rig.bot, 2));
    EXPECT_TRUE(rig.counters.invalid_blueprint());
    EXPECT_TRUE(rig.log.has("该蓝图已失效"));
    EXPECT_EQ(rig.log.level_of("该蓝图已失效"), "WARN");
    EXPECT_EQ(rig.world.truth().races_started, 0);
    EXPECT_EQ(rig.counters.done(TaskKind::race), 0);
    const std::vector<SnapshotRequest> snapshots = rig.trace.taken("invalid_blueprint");
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0].reason.value_or(""), "蓝图搜索后识别到 racenotfound，判定该蓝图已失效");
    EXPECT_EQ(snapshots[0].dedupe_key.value_or(""), "invalid_blueprint");
    EXPECT_EQ(snapshots[0].meta.dump(), R"({"share_code":"999111"})");
    // Three ESC presses back out after the notice.
    const auto events = rig.world.truth().events;
    const auto notice =
        std::find(events.begin(), events.end(), std::string("screen race_not_found"));
    ASSERT_NE(notice, events.end());
    EXPECT_EQ(static_cast<int>(std::count(notice, events.end(), std::string("key down esc"))), 3);
}

// The search's progress lines, every 2 s of its 20 s from "20.0s" down to "<last>s".
std::vector<std::string> search_progress_down_to(int last) {
    std::vector<std::string> lines;
    for (int remaining = 20; remaining >= last; remaining -= 2) {
        lines.push_back(fmt::format("蓝图搜索结果待确认，继续等待... 剩余 {}.0s", remaining));
    }
    return lines;
}

constexpr const char* kSearchProgress = "蓝图搜索结果待确认，继续等待... 剩余 ";

TEST(RaceFarming, ABlueprintSearchWithoutAResultGivesUpAfterTwentySeconds) {
    sim::Scenario s = healthy();
    s.search_delay = {1000.0, 0.0};  // the game never shows a search result
    RaceRig rig(s);
    ASSERT_TRUE(rig.frame());
    EXPECT_FALSE(logic_race(rig.bot, 2));

    EXPECT_EQ(rig.log.level_of("搜索蓝图中"), "DEBUG");
    EXPECT_EQ(rig.log.with_prefix(kSearchProgress), search_progress_down_to(2));
    EXPECT_EQ(rig.log.level_of("蓝图搜索结果待确认，继续等待... 剩余 20.0s"), "DEBUG");
    EXPECT_FALSE(rig.log.has("已识别到目标赛事信息"));
    // The time-out takes the invalid-blueprint exit: the run is to end without recovery.
    EXPECT_EQ(rig.log.after("蓝图搜索结果待确认，继续等待... 剩余 2.0s"),
              (std::vector<std::string>{"该蓝图已失效"}));
    EXPECT_EQ(rig.log.level_of("该蓝图已失效"), "WARN");
    EXPECT_TRUE(rig.counters.invalid_blueprint());
    const std::vector<SnapshotRequest> snapshots = rig.trace.taken("invalid_blueprint");
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0].reason.value_or(""), "蓝图搜索后识别到 racenotfound，判定该蓝图已失效");
    EXPECT_EQ(snapshots[0].meta.dump(), R"({"share_code":"123456789"})");

    // In the game: still searching when the flow gave up, then three ESC presses back out of
    // the search, the event browser and the creative hub.
    const sim::GroundTruth truth = rig.world.truth();
    const auto searching =
        std::find(truth.events.begin(), truth.events.end(), std::string("screen search_pending"));
    ASSERT_NE(searching, truth.events.end());
    std::vector<std::string> after_search;
    for (auto it = searching + 1; it != truth.events.end(); ++it) {
        if (it->rfind("key down ", 0) == 0 || it->rfind("screen ", 0) == 0) {
            after_search.push_back(*it);
        }
    }
    EXPECT_EQ(after_search, (std::vector<std::string>{"key down esc", "screen event_browser",
                                                      "key down esc", "screen creative_hub",
                                                      "key down esc", "screen pause_menu"}));
    EXPECT_EQ(truth.screen, sim::ScreenId::PauseMenu);
    EXPECT_EQ(truth.races_started, 0);
    EXPECT_EQ(rig.counters.done(TaskKind::race), 0);
    EXPECT_TRUE(truth.keys_held.empty());
}

TEST(RaceFarming, AStopDuringTheBlueprintSearchEndsItAtTheNextPass) {
    sim::Scenario s = healthy();
    s.search_delay = {1000.0, 0.0};
    RaceRig rig(s);
    ASSERT_TRUE(rig.frame());
    const std::string stop_at = "蓝图搜索结果待确认，继续等待... 剩余 14.0s";
    std::size_t events_at_stop = 0;
    rig.log.on_line = [&](const std::string& line) {
        if (line == stop_at) {
            rig.running.stop();  // F8 while the game is searching
            events_at_stop = rig.event_count();
        }
    };
    EXPECT_FALSE(logic_race(rig.bot, 2));

    EXPECT_EQ(rig.log.with_prefix(kSearchProgress), search_progress_down_to(14));
    // The loop ends and takes the invalid-blueprint exit, which presses nothing once stopped.
    EXPECT_EQ(rig.log.after(stop_at), (std::vector<std::string>{"该蓝图已失效"}));
    EXPECT_TRUE(rig.counters.invalid_blueprint());
    EXPECT_TRUE(rig.keys_pressed_since(events_at_stop).empty());
    const sim::GroundTruth truth = rig.world.truth();
    EXPECT_EQ(truth.screen, sim::ScreenId::SearchPending);
    EXPECT_TRUE(truth.keys_held.empty());
    EXPECT_FALSE(truth.left_button_down);
}

TEST(RaceFarming, ATimedOutDriveIsRestartedAndNotCounted) {
    sim::Scenario s = healthy();
    s.live_frames = true;  // the car stands, the game's picture still moves
    RaceRig rig(s);
    rig.settings.set_value("race_timeout", 30);  // raised to 60 s
    ASSERT_TRUE(rig.frame());
    rig.lossy.drop_throttle_presses = 1;  // the first drive never moves
    ASSERT_TRUE(logic_race(rig.bot, 2));
    const sim::GroundTruth truth = rig.world.truth();
    EXPECT_EQ(rig.log.count("跑图超时(已超过60秒)！触发强制重开赛事逻辑..."), 1);
    EXPECT_TRUE(rig.log.has("找到 restarta.png，点击重开赛事..."));
    EXPECT_EQ(truth.races_finished, 2);
    EXPECT_EQ(truth.races_started, 3);
    EXPECT_EQ(rig.counters.done(TaskKind::race), 2);
    EXPECT_EQ(rig.log.count("跑图 1/2: 找赛事起点..."), 2);
    EXPECT_TRUE(truth.keys_held.empty());
}

// A race whose results never show is bounded: the third time-out in a row fails the task
// into the recovery instead of driving on for ever.
TEST(RaceFarming, ADriveThatNeverFinishesFailsAfterThreeTimeOuts) {
    sim::Scenario s = healthy();
    s.drive_never_finishes = true;
    RaceRig rig(s);
    rig.settings.set_value("race_timeout", 60);
    ASSERT_TRUE(rig.frame());
    EXPECT_FALSE(logic_race(rig.bot, 2));
    const sim::GroundTruth truth = rig.world.truth();
    EXPECT_EQ(truth.races_finished, 0);
    EXPECT_EQ(truth.races_started, 3);
    EXPECT_EQ(rig.counters.done(TaskKind::race), 0);
    EXPECT_FALSE(rig.counters.invalid_blueprint());
    EXPECT_EQ(rig.log.count("跑图超时(已超过60秒)！触发强制重开赛事逻辑..."), 3);
    const std::string line = "连续 3 次跑图超时仍未完成赛事，本次跑图任务失败，交由断点恢复处理。";
    EXPECT_EQ(rig.log.count(line), 1);
    EXPECT_EQ(rig.log.level_of(line), "WARN");
    EXPECT_TRUE(truth.keys_held.empty());
    // The recovery then takes the game back to its menu.
    EXPECT_TRUE(rig.menu.attempt_recovery()) << rig.log.text();
}

// A grabber that freezes while the throttle is held: the picture that should move stays
// byte for byte the same, the drive ends with the frozen line and the task fails at once,
// without waiting out the race time-out.
TEST(RaceFarming, AFrozenGrabDuringADriveFailsTheTaskWithItsLine) {
    sim::Scenario s = healthy();
    s.live_frames = true;
    s.drive_never_finishes = true;
    const std::string seeking = "跑图 1/1: 找赛事起点...";
    double drive_near = 0.0;
    {
        // Where the drive begins, in the same session left alone.
        RaceRig probe(s);
        ASSERT_TRUE(probe.frame());
        probe.log.on_line = [&](const std::string& line) {
            if (line == seeking) {
                drive_near = probe.clock.now() - probe.clock_start;
                probe.running.stop();
            }
        };
        EXPECT_FALSE(logic_race(probe.bot, 1));
        ASSERT_GT(drive_near, 0.0);
    }
    s.frozen_grabs_at = drive_near + 20.0;  // some 15 s into the drive
    RaceRig rig(s);
    rig.settings.set_value("race_timeout", 300);
    ASSERT_TRUE(rig.frame());
    EXPECT_FALSE(logic_race(rig.bot, 1));
    const std::string line = frame_fault_line(FrameFault::frozen);
    EXPECT_EQ(rig.log.count(line), 1) << rig.log.text();
    EXPECT_EQ(rig.log.level_of(line), "WARN");
    EXPECT_FALSE(rig.log.has("跑图超时(已超过300秒)！触发强制重开赛事逻辑..."));
    EXPECT_LT(rig.clock.now() - rig.clock_start, drive_near + 60.0);
    const sim::GroundTruth truth = rig.world.truth();
    EXPECT_EQ(truth.races_finished, 0);
    EXPECT_TRUE(truth.keys_held.empty());
    EXPECT_FALSE(rig.counters.invalid_blueprint());
}

TEST(RaceFarming, TheVideoMemoryErrorDuringADriveReleasesTheKeys) {
    sim::Scenario s = healthy();
    s.vram_error_at_race = 2;
    RaceRig rig(s);
    ASSERT_TRUE(rig.frame());
    EXPECT_FALSE(logic_race(rig.bot, 5));
    const sim::GroundTruth truth = rig.world.truth();
    EXPECT_EQ(truth.screen, sim::ScreenId::VramError);
    EXPECT_TRUE(truth.keys_held.empty());
    EXPECT_EQ(rig.counters.done(TaskKind::race), 1);
    EXPECT_EQ(truth.races_finished, 1);
    const auto lines = rig.log.lines();
    const auto seen = std::find(
        lines.begin(), lines.end(),
        std::string("!!! 检测到 VRAMNE.png。已禁用强杀游戏进程，脚本将停止并交由人工处理。"));
    ASSERT_NE(seen, lines.end());
    ASSERT_NE(seen + 1, lines.end());
    EXPECT_EQ(*(seen + 1), "VRAM恢复失败。");
    // The pipeline's recovery then finds the error again and the run ends.
    EXPECT_FALSE(rig.menu.attempt_recovery());
}

TEST(RaceFarming, TheSkillCarMissingFromTheFirstScreenIsFoundThroughItsBrand) {
    sim::Scenario s = healthy();
    s.owned_cars = sim::default_garage();
    s.driving = 18;  // another maker's car: the list opens at that maker
    RaceRig rig(s);
    ASSERT_TRUE(rig.frame());
    ASSERT_TRUE(logic_race(rig.bot, 1));
    EXPECT_TRUE(rig.log.has("未找到带 liketag 的目标车辆，重新选品牌..."));
    EXPECT_EQ(rig.world.truth().races_finished, 1);
    const auto& truth = rig.world.truth();
    ASSERT_GE(truth.driving_model, 0);
}

TEST(RaceFarming, AFailureMidwayIsRecoveredAndTheCountResumes) {
    sim::Scenario s = healthy();
    RaceRig rig(s);
    ASSERT_TRUE(rig.frame());
    // The restart press after the second race is lost: the game goes on to the rating
    // pop-up, the next start is never found and the flow fails.
    int presses = 0;
    rig.lossy.on_throttle = [&] {
        if (++presses == 2) {
            rig.lossy.drop_scan = 0x2D;  // x
            rig.lossy.drop_count = 1;
        }
    };
    const int target = 4;
    int failures = 0;
    bool done = false;
    while (!done && failures < 3) {
        done = logic_race(rig.bot, target);
        if (!done) {
            ++failures;
            ASSERT_TRUE(rig.menu.attempt_recovery());
        }
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(failures, 1);
    EXPECT_TRUE(rig.log.has("找不到赛事起点，退出跑图。"));
    EXPECT_EQ(rig.counters.done(TaskKind::race), target);
    EXPECT_EQ(rig.world.truth().races_finished, target);
    EXPECT_TRUE(rig.world.truth().keys_held.empty());
}

TEST(RaceFarming, AStopDuringADriveEndsTheFlowAndReleasesTheThrottle) {
    RaceRig rig(healthy());
    ASSERT_TRUE(rig.frame());
    int presses = 0;
    rig.lossy.on_throttle = [&] {
        if (++presses == 2) {
            rig.running.stop();  // the stop button during the second drive
        }
    };
    EXPECT_FALSE(logic_race(rig.bot, 3));
    const sim::GroundTruth truth = rig.world.truth();
    EXPECT_TRUE(truth.keys_held.empty());
    EXPECT_EQ(truth.screen, sim::ScreenId::Driving);
    EXPECT_EQ(rig.counters.done(TaskKind::race), 1);
}

}  // namespace
}  // namespace korvane
