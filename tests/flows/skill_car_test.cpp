// The skill-car operations: the switch decision after the super-wheelspin task, and the
// reverse search from the like tags on a car list rendered by the simulated game.

#include "flows/skill_car.h"

#include <gtest/gtest.h>

#include <string>

#include "race_rig.h"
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
        {true, "1", true, 1, true},    {true, " 1 ", false, 3, true},
        {true, "2", true, 1, false},   {true, "3", true, 1, false},
        {false, "1", true, 1, false},  {true, "abc", true, 1, true},  // the saved defaults decide
        {true, "abc", true, 2, false}, {true, "", false, 1, false},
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
    rig.running = true;
    open_car_list(rig);
    const auto card = sim::testing::element_centre(rig.world, "skillcar.png");
    ASSERT_TRUE(card.has_value());
    const MatchPosition hit = find_skill_car_from_like_tag(rig.bot, rig.regions.region("全界面"));
    ASSERT_TRUE(hit.has_value()) << rig.log.text();
    EXPECT_NEAR(hit->x, card->x, 3);
    EXPECT_NEAR(hit->y, card->y, 3);
    EXPECT_TRUE(rig.log.has_prefix("[SkillCar] reverse hit: tag=")) << rig.log.text();
}

TEST(SkillCarReverse, TagsOnlyOnOtherCarsGiveACarLowMiss) {
    RaceRig rig(liked_other_car_first(false));
    ASSERT_TRUE(rig.frame());
    open_car_list(rig);
    EXPECT_FALSE(find_skill_car_from_like_tag(rig.bot, rig.regions.region("全界面")).has_value());
    EXPECT_TRUE(rig.log.has_prefix("[SkillCar] reverse miss: car low tag:")) << rig.log.text();
    EXPECT_FALSE(rig.log.has_prefix("[SkillCar] reverse hit:"));
}

TEST(SkillCarTimedSearch, AMissTakesOneSnapshotWithTheValuesUsed) {
    RaceRig rig(liked_other_car_first(false));
    ASSERT_TRUE(rig.frame());
    open_car_list(rig);
    EXPECT_FALSE(
        find_skill_car_with_like_tag(rig.bot, rig.regions.region("全界面"), 0.5, 0.25).has_value());
    int misses = 0;
    for (const auto& r : rig.trace.taken()) {
        if (r.name == "miss_skillcar_liketag") {
            ++misses;
            EXPECT_EQ(r.reason.value_or(""), "未找到带 liketag 的刷图车辆");
            EXPECT_EQ(r.dedupe_key.value_or(""), "miss:skillcar_liketag");
            EXPECT_EQ(r.meta.dump(), R"({"timeout":0.5,"interval":0.25})");
        }
    }
    EXPECT_EQ(misses, 1);
}

}  // namespace
}  // namespace korvane
