// The super-wheelspin task end to end against the simulated game, in virtual time: the
// mastery cells of every new copy against the world's ground truth, the skill path (default,
// empty, leaving the grid, holding values that are not directions), a car whose mastery is
// spent already, skill points running out, the new copy found among used copies and new
// copies of other models many pages deep, smart paging and its page bound, slow screens and
// the video-memory error.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "flows/flow_cj.h"
#include "flows/new_car.h"
#include "race_rig.h"
#include "sim/catalogue.h"

namespace korvane {
namespace {

using race_test::RaceRig;
using Json = nlohmann::ordered_json;

constexpr std::uint16_t kDefaultPathCells = 0x3223;  // (3,0) (3,1) (2,1) (1,1) (0,1) (0,0)

sim::OwnedCars skill_car() {
    return {"skill", 1, false, true, 0};
}
sim::OwnedCars used_copies(int count) {
    return {"consumable", count, false, false, 0x1000};
}
sim::OwnedCars new_copies(int count, std::uint16_t mastery = 0) {
    return {"consumable", count, true, false, mastery};
}

sim::Scenario garage(std::vector<sim::OwnedCars> cars, int skill_points = 100) {
    sim::Scenario s;
    // A half-size window keeps the searches cheap; the flow is the same.
    s.client_size = {1280, 720};
    s.skill_points = skill_points;
    s.owned_cars = std::move(cars);
    s.driving = 0;
    return s;
}

struct CjRig : RaceRig {
    explicit CjRig(sim::Scenario s, bool race_next = false) : RaceRig(std::move(s)) {
        controls.update([&](ControlValues& v) {
            v.var_chk3 = race_next;
            v.entry_next3 = "1";
        });
        start_ids = new_consumable_ids();
        start_cars = world.truth().cars;
    }
    std::vector<int> new_consumable_ids() {
        std::vector<int> ids;
        for (const auto& car : world.truth().cars) {
            if (car.model == sim::consumable_model() && car.is_new) {
                ids.push_back(car.id);
            }
        }
        return ids;
    }
    std::map<int, sim::CarCopy> cars_now() {
        std::map<int, sim::CarCopy> out;
        for (const auto& car : world.truth().cars) {
            out[car.id] = car;
        }
        return out;
    }
    // Every copy that was not a new copy of the consumable car at the start is as it was.
    void expect_other_cars_untouched() {
        auto now = cars_now();
        for (const auto& before : start_cars) {
            if (std::find(start_ids.begin(), start_ids.end(), before.id) != start_ids.end()) {
                continue;
            }
            SCOPED_TRACE("copy " + std::to_string(before.id));
            EXPECT_EQ(now[before.id].mastery, before.mastery);
            EXPECT_EQ(now[before.id].is_new, before.is_new);
        }
    }
    void set_skill_dirs(const Json& dirs) { settings.set_value("skill_dirs", dirs); }

