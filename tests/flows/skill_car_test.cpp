// The skill-car operations: the switch decision after the super-wheelspin task, the reverse
// search from the like tags on a car list rendered by the simulated game, the two
// vehicle-menu moves and the switch back to the skill car, against the simulated game.

#include "flows/skill_car.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "flow_rig.h"
#include "game_control/game_window.h"
#include "game_control/menu.h"
#include "input/input_injector.h"
#include "platform/recording/recording_platform.h"
#include "race_rig.h"
#include "recognition/matcher_fixture.h"
#include "sim/catalogue.h"
#include "sim/sim_test_util.h"

namespace korvane {
namespace {

using race_test::RaceRig;

TEST(SkillCarSwitch, OnlyWhenTheRaceTaskComesRightAfterTheSuperWheelspin) {
    struct Case {
        bool box;
        std::string next;
        nlohmann::ordered_json chk_3;  // saved settings, used when the entry is not a number
        nlohmann::ordered_json next_3;
        bool expected;
    };
    const Case cases[] = {
        {true, "1", true, 1, true},
        {true, " 1 ", false, 3, true},
        {true, "2", true, 1, false},
        {true, "3", true, 1, false},
        {false, "1", true, 1, false},
        {true, "abc", true, 1, true},  // the saved defaults decide
        {true, "abc", true, 2, false},
        {true, "", false, 1, false},
        {true, "\xEF\xBC\x91", false, 3, true},  // full-width digits count
        {true, "\xE3\x80\x80\xEF\xBC\x92", true, 1, false},
        {true, "99999999999999999999", true, 1, true},  // beyond 64 bits: no number
        {true, "18446744073709551617", true, 2, false},
    };
    RaceRig rig(sim::Scenario{});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.next + (c.box ? " ticked" : " unticked"));
        rig.controls.update([&](ControlValues& v) {
            v.var_chk3 = c.box;
            v.entry_next3 = c.next;
        });
        rig.settings.set_value("chk_3", c.chk_3);
        rig.settings.set_value("next_3", c.next_3);
        EXPECT_EQ(should_switch_skillcar_after_cj(rig.bot), c.expected);
    }
}

// Opens the event's car list in the world directly, as a player would.
void open_car_list(RaceRig& rig) {
    sim::testing::open_event(rig.world, rig.clock, "123456789");
    rig.clock.advance(3.0);
    rig.world.tap("enter");
    rig.clock.advance(1.0);
    rig.world.tap("enter");
    rig.clock.advance(1.0);
    ASSERT_EQ(rig.world.truth().screen, sim::ScreenId::CarList);
}

sim::Scenario liked_other_car_first(bool skill_car_liked) {
    sim::Scenario s;
    s.owned_cars = {
        {"tsuru_hoshi", 1, false, true, 0},  // liked, not the skill car: listed first
        {"tsuru_kaze", 1, false, skill_car_liked, 0},
        {"tsuru_mori", 1, false, false, 0},
    };
    s.driving = 0;
    return s;
}

TEST(SkillCarReverse, ATagOnAnotherCarIsPassedOverForTheSkillCar) {
    RaceRig rig(liked_other_car_first(true));
    ASSERT_TRUE(rig.frame());
    rig.running.start();
    open_car_list(rig);
    const auto card = sim::testing::element_centre(rig.world, "skillcar.png");
    ASSERT_TRUE(card.has_value());
    const MatchPosition hit =
        find_skill_car_from_like_tag(rig.bot, rig.regions.region(RegionName::full));
    ASSERT_TRUE(hit.has_value()) << rig.log.text();
    EXPECT_NEAR(hit->x, card->x, 3);
    EXPECT_NEAR(hit->y, card->y, 3);
    EXPECT_TRUE(rig.log.has_prefix("[SkillCar] reverse hit: tag=")) << rig.log.text();
}

TEST(SkillCarReverse, TagsOnlyOnOtherCarsGiveACarLowMiss) {
    RaceRig rig(liked_other_car_first(false));
    ASSERT_TRUE(rig.frame());
    open_car_list(rig);
    EXPECT_FALSE(
        find_skill_car_from_like_tag(rig.bot, rig.regions.region(RegionName::full)).has_value());
    EXPECT_TRUE(rig.log.has_prefix("[SkillCar] reverse miss: car low tag:")) << rig.log.text();
    EXPECT_FALSE(rig.log.has_prefix("[SkillCar] reverse hit:"));
}

