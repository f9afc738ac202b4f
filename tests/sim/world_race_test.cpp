/*
 * Plays the race side of the simulated game: finding an event by its code, choosing a car,
 * driving, restarting and rating, along with interruptions such as a memory error, a pop-up and a
 * loading screen. Each test adjusts the fixture's scenario, builds a World on the fixture's clock,
 * and alternates input with clock advances chosen to fall just before or after a timed change.
 * What happened is read from truth(), whose counters separate finished races from those merely
 * started.
 */
#include <gtest/gtest.h>

#include "sim/catalogue.h"
#include "sim/world.h"
#include "sim_test_util.h"
#include "support/clock.h"

namespace korvane::sim {
namespace {

using testing::click_element;
using testing::open_event;

// The framework makes a new fixture for each test, so each clock starts afresh. As a member it
// also outlives the World that a test creates locally and ties to it.
class RaceWorld : public ::testing::Test {
  protected:
    Scenario scenario() {
        Scenario s;
        // Short enough to split into exact parts: the tests rely on 19 seconds of driving being
        // too little and 20.5 being enough.
        s.drive_time = 20.0;
        // A middle value and a spread: the search takes between 1.0 and 2.0 seconds, which is why
        // the tests wait 2.1 to be sure that it has ended.
        s.search_delay = {1.5, 0.5};
        return s;
    }
    VirtualClock clock;
};

TEST_F(RaceWorld, MenuTabsCarryTheirAnchors) {
    World world(scenario(), clock);
    EXPECT_EQ(world.truth().screen, ScreenId::FreeRoam);
    world.tap("esc");
    EXPECT_EQ(world.truth().screen, ScreenId::PauseMenu);
    EXPECT_TRUE(testing::element_centre(world, "collectionjournal.png"));
    world.tap("pagedown");
    EXPECT_TRUE(testing::element_centre(world, "BNandUC.png"));
    EXPECT_FALSE(testing::element_centre(world, "collectionjournal.png"));
    // One press above reached tab 1, so three more reach tab 4.
    testing::tap_many(world, clock, "pagedown", 3);
    EXPECT_EQ(world.truth().menu_tab, 4);
    EXPECT_TRUE(testing::element_centre(world, "eventlab.png"));
    // Would reach tab 9 if paging went on; it must stop at 5 and not wrap round to the first.
    testing::tap_many(world, clock, "pagedown", 5);
    EXPECT_EQ(world.truth().menu_tab, 5);  // the last tab stops paging
    world.tap("esc");
    EXPECT_EQ(world.truth().screen, ScreenId::FreeRoam);
    world.tap("esc");  // the menu always opens on its first tab
    EXPECT_EQ(world.truth().menu_tab, 0);
}

TEST_F(RaceWorld, ShareCodeSearchShowsTheEventAfterItsDelay) {
    World world(scenario(), clock);
    open_event(world, clock, "123456789");
    EXPECT_EQ(world.truth().share_code, "123456789");
    EXPECT_EQ(world.truth().screen, ScreenId::SearchPending);
    clock.advance(0.9);  // the delay is at least 1.0 s
    EXPECT_EQ(world.truth().screen, ScreenId::SearchPending);
    // Brings the wait to 2.1 seconds, past the longest possible delay of 2.0.
    clock.advance(1.2);
    EXPECT_EQ(world.truth().screen, ScreenId::EventInfo);
    EXPECT_TRUE(testing::element_centre(world, "VEI.png"));
    EXPECT_FALSE(testing::element_centre(world, "racenotfound.png"));
}

TEST_F(RaceWorld, UnknownCodeEndsInTheNotFoundNoticeAndEscapesBack) {
    World world(scenario(), clock);
    open_event(world, clock, "987654321");
    clock.advance(2.1);
    EXPECT_EQ(world.truth().screen, ScreenId::RaceNotFound);
    EXPECT_TRUE(testing::element_centre(world, "racenotfound.png"));
    // The three presses go back through the event browser and the creative hub to the pause menu,
    // which must still be on the tab it was left on.
    for (int i = 0; i < 3; ++i) {
        world.tap("esc");
        clock.advance(0.35);
    }
    EXPECT_EQ(world.truth().screen, ScreenId::PauseMenu);
    EXPECT_EQ(world.truth().menu_tab, 4);
}

TEST_F(RaceWorld, RacesFinishOnlyWhileBothThrottleKeysAreHeld) {
    Scenario s = scenario();
    // One finished race must raise this from 3 to 5, so a race pays 2 points in this scenario.
    s.skill_points = 3;
    World world(s, clock);
    open_event(world, clock, "123456789");
    clock.advance(2.1);
    world.tap("enter");
    clock.advance(1.5);
    world.tap("enter");
    clock.advance(0.8);
    GroundTruth t = world.truth();
    ASSERT_EQ(t.screen, ScreenId::CarList);
    EXPECT_EQ(t.list_context, ListContext::Race);
    // In the race list a click only selects the tile; the enter after it makes the car the driven
    // one and opens the start prompt.
    ASSERT_TRUE(click_element(world, "skillcar.png"));
    world.tap("enter");
    EXPECT_EQ(world.truth().screen, ScreenId::StartPrompt);
    EXPECT_EQ(world.truth().driving_model, skill_model());

    ASSERT_TRUE(click_element(world, "start.png"));
    clock.advance(4.0);
    world.key_down("w");
    clock.advance(15.0);
    EXPECT_EQ(world.truth().screen, ScreenId::Driving);  // `up` is not held: no progress
    world.key_down("up");
    // The 15 seconds with one key counted for nothing, so this is the first progress: 19 of the 20
    // seconds needed, and the drive must not end yet.
    clock.advance(19.0);
    EXPECT_EQ(world.truth().screen, ScreenId::Driving);
    world.key_up("up");
    // Letting go of one key pauses progress without losing it. The 19 seconds still stand, so 1.5
    // more with both keys gives 20.5 and finishes the race.
    clock.advance(5.0);
    world.key_down("up");
    clock.advance(1.5);
    t = world.truth();
    EXPECT_EQ(t.screen, ScreenId::Results);
    EXPECT_EQ(t.races_finished, 1);
    EXPECT_EQ(t.skill_points, 5);
    EXPECT_TRUE(testing::element_centre(world, "restart.png"));
    // Reaching the results does not release the keys; they stay held until key_up is sent for
    // each.
    world.key_up("w");
    world.key_up("up");
    EXPECT_TRUE(world.truth().keys_held.empty());

    // x then enter restarts the event at its start prompt.
    world.tap("x");
    clock.advance(0.8);
    world.tap("enter");
    EXPECT_EQ(world.truth().screen, ScreenId::StartPrompt);
    ASSERT_TRUE(click_element(world, "start.png"));
    world.key_down("w");
    world.key_down("up");
    // The restarted race begins from zero and needs its full 20 seconds again.
    clock.advance(20.5);
    world.key_up("w");
    world.key_up("up");
    EXPECT_EQ(world.truth().races_finished, 2);

    // After the last race: enter, the rating pop-up, two enters.
    world.tap("enter");
    clock.advance(0.4);
    EXPECT_EQ(world.truth().screen, ScreenId::Rating);
    EXPECT_TRUE(testing::element_centre(world, "likeauthor.png"));
    EXPECT_TRUE(testing::element_centre(world, "dislikeauthor.png"));
    world.tap("enter");
    clock.advance(0.35);
    // The first enter rates the event and returns to free roam, where this second one has no
    // effect; the count of one rating confirms that it is not taken twice.
    world.tap("enter");
    t = world.truth();
    EXPECT_EQ(t.screen, ScreenId::FreeRoam);
    EXPECT_EQ(t.ratings, 1);
    EXPECT_EQ(t.races_started, 2);
}

TEST_F(RaceWorld, EscapeWhileDrivingPausesAndRestartEntryRestartsUncounted) {
    World world(scenario(), clock);
    open_event(world, clock, "123456789");
    clock.advance(2.1);
    world.tap("enter");
    world.tap("enter");
    ASSERT_TRUE(click_element(world, "skillcar.png"));
    world.tap("enter");
    ASSERT_TRUE(click_element(world, "start.png"));
    world.key_down("w");
    world.key_down("up");
    // Half of the 20 seconds, so the race is unfinished when esc pauses it, and the restart must
    // leave the finished count at 0.
    clock.advance(10.0);
    world.key_up("w");
    world.key_up("up");
    world.tap("esc");
    EXPECT_EQ(world.truth().screen, ScreenId::DrivePause);
    ASSERT_TRUE(click_element(world, "restarta.png"));
    world.tap("enter");  // the flow's enter after the click does nothing at the prompt
    EXPECT_EQ(world.truth().screen, ScreenId::StartPrompt);
    EXPECT_EQ(world.truth().races_finished, 0);
    world.tap("esc");  // leaving the event from its start line
    EXPECT_EQ(world.truth().screen, ScreenId::FreeRoam);
}

TEST_F(RaceWorld, SkillCarOffTheFirstScreenIsReachedByBrandListAndPages) {
    Scenario s = scenario();
    // Driving a consumable copy; the skill car sits on the second page of its brand.
    s.owned_cars = {{"consumable", 2, false, false, 0},
                    {"tsuru_mori", 13, false, false, 0},
                    {"skill", 1, false, true, 0}};
    // Position 0 is the first consumable copy. The list opens at the driven car, so the skill car
    // is out of sight until its brand is chosen.
    s.driving = 0;
    World world(s, clock);
    open_event(world, clock, "123456789");
    clock.advance(2.1);
    world.tap("enter");
    world.tap("enter");
    EXPECT_FALSE(testing::element_centre(world, "skillcar.png"));
    world.tap("backspace");
    EXPECT_EQ(world.truth().screen, ScreenId::BrandList);
    ASSERT_TRUE(click_element(world, "skillcarbrand.png"));
    EXPECT_EQ(world.truth().list_brand, car_models()[static_cast<size_t>(skill_model())].brand);
    EXPECT_FALSE(testing::element_centre(world, "skillcar.png"));
    // Four presses to the right turn one page. The 13 other cars of the brand overfill the first
    // page, which leaves the skill car on page 1, counted from 0.
    testing::tap_many(world, clock, "right", 4, 0.16);
    EXPECT_EQ(world.truth().list_page, 1);
    ASSERT_TRUE(click_element(world, "skillcar.png"));
    world.tap("enter");
    EXPECT_EQ(world.truth().driving_model, skill_model());
}

TEST_F(RaceWorld, VideoMemoryErrorStopsTheChosenDriveAndSwallowsInput) {
    Scenario s = scenario();
    // Picks the first race, with the error due 3 seconds into it. The 30 seconds held below would
    // complete a 20-second drive, so a finished count of 0 shows that the error came first.
    s.vram_error_at_race = 1;
    s.vram_error_delay = 3.0;
    World world(s, clock);
    open_event(world, clock, "123456789");
    clock.advance(2.1);
    world.tap("enter");
    world.tap("enter");
    ASSERT_TRUE(click_element(world, "skillcar.png"));
    world.tap("enter");
    ASSERT_TRUE(click_element(world, "start.png"));
    world.key_down("w");
    world.key_down("up");
    clock.advance(30.0);
    EXPECT_EQ(world.truth().screen, ScreenId::VramError);
    EXPECT_EQ(world.truth().races_finished, 0);
    EXPECT_TRUE(testing::element_centre(world, "VRAMNE.png"));
    world.tap("esc");
    EXPECT_EQ(world.truth().screen, ScreenId::VramError);
}

// The pop-up is reported apart from the screen, which stays free roam beneath it. The esc sent
// meanwhile is lost, and the same key works once the pop-up is closed.
TEST_F(RaceWorld, PopUpBlocksKeysUntilItsExitButtonIsClicked) {
    Scenario s = scenario();
    s.popups_at = {5.0};
    World world(s, clock);
    clock.advance(6.0);
    EXPECT_TRUE(world.truth().popup);
    world.tap("esc");
    EXPECT_EQ(world.truth().screen, ScreenId::FreeRoam);
    ASSERT_TRUE(click_element(world, "exit-b.png"));
    EXPECT_FALSE(world.truth().popup);
    world.tap("esc");
    EXPECT_EQ(world.truth().screen, ScreenId::PauseMenu);
}

TEST_F(RaceWorld, SlowScreensShowLoadingFirst) {
    Scenario s = scenario();
    // With a spread of zero, loading takes exactly 2 seconds, so one advance of that length is
    // enough to finish it.
    s.slow_screens["creative_hub"] = {2.0, 0.0};
    World world(s, clock);
    world.tap("esc");
    testing::tap_many(world, clock, "pagedown", 4);
    ASSERT_TRUE(click_element(world, "eventlab.png"));
    EXPECT_EQ(world.truth().screen, ScreenId::Loading);
    // The key is dropped and not kept for later: a delayed esc would have left the creative hub
    // for the pause menu, and the last check would fail.
    world.tap("esc");  // ignored while loading
    clock.advance(2.0);
    EXPECT_EQ(world.truth().screen, ScreenId::CreativeHub);
}

}  // namespace
}  // namespace korvane::sim