    std::vector<int> start_ids;
    std::vector<sim::CarCopy> start_cars;
};

TEST(CjFlowPath, MasteryCellsOfThePathFromTheBottomLeftCell) {
    EXPECT_EQ(mastery_cells_of_path({}), 0x1000);
    EXPECT_EQ(mastery_cells_of_path({"right", "up", "up", "up", "left"}), kDefaultPathCells);
    const SkillPath cut = skill_path_from_setting(Json::array({"up", "up", "up", "up", "right"}));
    EXPECT_EQ(cut.dirs, (std::vector<std::string>{"up", "up", "up"}));
    EXPECT_TRUE(cut.cut);
    const SkillPath odd = skill_path_from_setting(Json::array({"right", "jump", 3, "up"}));
    EXPECT_EQ(odd.dirs, (std::vector<std::string>{"right", "up"}));
    EXPECT_EQ(odd.dropped_values, 2);
    EXPECT_FALSE(odd.cut);
    EXPECT_TRUE(skill_path_from_setting(Json("up")).dirs.empty());
}

struct PathCase {
    const char* name;
    Json dirs;
    std::uint16_t cells;
    int cell_count;
    const char* expect_line;  // "" for none
};

void PrintTo(const PathCase& c, std::ostream* os) {
    *os << c.name;
}

class CjFlow : public ::testing::TestWithParam<PathCase> {};

TEST_P(CjFlow, EveryNewCopyEndsWithExactlyTheCellsOfThePath) {
    const PathCase& c = GetParam();
    CjRig rig(garage({skill_car(), used_copies(3), new_copies(2)}, 40));
    rig.set_skill_dirs(c.dirs);
    ASSERT_TRUE(rig.frame());
    ASSERT_EQ(rig.start_ids.size(), 2u);

    ASSERT_TRUE(logic_super_wheelspin(rig.bot, 2)) << rig.log.text();

    const sim::GroundTruth truth = rig.world.truth();
    auto cars = rig.cars_now();
    for (int id : rig.start_ids) {
        SCOPED_TRACE("new copy " + std::to_string(id));
        EXPECT_EQ(cars[id].mastery, c.cells);
        EXPECT_FALSE(cars[id].is_new);
    }
    rig.expect_other_cars_untouched();
    EXPECT_EQ(truth.skill_points, 40 - 2 * c.cell_count);
    EXPECT_EQ(rig.counters.done(TaskKind::cj), 2);
    EXPECT_EQ(rig.progress,
              (std::vector<std::string>{"超级抽奖 0/2", "超级抽奖 1/2", "超级抽奖 2/2"}));
    // The first perk is the first cell unlocked on each car.
    const auto unlocks = rig.events_with_prefix("mastery ");
    ASSERT_EQ(unlocks.size(), static_cast<std::size_t>(2 * c.cell_count));
    EXPECT_EQ(unlocks.front(), "mastery " + std::to_string(rig.start_ids[0]) + " cell 3,0");
    if (c.expect_line[0] != '\0') {
        EXPECT_GE(rig.log.count(c.expect_line), 1) << rig.log.text();
    }
    // Two ESC presses from the vehicle menu: free roam.
    EXPECT_EQ(truth.screen, sim::ScreenId::FreeRoam);
    EXPECT_TRUE(truth.keys_held.empty());
    EXPECT_FALSE(truth.left_button_down);
}

INSTANTIATE_TEST_SUITE_P(
    CjFlow, CjFlow,
    ::testing::Values(
        PathCase{"DefaultPath", Json::array({"right", "up", "up", "up", "left"}), kDefaultPathCells,
                 6, ""},
        PathCase{"EmptyPath", Json::array(), 0x1000, 1, "[CJ] 技能路径为空，只解锁第一个技能。"},
        PathCase{"PathLeavingTheGrid", Json::array({"up", "up", "up", "up", "right"}), 0x1111, 4,
                 "[CJ] 技能路径超出 4x4 专精网格，只执行前 3 步。"},
        PathCase{"ValuesThatAreNoDirections", Json::array({"right", "jump", "up"}), 0x3200, 3,
                 "[CJ] 技能路径中有 1 个无效方向，已忽略（只接受 up/down/left/right）。"}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return info.param.name; });

TEST(CjFlowShort, ACounterAtTheTargetOrATargetOfZeroSendsNothing) {
    CjRig rig(garage({skill_car(), new_copies(1)}));
    ASSERT_TRUE(rig.frame());
    const std::size_t before = rig.event_count();
    rig.counters.set_done(TaskKind::cj, 2);
    EXPECT_TRUE(logic_super_wheelspin(rig.bot, 2));
    rig.counters.set_done(TaskKind::cj, 0);
    EXPECT_TRUE(logic_super_wheelspin(rig.bot, 0));
    EXPECT_EQ(rig.log.count("超级抽奖目标数量为 0，本任务无需执行。"), 1);
    EXPECT_EQ(rig.event_count(), before);
}

TEST(CjFlowShort, ThePurchaseLimitCutsTheTargetToTheCarsBoughtThisLoop) {
    CjRig rig(garage({skill_car(), new_copies(1)}));
    ASSERT_TRUE(rig.frame());
    rig.counters.reset_for_run(2);
    rig.counters.end_after_next_cj();  // the buy task bought nothing more
    const std::size_t before = rig.event_count();
    EXPECT_TRUE(logic_super_wheelspin(rig.bot, 5));
    EXPECT_TRUE(rig.log.has("[BuyLimit] 本轮只买到 0 辆新车，超级抽奖目标调整为 0。"));
    EXPECT_EQ(rig.event_count(), before);
}

TEST(CjFlow, ACarWhoseMasteryIsSpentIsPassedOverAndTheNextTaken) {
    // The spent copy comes first in the list's row order (top row, left column).
    CjRig rig(garage({skill_car(), new_copies(1, 0x1000), used_copies(2), new_copies(1)}));
    ASSERT_TRUE(rig.frame());
    ASSERT_EQ(rig.start_ids.size(), 2u);
    ASSERT_TRUE(logic_super_wheelspin(rig.bot, 1)) << rig.log.text();
    auto cars = rig.cars_now();
    EXPECT_EQ(cars[rig.start_ids[0]].mastery, 0x1000);  // looked at, not touched
    EXPECT_FALSE(cars[rig.start_ids[0]].is_new);
    EXPECT_EQ(cars[rig.start_ids[1]].mastery, kDefaultPathCells);
    EXPECT_EQ(rig.log.count("该车辆技能已点过，跳过计数"), 1);
    EXPECT_EQ(rig.counters.done(TaskKind::cj), 1);
    rig.expect_other_cars_untouched();
}

TEST(CjFlow, RunningOutOfSkillPointsEndsEarlyWithSuccessAndReturnsToTheSkillCar) {
    // Three points: the first perk and two steps of the default path.
    CjRig rig(garage({skill_car(), new_copies(2)}, 3), /*race_next=*/true);
    ASSERT_TRUE(rig.frame());
    ASSERT_TRUE(logic_super_wheelspin(rig.bot, 2)) << rig.log.text();
    const sim::GroundTruth truth = rig.world.truth();
    auto cars = rig.cars_now();
    EXPECT_EQ(cars[rig.start_ids[0]].mastery, 0x3000 | 0x0200);  // (3,0) (3,1) (2,1)
    EXPECT_TRUE(cars[rig.start_ids[1]].is_new);
    EXPECT_EQ(cars[rig.start_ids[1]].mastery, 0);
    EXPECT_EQ(truth.skill_points, 0);
    EXPECT_EQ(rig.counters.done(TaskKind::cj), 0);
    EXPECT_EQ(rig.log.count("技能点不足，提前结束专精环节！"), 1);
    // Back in the skill car, in free roam, ready for the race task.
    EXPECT_EQ(truth.driving_model, sim::skill_model());
    EXPECT_EQ(truth.screen, sim::ScreenId::FreeRoam);
    EXPECT_TRUE(rig.log.has("[SkillCar] 已切换到刷图车辆并返回漫游。"));
    rig.expect_other_cars_untouched();
    EXPECT_TRUE(truth.keys_held.empty());
}

TEST(CjFlow, OnlyANewCopyOfTheConsumableCarIsChosenManyPagesDeepAndSmartPagingResumes) {
    // The maker's list: 50 used copies, new copies of two other models, 10 more used copies,
    // then the two new copies of the consumable car on the sixth page.
    CjRig rig(garage({skill_car(),
                      used_copies(50),
                      {"marlow_ridge", 1, true, false, 0},
                      {"marlow_pip", 1, true, false, 0},
                      used_copies(10),
                      new_copies(2)}));
    rig.settings.set_value("smart_page", true);
    ASSERT_TRUE(rig.frame());
    ASSERT_TRUE(logic_super_wheelspin(rig.bot, 2)) << rig.log.text();

    auto cars = rig.cars_now();
    for (int id : rig.start_ids) {
        EXPECT_EQ(cars[id].mastery, kDefaultPathCells) << "copy " << id;
    }
    rig.expect_other_cars_untouched();  // the other models' new copies stay new and unspent
    EXPECT_EQ(rig.log.count("锁定目标车辆！已记录当前页码: 5"), 2);
    EXPECT_EQ(rig.log.count("智能记忆触发：快速跳过前 4 页..."), 1);
    EXPECT_EQ(rig.bot.memory_car_page.load(), 5);
    EXPECT_TRUE(rig.log.has_prefix("[StrictCar] 全新标签通过，但等级条不达标"));
}

TEST(CjFlow, AListWithoutANewCopyIsSearchedUpToThePageBoundAndForgetsThePage) {
    CjRig rig(garage({skill_car(), used_copies(30)}));
    rig.settings.set_value("smart_page", true);
    rig.bot.memory_car_page = 80;  // skips 79 pages, then searches up to the 85th
    ASSERT_TRUE(rig.frame());
    const std::size_t from = rig.event_count();
    EXPECT_FALSE(logic_super_wheelspin(rig.bot, 1));
    EXPECT_TRUE(rig.log.has("智能记忆触发：快速跳过前 79 页..."));
    EXPECT_EQ(rig.log.count("列表中未找到目标车辆。"), 1);
    EXPECT_EQ(rig.log.count("已重置智能记忆页码。"), 1);
    EXPECT_EQ(rig.bot.memory_car_page.load(), 0);
    const auto keys = rig.keys_pressed_since(from);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "right"), 4 * kCarListPageLimit);
    EXPECT_EQ(rig.world.truth().skill_points, 100);
    rig.expect_other_cars_untouched();
}