TEST(SkillCarTimedSearch, AMissTakesOneSnapshotWithTheValuesUsed) {
    RaceRig rig(liked_other_car_first(false));
    ASSERT_TRUE(rig.frame());
    open_car_list(rig);
    EXPECT_FALSE(find_skill_car_with_like_tag(rig.bot, rig.regions.region(RegionName::full),
                                              Seconds{0.5}, Seconds{0.25})
                     .has_value());
    const std::vector<SnapshotRequest> misses = rig.trace.taken("miss_skillcar_liketag");
    ASSERT_EQ(misses.size(), 1u);
    EXPECT_EQ(misses[0].reason.value_or(""), "未找到带 liketag 的刷图车辆");
    EXPECT_EQ(misses[0].dedupe_key.value_or(""), "miss:skillcar_liketag");
    EXPECT_EQ(misses[0].meta.dump(), R"({"timeout":0.5,"interval":0.25})");
}

// The skill-car operations over a desktop served from a picture, with reference images of
// the test's own.
struct SyntheticRig {
    SyntheticRig() { stack.put_image(kSkillCarImage, car); }

    testing::RecognitionStack stack;
    platform::recording::RecordingInput input_device;
    InputInjector input{input_device, stack.clock, stack.running, stack.regions};
    testing::FlowRig flow{stack, input};
    FlowBot& bot = flow.bot;
    cv::Mat car = testing::noise(60, 90, 21);
};

// A tag repeating every 4 pixels along `step`, drawn on the card one period longer than the
// tag template, so that the tag scores 1.0 at two points 4 apart (and at most 0.5 elsewhere).
// The card sits where the car search window of the second point holds it whole and that of
// the first cuts 3 pixels off it.
struct TwinTagPoints {
    cv::Point first;  // the first tag point, in row order
    cv::Point step;   // (4, 0) or (0, 4)

    // Draws the card with the tag; returns the card's centre.
    cv::Point draw(SyntheticRig& rig) const {
        const cv::Mat period = step.x > 0 ? testing::noise(4, 8, 22) : testing::noise(8, 4, 22);
        cv::Mat tag;
        cv::Mat strip;
        if (step.x > 0) {
            cv::repeat(period, 1, 2, tag);
            cv::repeat(period, 1, 3, strip);
        } else {
            cv::repeat(period, 2, 1, tag);
            cv::repeat(period, 3, 1, strip);
        }
        rig.stack.put_image(kLikeTagImage, tag);
        // Offsets of the first point from the card's corner: side by side, the search window
        // of the first point ends at card + 57 columns, that of the second at card + 61; one
        // above the other, at card + 88 rows and card + 92.
        const cv::Point offset = step.x > 0 ? cv::Point(22, 50) : cv::Point(30, 40);
        const cv::Point card_at = first - offset;
        cv::Mat card = rig.car.clone();
        testing::paste(card, strip, offset.x, offset.y);
        testing::paste(rig.stack.screen.desktop, card, card_at.x, card_at.y);
        return card_at + cv::Point(rig.car.cols / 2, rig.car.rows / 2);
    }
};

TEST(SkillCarReverseCells, TagPointsInOneEightByEightCellAreTriedOnceWithTheFirstInRowOrder) {
    struct Case {
        const char* name;
        TwinTagPoints points;
        bool second_tried;  // the two points fall in different cells
    };
    const Case cases[] = {
        // Columns 296 and 300: one cell of 8 (37), though two cells of 10.
        {"one cell, side by side", {{296, 300}, {4, 0}}, false},
        // Columns 300 and 304: cells 37 and 38, though one cell of 10.
        {"across a cell border, side by side", {{300, 300}, {4, 0}}, true},
        {"one cell, one above the other", {{500, 400}, {0, 4}}, false},
        {"two cells, one above the other", {{500, 404}, {0, 4}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyntheticRig rig;
        const cv::Point card = c.points.draw(rig);
        const MatchPosition hit = find_skill_car_from_like_tag(rig.bot);
        const auto lines = rig.stack.log.take();
        if (c.second_tried) {
            ASSERT_TRUE(hit.has_value());
            EXPECT_EQ(*hit, (platform::Point{card.x, card.y}));
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back().rfind("[SkillCar] reverse hit: tag=1.000 car=", 0), 0u)
                << lines.back();
        } else {
            EXPECT_FALSE(hit.has_value());
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].rfind("[SkillCar] reverse miss: ", 0), 0u) << lines[0];
        }
    }
}

