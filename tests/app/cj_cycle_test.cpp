// The three tasks chained by the pipeline against the simulated game, in virtual time,
// headless: races, purchases and super wheelspins over global loops, the skill car taken
// again before every race, and the purchase limit from the CR amount over the whole run with
// the run's end after the next super wheelspin.

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/headless_ui.h"
#include "app/korvane_bot.h"
#include "flows/flow_cj.h"
#include "headless/headless_run.h"
#include "sim/catalogue.h"
#include "sim/sim_platform.h"
#include "sim/world.h"
#include "testsupport/source_tree.h"
#include "testsupport/temp_dir.h"

namespace korvane {
namespace {

sim::Scenario short_races() {
    sim::Scenario s;
    s.search_delay = {0.3, 0.0};
    s.client_size = {1280, 720};
    s.drive_time = 3.0;
    s.skill_points = 60;
    s.live_frames = true;  // a running game: no two grabs the same
    return s;
}

struct CycleCase {
    const char* name;
    const char* race_count;
    const char* buy_count;
    const char* cj_count;
    const char* cr_amount;
    const char* global_loops;
    int expect_races;
    int expect_bought;
    RunEnding expect_ending;
    std::vector<std::string> expect_printed;
};

void PrintTo(const CycleCase& c, std::ostream* os) {
    *os << c.name;
}

class Cycle : public ::testing::TestWithParam<CycleCase> {};

TEST_P(Cycle, RaceBuyAndSuperWheelspinPlayEndToEnd) {
    const CycleCase& c = GetParam();
    // The default chaining: race, buy, super wheelspin, race ...
    testing::HeadlessRunParams params;
    params.scenario = short_races();
    params.set_controls = [&](ControlValues& v) {
        v.entry_race = c.race_count;
        v.entry_car = c.buy_count;
        v.entry_cj = c.cj_count;
        v.entry_cr_amount = c.cr_amount;
        v.entry_global_loop = c.global_loops;
        v.entry_share = "123456789";
    };
    const testing::HeadlessRun run = testing::run_headless(params);
    const sim::GroundTruth& truth = run.truth;
    const int first_bought_id = run.cars_before + 1;
    EXPECT_EQ(run.ending, c.expect_ending);
    EXPECT_EQ(truth.races_finished, c.expect_races);
    EXPECT_EQ(truth.cars_bought, c.expect_bought);
    EXPECT_EQ(run.total_bought, c.expect_bought);
    EXPECT_EQ(truth.purchases_refused, 0);
    // Every bought copy, and nothing else, carries the default path.
    const std::uint16_t path = mastery_cells_of_path({"right", "up", "up", "up", "left"});
    int walked = 0;
    for (const auto& car : truth.cars) {
        if (car.id >= first_bought_id) {
            EXPECT_EQ(car.mastery, path) << "bought copy " << car.id;
            EXPECT_FALSE(car.is_new);
            ++walked;
        } else {
            EXPECT_TRUE(car.mastery == 0 || car.mastery == 0x1000) << "copy " << car.id;
        }
    }
    EXPECT_EQ(walked, c.expect_bought);
    // Every race was driven in the skill car.
    std::string driven;
    for (const std::string& e : truth.events) {
        if (e.rfind("driving car ", 0) == 0) {
            driven = e.substr(e.rfind(' ') + 1);
        } else if (e.rfind("race started ", 0) == 0) {
            EXPECT_EQ(driven, "tsuru_kaze") << e;
        }
    }
    EXPECT_EQ(truth.driving_model, sim::skill_model());
    EXPECT_TRUE(truth.keys_held.empty());
    EXPECT_FALSE(truth.left_button_down);
    for (const std::string& line : c.expect_printed) {
        EXPECT_NE(run.printed.find(line), std::string::npos) << line << "\n" << run.printed;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cycle, Cycle,
    ::testing::Values(CycleCase{"TwoGlobalLoops",
                                "1",
                                "2",
                                "2",
                                "",
                                "2",
                                2,
                                4,
                                RunEnding::kCycleComplete,
                                {"开启新一轮大循环 (2/2)",
                                 "[SkillCar] 已切换到刷图车辆并返回漫游。",
                                 "达到设定的总循环次数，任务圆满结束。"}},
                      CycleCase{"LimitHitMidTaskEndsAfterTheSuperWheelspin",
                                "1",
                                "3",
                                "3",
                                "172000",
                                "3",
                                1,
                                2,
                                RunEnding::kBuyLimit,
                                {"已启用 CR 买车限制：CR=172000，总买车上限=2",
                                 "[BuyLimit] Only 2 buys left. Finish buy then go to CJ.",
                                 "[BuyLimit] 本轮只买到 2 辆新车，超级抽奖目标调整为 2。",
                                 "CR 买车上限已触发，本轮超抽完成后停止整个循环，避免浪费新车。"}},
                      CycleCase{"LimitSpreadOverGlobalLoops",
                                "1",
                                "1",
                                "1",
                                "172000",
                                "5",
                                3,
                                2,
                                RunEnding::kBuyLimit,
                                {"[BuyLimit] CR exhausted. Skip buy and go to CJ.",
                                 "CR 买车上限已触发，本轮超抽完成后停止整个循环，避免浪费新车。"}}),
    [](const ::testing::TestParamInfo<CycleCase>& info) { return info.param.name; });

// A purchase the game refuses is an answer: the buy task ends with the one car it bought,
// the super wheelspin spends that car, and the run ends as under the purchase limit, with
// no recovery on the way.
TEST(CycleRefusal, ARefusalAfterOneCarGoesOnToTheWheelspinAndEndsTheRun) {
    testing::HeadlessRunParams params;
    params.scenario = short_races();
    params.scenario.credits = sim::kConsumablePrice + 500;
    params.set_controls = [](ControlValues& v) {
        v.entry_race = "1";
        v.entry_car = "3";
        v.entry_cj = "3";
        v.entry_cr_amount = "";
        v.entry_global_loop = "3";
        v.entry_share = "123456789";
    };
    const testing::HeadlessRun run = testing::run_headless(params);
    const sim::GroundTruth& truth = run.truth;
    EXPECT_EQ(run.ending, RunEnding::kBuyLimit);
    EXPECT_EQ(truth.races_finished, 1);
    EXPECT_EQ(truth.cars_bought, 1);
    EXPECT_EQ(truth.purchases_refused, 1);
    EXPECT_EQ(run.total_bought, 1);
    EXPECT_EQ(run.cjs_counted, 1);
    const std::uint16_t path = mastery_cells_of_path({"right", "up", "up", "up", "left"});
    EXPECT_EQ(truth.cars.back().mastery, path);
    EXPECT_EQ(run.printed.find("正在进行全局恢复"), std::string::npos) << run.printed;
    for (const char* line :
         {"[BuyLimit] 游戏拒绝购车（CR 不足），本轮已买 1 辆，结束买车并前往超抽。",
          "[BuyLimit] 本轮只买到 1 辆新车，超级抽奖目标调整为 1。",
          "CR 买车上限已触发，本轮超抽完成后停止整个循环，避免浪费新车。"}) {
        EXPECT_NE(run.printed.find(line), std::string::npos) << line << "\n" << run.printed;
    }
    EXPECT_TRUE(truth.keys_held.empty());
}

}  // namespace
}  // namespace korvane