TEST(CjFlow, SlowScreensAreWaitedFor) {
    sim::Scenario s = garage({skill_car(), used_copies(2), new_copies(1)});
    s.slow_screens = {{"paint_car", {2.0, 0.0}},
                      {"car_mastery", {1.0, 0.0}},
                      {"vehicle_menu", {0.6, 0.0}},
                      {"car_list", {0.8, 0.0}}};
    CjRig rig(s);
    ASSERT_TRUE(rig.frame());
    ASSERT_TRUE(logic_super_wheelspin(rig.bot, 1)) << rig.log.text();
    EXPECT_EQ(rig.cars_now()[rig.start_ids[0]].mastery, kDefaultPathCells);
    rig.expect_other_cars_untouched();
}

TEST(CjFlow, TheVideoMemoryErrorStopsTheTaskAndTheRecoveryWithoutSpendingOnAnotherCar) {
    sim::Scenario s = garage({skill_car(), used_copies(2), new_copies(2)});
    CjRig probe(s);
    ASSERT_TRUE(probe.frame());
    const double start = probe.clock.now();
    double first_unlock = -1.0;
    probe.bot.update_running_ui = [&](const std::string&, std::int64_t current, std::int64_t) {
        if (current == 1 && first_unlock < 0) {
            first_unlock = probe.clock.now() - start;
        }
    };
    ASSERT_TRUE(logic_super_wheelspin(probe.bot, 2));
    ASSERT_GT(first_unlock, 0.0);

    s.vram_error_at = first_unlock + 3.0;  // on the way to the second car
    CjRig rig(s);
    ASSERT_TRUE(rig.frame());
    EXPECT_FALSE(logic_super_wheelspin(rig.bot, 2));
    EXPECT_FALSE(rig.menu.attempt_recovery());
    EXPECT_TRUE(rig.log.has("!!! 严重警告: 检测到显存不足 (VRAMNE.png) 报错！"));
    const sim::GroundTruth truth = rig.world.truth();
    EXPECT_EQ(truth.screen, sim::ScreenId::VramError);
    // One copy walked before the error, the other untouched.
    auto cars = rig.cars_now();
    std::vector<std::uint16_t> masks = {cars[rig.start_ids[0]].mastery,
                                        cars[rig.start_ids[1]].mastery};
    std::sort(masks.begin(), masks.end());
    EXPECT_EQ(masks, (std::vector<std::uint16_t>{0, kDefaultPathCells}));
    EXPECT_EQ(rig.counters.done(TaskKind::cj), 1);
    rig.expect_other_cars_untouched();
    EXPECT_TRUE(truth.keys_held.empty());
}

}  // namespace
}  // namespace korvane