// The cars tab of the main menu, then buy and sell: the landing before the vehicle menu.
void open_landing(RaceRig& rig) {
    rig.world.tap("esc");
    rig.world.tap("pagedown");
    rig.clock.advance(1.0);
    ASSERT_TRUE(sim::testing::click_element(rig.world, "BNandUC.png"));
    rig.clock.advance(0.8);
    rig.world.tap("enter");
    ASSERT_EQ(rig.world.truth().screen, sim::ScreenId::BuyAndSell);
}

// The landing, then the vehicle menu (waiting out a slow one).
void open_vehicle_menu(RaceRig& rig) {
    open_landing(rig);
    rig.world.tap("pagedown");
    for (int i = 0; i < 20 && rig.world.truth().screen != sim::ScreenId::VehicleMenu; ++i) {
        rig.clock.advance(0.5);
    }
    ASSERT_EQ(rig.world.truth().screen, sim::ScreenId::VehicleMenu);
}

// Vehicle menu -> upgrades and tuning -> car mastery.
void open_mastery(RaceRig& rig) {
    open_vehicle_menu(rig);
    ASSERT_TRUE(sim::testing::click_element(rig.world, "UandT-w.png"));
    rig.clock.advance(1.0);
    ASSERT_TRUE(sim::testing::click_element(rig.world, "clsldcnw.png"));
    rig.clock.advance(1.0);
    ASSERT_EQ(rig.world.truth().screen, sim::ScreenId::CarMastery);
}

sim::Scenario garage_scenario() {
    sim::Scenario s;
    s.client_size = {1280, 720};
    return s;
}

const std::vector<std::string> kResetToMyCars = {"up", "up", "up", "up", "up", "up", "enter"};

