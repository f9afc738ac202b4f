/*
 * Drives a simulated game world with key taps, clicks and a virtual clock, and checks what buying,
 * choosing and upgrading cars does to screens, credits, skill points and the garage. The helpers
 * walk fixed stretches of the menus and depend on the starting screen: open_vehicle_menu needs
 * free roam, pick_new_copy needs the vehicle menu, and walk_mastery needs the mastery grid. Each
 * test fills in a Scenario, builds a World from it, sends input, then compares truth() snapshots
 * and the images that element_centre finds on the screen. Waiting means advancing the clock, so
 * the pauses between keys are exact.
 */
#include <gtest/gtest.h>

#include "sim/catalogue.h"
#include "sim/world.h"
#include "sim_test_util.h"
#include "support/clock.h"

namespace korvane::sim {
namespace {

using testing::click_element;
using testing::element_centre;
using testing::open_consumable_brand_in_collection;
using testing::open_consumable_in_collection;
using testing::tap_many;

// The model is used as a position in car_models() with no range check here; a negative value would
// turn into a huge index through the cast.
int brand_of(int model) {
    return car_models()[static_cast<size_t>(model)].brand;
}

// Both conditions must hold for a car to count, so new cars of other models and driven copies of
// the consumable add 0. The bool is added as 0 or 1.
int new_copies(const GroundTruth& t) {
    int n = 0;
    for (const auto& c : t.cars) {
        n += c.model == consumable_model() && c.is_new;
    }
    return n;
}

// Must start on the collection's car list. Space opens the purchase options, down moves off the
// test drive entry, the first enter asks for confirmation, the second buys or is refused, and the
// third closes either result. The same five keys therefore end on the car list whether or not the
// credits were enough, which lets callers repeat them blindly.
void purchase_keys(World& world, VirtualClock& clock) {
    for (const char* k : {"space", "down", "enter", "enter", "enter"}) {
        world.tap(k);
        clock.advance(0.6);
    }
}

TEST(GarageWorld, PurchasesBuyOneCopyEachUntilCreditsRunShort) {
    VirtualClock clock;
    Scenario s;
    // Enough for three purchases with 500 left over, so the fourth round of the loop is the one
    // refused and the 500 must remain untouched.
    s.credits = 3 * kConsumablePrice + 500;
    World world(s, clock);
    open_consumable_in_collection(world, clock);
    ASSERT_EQ(world.truth().screen, ScreenId::CarList);
    EXPECT_EQ(world.truth().list_context, ListContext::Collection);
    for (int i = 0; i < 4; ++i) {
        purchase_keys(world, clock);
        EXPECT_EQ(world.truth().screen, ScreenId::CarList) << i;
    }
    GroundTruth t = world.truth();
    EXPECT_EQ(t.cars_bought, 3);
    EXPECT_EQ(t.purchases_refused, 1);
    EXPECT_EQ(t.credits, 500);
    EXPECT_EQ(new_copies(t), 3);
    // Five ESC presses leave the collection; the fifth reopens the menu from free roam.
    tap_many(world, clock, "esc", 5, 0.8);
    EXPECT_EQ(world.truth().screen, ScreenId::PauseMenu);
    EXPECT_EQ(world.truth().menu_tab, 0);
}

// Credits equal the price exactly: the first purchase must succeed on an equal balance and leave
// 0, so the second one is refused.
TEST(GarageWorld, APurchaseShowsTheDoneBannerOnlyWhenTheCarIsSold) {
    VirtualClock clock;
    Scenario s;
    s.credits = kConsumablePrice;
    World world(s, clock);
    open_consumable_in_collection(world, clock);
    for (const char* k : {"space", "down", "enter", "enter"}) {
        // Checked before each key, so the banner must be absent on the list, the options and the
        // confirmation, and must not appear before the last enter.
        EXPECT_FALSE(element_centre(world, "purchasedone.png")) << k;
        world.tap(k);
        clock.advance(0.6);
    }
    EXPECT_EQ(world.truth().screen, ScreenId::PurchaseDone);
    EXPECT_TRUE(element_centre(world, "purchasedone.png"));
    // Closes the banner and returns to the car list, where the next space has to land to open the
    // purchase options again.
    world.tap("enter");
    for (const char* k : {"space", "down", "enter", "enter"}) {
        world.tap(k);
        clock.advance(0.6);
    }
    EXPECT_EQ(world.truth().screen, ScreenId::PurchaseRefused);
    EXPECT_FALSE(element_centre(world, "purchasedone.png"));
    EXPECT_EQ(world.truth().cars_bought, 1);
    EXPECT_EQ(world.truth().purchases_refused, 1);
}

TEST(GarageWorld, ACollectionWithoutTheConsumableCarShowsTheMakersOtherCars) {
    VirtualClock clock;
    Scenario s;
    s.consumable_in_collection = false;
    World world(s, clock);
    // A fatal assertion inside a helper returns from that helper alone; this wrapper stops the
    // test too, so the checks below do not run on the wrong screen.
    ASSERT_NO_FATAL_FAILURE(open_consumable_brand_in_collection(world, clock));
    EXPECT_EQ(world.truth().screen, ScreenId::CarList);
    EXPECT_EQ(world.truth().list_brand, brand_of(consumable_model()));
    EXPECT_FALSE(element_centre(world, "consumablecar.png"));
    // The maker's other cars are still on sale.
    world.tap("space");
    clock.advance(0.6);
    EXPECT_EQ(world.truth().screen, ScreenId::PurchaseOptions);
}

// The journal entry opens on a double click. A single click must find the entry and still leave
// the pause menu showing.
TEST(GarageWorld, SingleClicksOnDoubleClickEntriesOnlySelect) {
    VirtualClock clock;
    World world(Scenario{}, clock);
    world.tap("esc");
    ASSERT_TRUE(click_element(world, "collectionjournal.png"));
    EXPECT_EQ(world.truth().screen, ScreenId::PauseMenu);
}

// Main menu -> cars tab -> buy new and used -> vehicle menu, as the wheelspin task goes.
void open_vehicle_menu(World& world, VirtualClock& clock) {
    // The first key opens the pause menu only from free roam. If the menu were already open, esc
    // would close it and the keys after it would go astray.
    world.tap("esc");
    world.tap("pagedown");
    clock.advance(1.0);
    ASSERT_TRUE(click_element(world, "BNandUC.png"));
    clock.advance(0.8);
    // The click has already opened the buy and sell screen; this enter must leave it there, as the
    // next assertion checks.
    world.tap("enter");
    ASSERT_EQ(world.truth().screen, ScreenId::BuyAndSell);
    ASSERT_TRUE(element_centre(world, "buyandsell-w.png"));
    world.tap("pagedown");
    clock.advance(0.5);
    ASSERT_EQ(world.truth().screen, ScreenId::VehicleMenu);
}

// Vehicle menu -> design and paint -> choose car -> consumable brand -> the page with a
// new copy, clicked.
void pick_new_copy(World& world, VirtualClock& clock) {
    ASSERT_TRUE(click_element(world, "designpaint-w.png"));
    clock.advance(1.0);
    ASSERT_TRUE(click_element(world, "choosecar-b.png"));
    clock.advance(1.5);
    // Switches from the car list, which opens at the driven car, to the brand list, where the
    // wanted brand can be clicked.
    world.tap("backspace");
    clock.advance(1.0);
    ASSERT_TRUE(click_element(world, "CCbrand.png"));
    clock.advance(1.0);
    // Four right presses move the list by one page, and the search looks at the current page
    // before moving on. The limit of 85 pages keeps a missing tile from looping forever; the click
    // after the loop then fails the assertion.
    for (int page = 0; page < 85 && !element_centre(world, "newCC.png"); ++page) {
        tap_many(world, clock, "right", 4, 0.16);
    }
    ASSERT_TRUE(click_element(world, "newCC.png"));
    clock.advance(1.2);
}

// The mastery walk with the default skill path.
void walk_mastery(World& world, VirtualClock& clock) {
    // Unlocks the starting cell at the bottom left, before any move. This result is not tested for
    // a shortage, so callers provide points for at least this cell.
    world.tap("enter");
    clock.advance(1.0);
    for (const char* dir : {"right", "up", "up", "up", "left"}) {
        world.tap(dir);
        clock.advance(0.12);
        world.tap("enter");
        clock.advance(0.5);
        // The notice takes the next enter as its dismissal, so carrying on would close it and hide
        // the shortage from the caller. Returning here leaves it on the screen to be checked.
        if (world.truth().screen == ScreenId::SkillPointsNotice) {
            return;
        }
    }
}

TEST(GarageWorld, WheelspinPathUnlocksTheGridAndSpendsTheNewCopy) {
    VirtualClock clock;
    Scenario s;
    // Six cells are unlocked on the full path and 4 points must remain, so each cell costs 1 in
    // this scenario.
    s.skill_points = 10;
    s.owned_cars = default_garage();
    s.owned_cars.push_back({"consumable", 1, true, false, 0});
    World world(s, clock);
    open_vehicle_menu(world, clock);
    pick_new_copy(world, clock);
    world.tap("enter");
    clock.advance(1.0);
    GroundTruth t = world.truth();
    ASSERT_EQ(t.screen, ScreenId::PaintCar);
    EXPECT_TRUE(element_centre(world, "spraycar-w.png"));
    EXPECT_EQ(t.driving_model, consumable_model());
    EXPECT_EQ(new_copies(t), 0);  // driven: no longer new
    // Remembers which car was driven, so that its unlocked cells can be found in a later snapshot
    // among other copies of the same model.
    int copy = t.driving_car;

    world.tap("esc");
    EXPECT_TRUE(element_centre(world, "choosecar-b.png"));  // still in design and paint
    world.tap("esc");
    ASSERT_TRUE(element_centre(world, "UandT-w.png"));
    ASSERT_TRUE(click_element(world, "UandT-w.png"));
    clock.advance(0.8);
    ASSERT_TRUE(click_element(world, "clsldcnw.png"));
    clock.advance(0.8);
    EXPECT_FALSE(element_centre(world, "EXPwU.png"));
    walk_mastery(world, clock);
    t = world.truth();
    EXPECT_EQ(t.skill_points, 4);
    for (const auto& c : t.cars) {
        // A cell's bit is row * 4 + column, with row 0 at the top. The path visits (3,0), (3,1),
        // (2,1), (1,1), (0,1) and (0,0), which gives bits 12, 13, 9, 5, 1 and 0.
        if (c.id == copy) {
            // Bottom-left, then right, up, up, up, left: bits of rows 3..0.
            EXPECT_EQ(c.mastery, (1 << 12) | (1 << 13) | (1 << 9) | (1 << 5) | (1 << 1) | 1);
        }
    }
    EXPECT_TRUE(element_centre(world, "EXPwU.png"));

    // Back to the vehicle menu, then into the liked skill car through "my cars".
    world.tap("esc");
    clock.advance(1.4);
    world.tap("esc");
    clock.advance(1.0);
    ASSERT_EQ(world.truth().screen, ScreenId::VehicleMenu);
    // The menu was last used on a lower entry, so the cursor is moved up to my cars, the top
    // entry, before enter opens it.
    tap_many(world, clock, "up", 6, 0.05);
    world.tap("enter");
    clock.advance(2.0);
    ASSERT_EQ(world.truth().list_context, ListContext::MyCars);
    world.tap("backspace");
    ASSERT_TRUE(click_element(world, "skillcarbrand.png"));
    // In the my cars list a click on a tile goes straight to the action screen, with no enter
    // needed in between.
    ASSERT_TRUE(click_element(world, "skillcar.png"));
    ASSERT_EQ(world.truth().screen, ScreenId::CarAction);
    ASSERT_TRUE(click_element(world, "rc.png"));
    clock.advance(1.5);
    world.tap("tab");
    t = world.truth();
    EXPECT_EQ(t.screen, ScreenId::FreeRoam);
    EXPECT_EQ(t.driving_model, skill_model());
}

TEST(GarageWorld, ShortSkillPointsShowTheNoticeAndEnterDismissesIt) {
    VirtualClock clock;
    Scenario s;
    // At 1 point a cell, the starting cell and the one to its right use up both points. The next
    // cell, one up, raises the notice with 0 points left.
    s.skill_points = 2;
    s.mastery_cell_cost = 1;
    s.owned_cars = {{"consumable", 1, true, false, 0}, {"skill", 1, false, true, 0}};
    s.driving = 1;
    World world(s, clock);
    open_vehicle_menu(world, clock);
    pick_new_copy(world, clock);
    world.tap("enter");
    world.tap("esc");
    world.tap("esc");
    ASSERT_TRUE(click_element(world, "UandT-w.png"));
    ASSERT_TRUE(click_element(world, "clsldcnw.png"));
    walk_mastery(world, clock);
    GroundTruth t = world.truth();
    EXPECT_EQ(t.screen, ScreenId::SkillPointsNotice);
    EXPECT_TRUE(element_centre(world, "SPNE.png"));
    EXPECT_EQ(t.skill_points, 0);
    // Closes the notice and returns to the mastery grid; the two esc presses then go back through
    // upgrades and tuning to the vehicle menu.
    world.tap("enter");
    world.tap("esc");
    world.tap("esc");
    EXPECT_EQ(world.truth().screen, ScreenId::VehicleMenu);
}

TEST(GarageWorld, PerCellCostsAreChargedAndTheVideoMemoryErrorShowsAtItsMoment) {
    VirtualClock clock;
    Scenario s;
    s.skill_points = 5;
    s.mastery_costs = std::vector<int>(16, 1);
    s.mastery_costs[13] = 4;  // (3,1), the second cell of the path
    s.owned_cars = {{"consumable", 1, true, false, 0}, {"skill", 1, false, true, 0}};
    s.driving = 1;
    // The walk through the menus takes far less than 600 simulated seconds, so the error cannot
    // disturb it. Advancing by a full 600 afterwards passes this moment however long the walk
    // took.
    s.vram_error_at = 600.0;
    World world(s, clock);
    open_vehicle_menu(world, clock);
    pick_new_copy(world, clock);
    world.tap("enter");
    world.tap("esc");
    world.tap("esc");
    ASSERT_TRUE(click_element(world, "UandT-w.png"));
    ASSERT_TRUE(click_element(world, "clsldcnw.png"));
    walk_mastery(world, clock);
    GroundTruth t = world.truth();
    // 1 + 4 points for the first two cells; the third is short.
    EXPECT_EQ(t.screen, ScreenId::SkillPointsNotice);
    EXPECT_EQ(t.skill_points, 0);
    clock.advance(600.0);
    world.tap("enter");  // swallowed by the error screen
    EXPECT_EQ(world.truth().screen, ScreenId::VramError);
}

TEST(GarageWorld, EnterOnTheVehicleMenuActivatesTheSelectedEntry) {
    VirtualClock clock;
    World world(Scenario{}, clock);
    open_vehicle_menu(world, clock);
    world.tap("down");
    // The entry shows this image when the cursor is on it; helpers that click it unselected look
    // for designpaint-w.png instead.
    ASSERT_TRUE(element_centre(world, "designpaint-b.png"));
    world.tap("enter");
    EXPECT_EQ(world.truth().screen, ScreenId::DesignPaint);
    world.tap("enter");  // choose car is selected on arrival
    EXPECT_EQ(world.truth().list_context, ListContext::Design);
    // The list opens at the driven car, so its brand is expected here and not the first brand of
    // the catalogue.
    EXPECT_EQ(world.truth().list_brand, brand_of(skill_model()));
}

TEST(GarageWorld, BoughtCopiesAppearAsNewTilesAtTheEndOfTheirBrand) {
    VirtualClock clock;
    Scenario s;
    s.owned_cars = {{"consumable", 30, false, false, 0x1000}, {"skill", 1, false, true, 0}};
    // Counts positions across all copies, not entries of owned_cars: the 30 consumable copies take
    // 0 to 29, so 30 is the skill car.
    s.driving = 30;
    World world(s, clock);
    open_consumable_in_collection(world, clock);
    purchase_keys(world, clock);
    purchase_keys(world, clock);
    tap_many(world, clock, "esc", 5, 0.8);
    // The five presses before this end with the pause menu open. One more closes it, because
    // open_vehicle_menu has to start from free roam.
    world.tap("esc");
    open_vehicle_menu(world, clock);
    ASSERT_TRUE(click_element(world, "designpaint-w.png"));
    ASSERT_TRUE(click_element(world, "choosecar-b.png"));
    world.tap("backspace");
    ASSERT_TRUE(click_element(world, "CCbrand.png"));
    int pages = 0;
    while (!element_centre(world, "newCC.png") && pages < 85) {
        tap_many(world, clock, "right", 4, 0.16);
        ++pages;
    }
    EXPECT_EQ(pages, 2);  // 32 copies: the new ones are entries 30 and 31, on the third page
    int tags = 0;
    // Looks at the elements on the current page alone, so a count of 2 also proves that both
    // bought copies share that page.
    for (const auto& e : world.elements()) {
        tags += e.tmpl == "newcartag.png";
    }
    EXPECT_EQ(tags, 2);
}

}  // namespace
}  // namespace korvane::sim
