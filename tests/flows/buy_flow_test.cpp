// The buy task end to end against the simulated game, in virtual time: the purchases against
// the world's ground truth, the purchase limit (used up, cutting the task short), a target
// of zero, a refused purchase, a pop-up during the purchases, stops at every key of a
// purchase, and a collection that does not sell the consumable car.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "flows/flow_buy.h"
#include "race_rig.h"
#include "sim/catalogue.h"

namespace korvane {
namespace {

using race_test::RaceRig;

constexpr std::uint16_t kSpaceScan = 0x39;

sim::Scenario healthy() {
    sim::Scenario s;
    // A half-size window keeps the searches cheap; the flow is the same.
    s.client_size = {1280, 720};
    return s;
}

// Cars bought before the task in the same run, counted the way the flow counts them.
void bought_earlier(RaceRig& rig, int cars) {
    for (int i = 0; i < cars; ++i) {
        rig.counters.count_purchase();
    }
}

int new_copies_of_consumable(const sim::GroundTruth& truth) {
    int n = 0;
    for (const auto& car : truth.cars) {
        n += car.model == sim::consumable_model() && car.is_new;
    }
    return n;
}

struct LimitCase {
    const char* name;
    int target;
    std::optional<int> limit;
    int bought_before;  // cars of the run bought by earlier buy tasks
    int expect_bought;  // by this task, in the world
    bool expect_flag;
    std::vector<std::string> expect_lines;  // the flow's first lines, in order
};

void PrintTo(const LimitCase& c, std::ostream* os) {
    *os << c.name;
}

class BuyFlowLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(BuyFlowLimit, BuysExactlyWhatTheTargetAndTheLimitAllow) {
    const LimitCase& c = GetParam();
    RaceRig rig(healthy());
    rig.counters.reset_for_run(c.limit);
    bought_earlier(rig, c.bought_before);
    ASSERT_TRUE(rig.frame());
    const long credits_before = rig.world.truth().credits;
    const int copies_before = new_copies_of_consumable(rig.world.truth());
    const std::size_t events_before = rig.event_count();

    ASSERT_TRUE(logic_buy_car(rig.bot, c.target)) << rig.log.text();

    const sim::GroundTruth truth = rig.world.truth();
    EXPECT_EQ(truth.cars_bought, c.expect_bought);
    EXPECT_EQ(truth.purchases_refused, 0);
    EXPECT_EQ(truth.credits, credits_before - c.expect_bought * sim::kConsumablePrice);
    EXPECT_EQ(new_copies_of_consumable(truth), copies_before + c.expect_bought);
    EXPECT_EQ(rig.counters.done(TaskKind::buy), c.expect_bought);
    EXPECT_EQ(rig.counters.total_bought(), c.bought_before + c.expect_bought);
    EXPECT_EQ(rig.counters.ends_after_cj(), c.expect_flag);
    EXPECT_TRUE(truth.keys_held.empty());
    EXPECT_FALSE(truth.left_button_down);
    const auto lines = rig.log.lines();
    ASSERT_GE(lines.size(), c.expect_lines.size()) << rig.log.text();
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + c.expect_lines.size()),
              c.expect_lines);
    if (c.expect_bought == 0) {
        EXPECT_EQ(rig.event_count(), events_before) << "the game was touched";
        EXPECT_FALSE(rig.log.has("准备验证/进入菜单..."));
    } else {
        // Five ESC presses leave the collection for the main menu.
        EXPECT_EQ(truth.screen, sim::ScreenId::PauseMenu);
    }
}

