// The race and buy tasks chained by the pipeline against the simulated game, in virtual
// time, headless: the purchases the run counts are the ones the world made, the purchase
// limit from the CR amount holds over the run, and the run ends as its settings say.

#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/headless_ui.h"
#include "app/korvane_bot.h"
#include "headless/headless_run.h"
#include "sim/catalogue.h"
#include "sim/sim_platform.h"
#include "sim/world.h"
#include "testsupport/source_tree.h"
#include "testsupport/temp_dir.h"

namespace korvane {
namespace {

// The test calls this twice, once for the run and once to read the starting credits, so it has to
// return the same values on each call.
sim::Scenario short_races() {
    sim::Scenario s;
    s.search_delay = {0.3, 0.0};
    s.client_size = {1280, 720};
    s.drive_time = 3.0;
    s.live_frames = true;  // a running game: no two grabs the same
    return s;
}

// The text fields go into the bot's controls as a user would type them; the expect_ fields are
// compared after the run. The cases fill this by position, so a new field must keep the order.
struct CycleCase {
    const char* name;
    const char* race_count;
    const char* buy_count;
    const char* cr_amount;
    const char* global_loops;
    bool buy_then_race;  // false: the run ends after the buy task
    int expect_races;
    int expect_bought;
    bool expect_limit_flag;
    RunEnding expect_ending;
    // Each line is searched for on its own, so their order in the output is not checked.
    std::vector<std::string> expect_printed;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CycleCase.
void PrintTo(const CycleCase& c, std::ostream* os) {
    *os << c.name;
}

class BuyCycle : public ::testing::TestWithParam<CycleCase> {};

TEST_P(BuyCycle, RaceThenBuyPlaysEndToEnd) {
    const CycleCase& c = GetParam();
    testing::HeadlessRunParams params;
    params.scenario = short_races();
    params.set_controls = [&](ControlValues& v) {
        v.entry_race = c.race_count;
        v.entry_car = c.buy_count;
        v.entry_cr_amount = c.cr_amount;
        v.entry_global_loop = c.global_loops;
        v.entry_share = "123456789";
        // The ticks and next steps form the chain: race goes on to step 2, buy, and buy goes back
        // to step 1, race, only when buy_then_race is set.
        v.var_chk1 = true;
        v.entry_next1 = "2";
        v.var_chk2 = c.buy_then_race;
        v.entry_next2 = "1";
    };
    const testing::HeadlessRun run = testing::run_headless(params);
    const sim::GroundTruth& truth = run.truth;
    EXPECT_EQ(run.ending, c.expect_ending);
    EXPECT_EQ(truth.races_finished, c.expect_races);
    EXPECT_EQ(truth.cars_bought, c.expect_bought);
    // No refusal means the run stopped buying by its own count, before the game had to say no.
    EXPECT_EQ(truth.purchases_refused, 0);
    EXPECT_EQ(run.total_bought, c.expect_bought);
    // The money must agree with the count: two cars bought lower the starting credits by exactly
    // two prices.
    EXPECT_EQ(truth.credits, short_races().credits - c.expect_bought * sim::kConsumablePrice);
    EXPECT_EQ(run.ends_after_cj, c.expect_limit_flag);
    EXPECT_TRUE(truth.keys_held.empty());
    EXPECT_FALSE(truth.left_button_down);
    for (const std::string& line : c.expect_printed) {
        EXPECT_NE(run.printed.find(line), std::string::npos) << line << "\n" << run.printed;
    }
}

// In the first case three cars are asked for but 172000 CR allows two, so the limit flag is set;
// the run still ends as kUnticked after one race, despite ten global loops. In the second, an
// empty CR amount means no limit, and two loops of one race and one purchase give two of each.
INSTANTIATE_TEST_SUITE_P(
    BuyCycle, BuyCycle,
    ::testing::Values(CycleCase{"LimitCutsTheBuyTask",
                                "1",
                                "3",
                                "172000",
                                "10",
                                false,
                                1,
                                2,
                                true,
                                RunEnding::kUnticked,
                                {"已启用 CR 买车限制：CR=172000，总买车上限=2",
                                 "[BuyLimit] Only 2 buys left. Finish buy then go to CJ."}},
                      CycleCase{
                          "TwoGlobalLoops",
                          "1",
                          "1",
                          "",
                          "2",
                          true,
                          2,
                          2,
                          false,
                          RunEnding::kCycleComplete,
                          {"未启用 CR 买车限制，批量买车将按原设定执行。", "开启新一轮大循环 (2/2)",
                           "达到设定的总循环次数，任务圆满结束。"}}),
    [](const ::testing::TestParamInfo<CycleCase>& info) { return info.param.name; });

}  // namespace
}  // namespace korvane