TEST(VehicleMenuMoves, EnterMyCarsResetsTheSelectionWithSixUpsAndEnter) {
    struct Case {
        const char* name;
        std::map<std::string, sim::Delay> slow_screens;
        int downs;            // entries moved down on the vehicle menu first
        bool press_pagedown;  // false: the flow starts on the landing, not the menu
        bool running;
        bool result;
        std::vector<std::string> lines;
        std::vector<std::string> keys;
        sim::ScreenId screen;
    };
    const std::string confirmed = "[CJ] 已确认车辆菜单，使用方向键重置到我的车辆。";
    const std::string unconfirmed = "[CJ] 未识别到升级与调校，仍尝试用方向键重置到我的车辆。";
    const Case cases[] = {
        {"on the menu with the third entry selected",
         {},
         2,
         true,
         true,
         true,
         {confirmed},
         kResetToMyCars,
         sim::ScreenId::CarList},
        // The menu shows after 1.5 s of loading: the search waits for it.
        {"the menu loading slowly",
         {{"vehicle_menu", {1.5, 0.0}}},
         0,
         true,
         true,
         true,
         {confirmed},
         kResetToMyCars,
         sim::ScreenId::CarList},
        // Not on the menu: the keys go out anyway and the next screen decides.
        {"still on the landing",
         {},
         0,
         false,
         true,
         true,
         {unconfirmed},
         kResetToMyCars,
         sim::ScreenId::BuyAndSell},
        {"the run stopped", {}, 0, true, false, false, {}, {}, sim::ScreenId::VehicleMenu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Scenario s = garage_scenario();
        s.slow_screens = c.slow_screens;
        RaceRig rig(s);
        ASSERT_TRUE(rig.frame());
        open_landing(rig);
        if (c.press_pagedown) {
            rig.world.tap("pagedown");
        }
        for (int i = 0; i < c.downs; ++i) {
            rig.world.tap("down");
        }
        c.running ? rig.running.start() : (void)rig.running.stop();
        const std::size_t from = rig.event_count();
        EXPECT_EQ(enter_my_cars_from_vehicle_menu(rig.bot), c.result);
        EXPECT_EQ(rig.log.with_prefix("[CJ] "), c.lines);
        EXPECT_EQ(rig.keys_pressed_since(from), c.keys);
        const sim::GroundTruth truth = rig.world.truth();
        EXPECT_EQ(truth.screen, c.screen) << truth.screen_name;
        if (c.screen == sim::ScreenId::CarList) {
            EXPECT_EQ(truth.list_context, sim::ListContext::MyCars);
        }
        EXPECT_TRUE(truth.keys_held.empty());
    }
}

TEST(VehicleMenuMoves, ReturnAfterMasteryBacksOutWithTwoEscapes) {
    struct Case {
        const char* name;
        std::map<std::string, sim::Delay> slow_screens;
        bool running;
        bool result;
        std::vector<std::string> lines;
        std::vector<std::string> keys;
        sim::ScreenId screen;
    };
    const Case cases[] = {
        {"from the mastery grid",
         {},
         true,
         true,
         {"[CJ] 已返回车辆菜单。"},
         {"esc", "esc"},
         sim::ScreenId::VehicleMenu},
        // The menu still loading when the eight looks are over: reported as done all the
        // same, the next screen decides.
        {"the menu loading for 5 s",
         {{"vehicle_menu", {5.0, 0.0}}},
         true,
         true,
         {"[CJ] 未确认车辆菜单，继续下一步尝试。"},
         {"esc", "esc"},
         sim::ScreenId::Loading},
        {"the run stopped", {}, false, false, {}, {}, sim::ScreenId::CarMastery},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Scenario s = garage_scenario();
        s.slow_screens = c.slow_screens;
        RaceRig rig(s);
        ASSERT_TRUE(rig.frame());
        open_mastery(rig);
        c.running ? rig.running.start() : (void)rig.running.stop();
        const std::size_t from = rig.event_count();
        EXPECT_EQ(return_to_vehicle_menu_after_mastery(rig.bot), c.result);
        EXPECT_EQ(rig.log.with_prefix("[CJ] "), c.lines);
        EXPECT_EQ(rig.keys_pressed_since(from), c.keys);
        EXPECT_EQ(rig.world.truth().screen, c.screen) << rig.world.truth().screen_name;
    }
}

// The copy the player drives, from the world's truth.
const sim::CarCopy* driven_copy(const sim::GroundTruth& truth) {
    for (const auto& car : truth.cars) {
        if (car.id == truth.driving_car) {
            return &car;
        }
    }
    return nullptr;
}

TEST(SkillCarSwitchAfterCj, FromTheVehicleMenuBackIntoTheLikedSkillCar) {
    struct Case {
        const char* name;
        std::vector<sim::OwnedCars> garage;
        int driving;  // the consumable copy the super wheelspin left the player in
    };
    const Case cases[] = {
        {"the skill car on its brand's first page",
         {{"consumable", 2, false, false, 0}, {"skill", 1, false, true, 0}},
         1},
        // Twelve untagged copies of the same model fill the first page.
        {"the liked copy on the second page",
         {{"consumable", 1, false, false, 0},
          {"skill", 12, false, false, 0},
          {"skill", 1, false, true, 0}},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Scenario s = garage_scenario();
        s.owned_cars = c.garage;
        s.driving = c.driving;
        RaceRig rig(s);
        ASSERT_TRUE(rig.frame());
        open_vehicle_menu(rig);
        ASSERT_EQ(rig.world.truth().driving_model, sim::consumable_model());

        ASSERT_TRUE(prepare_skillcar_for_next_race_after_cj(rig.bot)) << rig.log.text();
        const sim::GroundTruth truth = rig.world.truth();
        EXPECT_EQ(truth.screen, sim::ScreenId::FreeRoam);
        EXPECT_EQ(truth.driving_model, sim::skill_model());
        const sim::CarCopy* driven = driven_copy(truth);
        ASSERT_NE(driven, nullptr);
        EXPECT_TRUE(driven->liked);
        EXPECT_TRUE(truth.keys_held.empty());
        EXPECT_FALSE(truth.left_button_down);

        std::vector<std::string> steps;
        bool car_found = false;
        for (const auto& line : rig.log.lines()) {
            // Either recogniser may find the car; its line is checked apart.
            if (line.rfind("[SkillCar] reverse hit: ", 0) == 0 ||
                line.rfind("[MultiMatch] 锁定目标: skillcar.png+liketag.png | ", 0) == 0) {
                car_found = true;
            } else if (line.rfind("[SkillCar] ", 0) == 0 || line.rfind("[CJ] ", 0) == 0) {
                steps.push_back(line);
            }
        }
        EXPECT_TRUE(car_found) << rig.log.text();
        EXPECT_EQ(steps, (std::vector<std::string>{
                             "[SkillCar] 准备复用超抽车辆列表流程切换刷图车辆。",
                             "[SkillCar] 复用当前超抽车辆列表上下文，进入我的车辆。",
                             "[CJ] 已确认车辆菜单，使用方向键重置到我的车辆。",
                             "[SkillCar] 超抽后下一步为跑图，准备切换到带 liketag 的刷图车辆。",
                             "[SkillCar] 点击上车。",
                             "[SkillCar] 已切换到刷图车辆并返回漫游。",
                         }));
        // The last keys: into the car, then tab back to free roam.
        const auto keys = rig.keys_pressed_since(0);
        ASSERT_FALSE(keys.empty());
        EXPECT_EQ(keys.back(), "tab");
    }
}

}  // namespace
}  // namespace korvane