INSTANTIATE_TEST_SUITE_P(
    BuyFlow, BuyFlowLimit,
    ::testing::Values(
        LimitCase{"NoLimit", 3, std::nullopt, 0, 3, false, {"准备验证/进入菜单..."}},
        LimitCase{"TargetZero", 0, std::nullopt, 0, 0, false, {}},
        LimitCase{"LimitAboveTarget", 2, 5, 1, 2, false, {"准备验证/进入菜单..."}},
        LimitCase{
            "LimitCutsTheTarget",
            30,
            10,
            8,
            2,
            true,
            {"[BuyLimit] Only 2 buys left. Finish buy then go to CJ.", "准备验证/进入菜单..."}},
        LimitCase{
            "LimitHitMidTask",
            5,
            3,
            0,
            3,
            true,
            {"[BuyLimit] Only 3 buys left. Finish buy then go to CJ.", "准备验证/进入菜单..."}},
        LimitCase{
            "LimitUsedUp", 3, 2, 2, 0, true, {"[BuyLimit] CR exhausted. Skip buy and go to CJ."}},
        // A CR amount below one car's price gives a limit of 0.
        LimitCase{"CrBelowOneCar",
                  3,
                  0,
                  0,
                  0,
                  true,
                  {"[BuyLimit] CR exhausted. Skip buy and go to CJ."}}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

TEST(BuyFlow, ReportsEachPurchaseAsItIsMade) {
    RaceRig rig(healthy());
    ASSERT_TRUE(rig.frame());
    ASSERT_TRUE(logic_buy_car(rig.bot, 2));
    EXPECT_EQ(rig.progress,
              (std::vector<std::string>{"批量买车 0/2", "批量买车 1/2", "批量买车 2/2"}));
    // The pointer was last parked off the list, beside the client area's top-left corner.
    const sim::GroundTruth truth = rig.world.truth();
    EXPECT_EQ(truth.pointer.x, kParkX);
    EXPECT_EQ(truth.pointer.y, kParkY);
}

TEST(BuyFlow, ACounterAlreadyAtTheTargetResumesWithoutTouchingTheGame) {
    RaceRig rig(healthy());
    ASSERT_TRUE(rig.frame());
    rig.counters.set_done(TaskKind::buy, 2);
    const std::size_t before = rig.event_count();
    EXPECT_TRUE(logic_buy_car(rig.bot, 2));
    EXPECT_EQ(rig.event_count(), before);
    EXPECT_EQ(rig.world.truth().cars_bought, 0);
}

// A refusal is the game's answer: the task ends at once with what it bought, asks for the
// wheelspin and the run's end as the purchase limit does, and leaves the collection.
TEST(BuyFlow, ARefusalAfterOneCarEndsTheTaskWithThatCar) {
    sim::Scenario s = healthy();
    s.credits = sim::kConsumablePrice + 500;  // one car, not two
    RaceRig rig(s);
    ASSERT_TRUE(rig.frame());
    EXPECT_TRUE(logic_buy_car(rig.bot, 3)) << rig.log.text();
    const sim::GroundTruth truth = rig.world.truth();
    EXPECT_EQ(truth.cars_bought, 1);
    EXPECT_EQ(truth.purchases_refused, 1);
    EXPECT_EQ(truth.credits, 500);
    EXPECT_EQ(rig.counters.done(TaskKind::buy), 1);
    EXPECT_EQ(rig.counters.total_bought(), 1);
    EXPECT_TRUE(rig.counters.ends_after_cj());
    const std::string line =
        "[BuyLimit] 游戏拒绝购车（CR 不足），本轮已买 1 辆，结束买车并前往超抽。";
    EXPECT_EQ(rig.log.count(line), 1);
    EXPECT_EQ(rig.log.level_of(line), "WARN");
    // One refused purchase, no second try.
    const std::vector<std::string> keys = rig.keys_pressed_since(0);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "space"), 2);
    EXPECT_EQ(truth.screen, sim::ScreenId::PauseMenu);
    EXPECT_TRUE(truth.keys_held.empty());
}

// The buy task as the pipeline runs it: a failure goes to the recovery and the task is
// called again with the same target, up to the recovery budget.
bool buy_with_recoveries(RaceRig& rig, int target, int* failures = nullptr) {
    int failed = 0;
    bool done = false;
    while (!done && failed <= 10) {
        done = logic_buy_car(rig.bot, target);
        if (!done) {
            ++failed;
            if (!rig.menu.attempt_recovery()) {
                break;
            }
        }
    }
    if (failures) {
        *failures = failed;
    }
    return done;
}

struct LateNoticeCase {
    const char* name;
    double delay;  // seconds the done notice comes late; negative: never shown
    std::optional<int> limit;
};

void PrintTo(const LateNoticeCase& c, std::ostream* os) {
    *os << c.name;
}

class BuyFlowLateNotice : public ::testing::TestWithParam<LateNoticeCase> {};

// A done notice that comes late, or not at all, never makes the task buy past its target or
// the CR limit: the car counts once the confirming key has reached the game.
TEST_P(BuyFlowLateNotice, NeverBuysPastTheTargetOrTheLimit) {
    const LateNoticeCase& c = GetParam();
    constexpr int kTarget = 3;
    sim::Scenario s = healthy();
    if (c.delay < 0) {
        s.missing_screens = {"purchase_done"};
    } else {
        s.slow_screens["purchase_done"] = {c.delay, 0.0};
    }
    RaceRig rig(s);
    rig.counters.reset_for_run(c.limit);
    ASSERT_TRUE(rig.frame());
    int failures = 0;
    EXPECT_TRUE(buy_with_recoveries(rig, kTarget, &failures)) << rig.log.text();
    const int allowed = std::min(kTarget, c.limit.value_or(kTarget));
    const sim::GroundTruth truth = rig.world.truth();
    EXPECT_EQ(truth.cars_bought, allowed);
    EXPECT_EQ(rig.counters.total_bought(), truth.cars_bought);
    EXPECT_EQ(rig.counters.done(TaskKind::buy), truth.cars_bought);
    EXPECT_EQ(truth.purchases_refused, 0);
    EXPECT_EQ(failures, 0) << rig.log.text();
    EXPECT_TRUE(truth.keys_held.empty());
    EXPECT_EQ(rig.log.count("未看到购车完成提示，确认键已送达游戏，本次按已购计数。"),
              c.delay < 0 ? allowed : 0);
}

INSTANTIATE_TEST_SUITE_P(BuyFlow, BuyFlowLateNotice,
                         ::testing::Values(LateNoticeCase{"OnTime", 0.0, std::nullopt},
                                           LateNoticeCase{"OneSecond", 1.0, std::nullopt},
                                           LateNoticeCase{"TwoSeconds", 2.0, 2},
                                           LateNoticeCase{"FourSeconds", 4.0, std::nullopt},
                                           LateNoticeCase{"SixSeconds", 6.0, 2},
                                           LateNoticeCase{"EightSeconds", 8.0, std::nullopt},
                                           LateNoticeCase{"TenSeconds", 10.0, 2},
                                           LateNoticeCase{"TenSecondsNoLimit", 10.0, std::nullopt},
                                           LateNoticeCase{"Missing", -1.0, std::nullopt},
                                           LateNoticeCase{"MissingUnderALimit", -1.0, 2}),
                         [](const ::testing::TestParamInfo<LateNoticeCase>& info) {
                             return info.param.name;
                         });

// A slow PC: each dialog of the purchase comes seconds late, and is waited for.
TEST(BuyFlow, LateDialogsAreWaitedForAndEveryCarIsBought) {
    for (const char* screen : {"purchase_options", "purchase_confirm"}) {
        SCOPED_TRACE(screen);
        sim::Scenario s = healthy();
        s.slow_screens[screen] = {2.0, 0.0};
        RaceRig rig(s);
        ASSERT_TRUE(rig.frame());
        EXPECT_TRUE(logic_buy_car(rig.bot, 3)) << rig.log.text();
        const sim::GroundTruth truth = rig.world.truth();
        EXPECT_EQ(truth.cars_bought, 3);
        EXPECT_EQ(rig.counters.total_bought(), 3);
        EXPECT_TRUE(truth.keys_held.empty());
    }
}

// A task resumed after a failure under the limit buys what the limit allows: the cars this
// loop has bought stay counted against the target and the limit alike.
TEST(BuyFlow, AResumeUnderALimitBuysWhatTheLimitAllows) {
    RaceRig rig(healthy());
    rig.counters.reset_for_run(4);
    // Two cars of this loop, bought before the failure.
    rig.counters.set_done(TaskKind::buy, 2);
    bought_earlier(rig, 2);
    ASSERT_TRUE(rig.frame());
    EXPECT_TRUE(logic_buy_car(rig.bot, 5)) << rig.log.text();
    EXPECT_EQ(rig.world.truth().cars_bought, 2);
    EXPECT_EQ(rig.counters.done(TaskKind::buy), 4);
    EXPECT_EQ(rig.counters.total_bought(), 4);
    EXPECT_TRUE(rig.counters.ends_after_cj());
    EXPECT_EQ(rig.log.count("[BuyLimit] Only 2 buys left. Finish buy then go to CJ."), 1);
}

TEST(BuyFlow, ACollectionWithoutTheConsumableCarFailsBeforeAnyPurchase) {
    sim::Scenario s = healthy();
    s.consumable_in_collection = false;
    RaceRig rig(s);
    ASSERT_TRUE(rig.frame());
    EXPECT_FALSE(logic_buy_car(rig.bot, 2));
    EXPECT_EQ(rig.log.count("未找到消耗品车辆"), 1);
    const sim::GroundTruth truth = rig.world.truth();
    EXPECT_EQ(truth.cars_bought, 0);
    EXPECT_EQ(truth.purchases_refused, 0);
    EXPECT_EQ(rig.counters.done(TaskKind::buy), 0);
    const std::vector<std::string> keys = rig.keys_pressed_since(0);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "space"), 0);
}

// The world-relative moment of the first counted purchase, in a run left alone.
double first_purchase_moment() {
    RaceRig rig(healthy());
    const double start = rig.clock.now();
    double at = -1.0;
    rig.bot.update_running_ui = [&](const std::string&, std::int64_t current, std::int64_t) {
        if (current == 1 && at < 0) {
            at = rig.clock.now() - start;
        }
    };
    EXPECT_TRUE(rig.frame());
    EXPECT_TRUE(logic_buy_car(rig.bot, 1));
    return at;
}

TEST(BuyFlow, APopUpDuringThePurchasesIsRecoveredAndNothingIsBoughtTwice) {
    const double first = first_purchase_moment();
    ASSERT_GT(first, 0.0);
    sim::Scenario s = healthy();
    s.popups_at = {first + 1.0};  // during the second purchase's keys
    RaceRig rig(s);
    ASSERT_TRUE(rig.frame());
    const int target = 3;
    int failures = 0;
    bool done = false;
    while (!done && failures < 3) {
        done = logic_buy_car(rig.bot, target);
        if (!done) {
            ++failures;
            ASSERT_TRUE(rig.menu.attempt_recovery()) << rig.log.text();
        }
    }
    ASSERT_TRUE(done) << rig.log.text();
    EXPECT_EQ(failures, 1);
    const sim::GroundTruth truth = rig.world.truth();
    EXPECT_EQ(truth.cars_bought, target);
    EXPECT_EQ(rig.counters.done(TaskKind::buy), target);
    EXPECT_EQ(rig.counters.total_bought(), target);
    EXPECT_EQ(truth.purchases_refused, 0);
    EXPECT_FALSE(truth.popup);
    EXPECT_TRUE(truth.keys_held.empty());
}

// A stop arrives right after the n-th key of the second purchase has reached the game.
class BuyFlowStop : public ::testing::TestWithParam<int> {};

TEST_P(BuyFlowStop, AStopMidPurchaseLeavesNothingHeldAndCountsWhatTheGameSold) {
    const int stop_after_key = GetParam();
    RaceRig rig(healthy());
    ASSERT_TRUE(rig.frame());
    int spaces = 0;
    int keys_of_second = 0;
    rig.lossy.on_key_down = [&](std::uint16_t scan) {
        if (scan == kSpaceScan) {
            ++spaces;
        }
        if (spaces == 2 && ++keys_of_second == stop_after_key) {
            rig.running.stop();
        }
    };
    EXPECT_FALSE(logic_buy_car(rig.bot, 3));
    const sim::GroundTruth truth = rig.world.truth();
    EXPECT_TRUE(truth.keys_held.empty());
    EXPECT_FALSE(truth.left_button_down);
    // The confirming key is the fourth: from there on the game has sold the second car.
    const int sold = stop_after_key >= 4 ? 2 : 1;
    EXPECT_EQ(truth.cars_bought, sold);
    EXPECT_EQ(rig.counters.done(TaskKind::buy), sold);
    EXPECT_EQ(rig.counters.total_bought(), sold);
    EXPECT_EQ(truth.purchases_refused, 0);
    // Nothing more reached the game after the stop.
    EXPECT_EQ(keys_of_second, stop_after_key);
}

INSTANTIATE_TEST_SUITE_P(BuyFlow, BuyFlowStop, ::testing::Values(1, 2, 3, 4, 5));

}  // namespace
}  // namespace korvane
