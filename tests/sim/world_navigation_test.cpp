/*
 * Checks the screen graph of the simulated game from a table: each row gives a route to a screen,
 * one key to press there, and the screen and log entries that must follow. navigation_cases builds
 * the longer routes from shorter ones, follow plays a route step by step into a World, and the
 * test then presses the key and compares the new part of the event log exactly. Each row gets its
 * own clock, scenario and world, so rows cannot affect one another and may stand in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/world.h"
#include "sim_test_util.h"
#include "support/clock.h"

namespace korvane::sim {
namespace {

// A way from the start to a screen: key taps ("esc"), "click IMAGE", "double IMAGE" (a double
// click on the element cut as IMAGE), "type DIGITS", "hold KEY", "release KEY", "wait SECONDS".
using Route = std::vector<std::string>;

// Takes the left route by value, so extending a named route leaves that route unchanged for the
// next one built on it. Route is just an alias of a standard vector, so argument-dependent lookup
// would not search this namespace; the operator is found because its users are in the same one.
Route operator+(Route a, const Route& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Splits a step at its first space, so "type 123456789" becomes the verb type and the argument
// 123456789, while "esc" has no space and is one whole word. Whatever matches none of the known
// verbs is tapped as a key, so a misspelt verb is sent to the world as a key name and not reported
// here.
void follow(World& world, VirtualClock& clock, const Route& route) {
    for (const std::string& step : route) {
        std::size_t space = step.find(' ');
        std::string verb = step.substr(0, space);
        std::string arg = space == std::string::npos ? "" : step.substr(space + 1);
        if (verb == "click" || verb == "double") {
            // A failure returns from follow alone and leaves the rest of the route unplayed. The
            // caller's check of the starting screen comes next.
            ASSERT_TRUE(testing::click_element(world, arg, verb == "double")) << step;
        } else if (verb == "type") {
            testing::type_code(world, clock, arg);
        } else if (verb == "hold") {
            world.key_down(arg);
        } else if (verb == "release") {
            world.key_up(arg);
        } else if (verb == "wait") {
            // The pause after each step is added to this, so "wait 2.1" moves the clock by 2.2
            // seconds in total. Text that is not a number makes stod throw.
            clock.advance(std::stod(arg));
        } else {
            world.tap(step);
        }
        clock.advance(0.1);
    }
}

// Used through the plain function pointer in NavCase. Without credits the same confirmation key
// leads to the refusal and not to the finished purchase.
void broke(Scenario& s) {
    s.credits = 0;
}

// Without the pop-up, enter on the results goes straight to free roam instead of the rating
// screen.
void no_rating_popup(Scenario& s) {
    s.rating_popup = false;
}

// Rows fill these fields by position, so reordering them changes the meaning of the whole table.
// The later ones have defaults and can be left out, but a row that sets a late field must fill
// those before it: a row with a scenario writes {}, -1, {} for log, tab and list when it has
// nothing to check there.
struct NavCase {
    Route route;  // from the start to `from`
    ScreenId from;
    std::string key;
    ScreenId to;                            // `from`: the key does not change the screen
    // Holds the entries special to the key, such as a purchase or a search. The test adds the key
    // down, screen and key up entries itself, so they must not be repeated here.
    std::vector<std::string> logged = {};   // between the key's down and the screen change
    int menu_tab = -1;                      // checked when not -1
    std::optional<ListContext> list = {};   // checked when set
    void (*scenario)(Scenario&) = nullptr;  // changes to the default scenario
};

std::vector<NavCase> navigation_cases() {
    using enum ScreenId;
    // Each route below extends an earlier one, so a change to a short route moves all the rows
    // built on it. For example, search_menu plays esc, four pagedown, the two clicks and then
    // backspace.
    const Route pause = {"esc"};
    const Route hub =
        pause + Route{"pagedown", "pagedown", "pagedown", "pagedown", "click eventlab.png"};
    const Route browser = hub + Route{"click playenent.png"};
    const Route search_menu = browser + Route{"backspace"};
    // The search menu opens with the cursor on filters, so up is needed before enter opens the
    // share code dialog.
    const Route dialog = search_menu + Route{"up", "enter"};
    // The first enter finishes the digits and stays in the dialog; down and the second enter then
    // start the search. No waiting follows, so the route ends while the search is still pending.
    const Route pending = dialog + Route{"type 123456789", "enter", "down", "enter"};
    // Differs from pending in its code and in the wait, which lets the search finish with no event
    // found. event_info uses the same wait after a code that does exist.
    const Route not_found = dialog + Route{"type 987654321", "enter", "down", "enter", "wait 2.1"};
    const Route event_info = pending + Route{"wait 2.1"};
    const Route event_mode = event_info + Route{"enter"};
    const Route race_list = event_mode + Route{"enter"};
    const Route start_prompt = race_list + Route{"enter"};
    const Route driving = start_prompt + Route{"click start.png"};
    // Progress needs both keys held, so both go down before the 31 seconds that finish the drive.
    // They are released within the route, which keeps their log entries out of the part compared
    // later.
    const Route results =
        driving + Route{"hold w", "hold up", "wait 31", "release w", "release up"};
    const Route journal = pause + Route{"double collectionjournal.png"};
    const Route explorer = journal + Route{"double masterexplorer.png"};
    const Route collection = explorer + Route{"double carcollection.png"};
    const Route options = collection + Route{"space"};
    // The purchase options open on the test drive entry, where enter does nothing, so down has to
    // come first.
    const Route confirm = options + Route{"down", "enter"};
    const Route buy_and_sell = pause + Route{"pagedown", "click BNandUC.png"};
    const Route vehicle = buy_and_sell + Route{"pagedown"};
    // A freshly opened vehicle menu has the cursor on my cars, so enter alone opens that list. The
    // design and tuning routes click their entries instead.
    const Route my_cars = vehicle + Route{"enter"};
    const Route design = vehicle + Route{"click designpaint-w.png"};
    // Choose car is already selected when design and paint opens, so no cursor move is needed.
    const Route design_list = design + Route{"enter"};
    const Route tuning = vehicle + Route{"click UandT-w.png"};
    // The default scenario lacks the points for even the first cell, so enter on this screen
    // brings up the notice that later rows start from.
    const Route mastery = tuning + Route{"click clsldcnw.png"};
    // The driven copy is the second of its brand: the lists open at it.
    const std::string driving_log = "driving car 2 tsuru_hoshi";

    // To read a row, take {pause, PauseMenu, "pagedown", PauseMenu, {"tab 1"}, 1}: after esc,
    // pagedown must keep the pause menu, log "tab 1" between key down and key up, and leave tab 1
    // open. Two rows may share a route and a key yet end differently because of the scenario:
    // confirm with enter reaches PurchaseDone by default and PurchaseRefused with broke.
    return {
        // Plain moves.
        {{"esc", "pagedown", "esc"}, FreeRoam, "esc", PauseMenu, {}, 0},
        {pause, PauseMenu, "esc", FreeRoam},
        {hub, CreativeHub, "esc", PauseMenu, {}, 4},
        {browser, EventBrowser, "esc", CreativeHub},
        {browser, EventBrowser, "backspace", EventSearchMenu},
        {search_menu, EventSearchMenu, "esc", EventBrowser},
        {pending, SearchPending, "esc", EventBrowser},
        {not_found, RaceNotFound, "esc", EventBrowser},
        {not_found, RaceNotFound, "enter", EventBrowser},
        {event_info, EventInfo, "esc", EventBrowser},
        {event_info, EventInfo, "enter", EventMode},
        {event_mode, EventMode, "esc", EventInfo},
        {event_mode, EventMode, "enter", CarList, {}, -1, ListContext::Race},
        {race_list + Route{"backspace"}, BrandList, "esc", CarList},
        {race_list + Route{"backspace"}, BrandList, "backspace", CarList},
        {my_cars + Route{"enter"}, CarAction, "enter", CarList, {driving_log}},
        {my_cars + Route{"enter"}, CarAction, "esc", CarList},
        {my_cars + Route{"enter"}, CarAction, "tab", FreeRoam},
        {start_prompt, StartPrompt, "esc", FreeRoam},
        {driving, Driving, "esc", DrivePause},
        {driving + Route{"esc"}, DrivePause, "esc", Driving},
        {results, Results, "x", RestartConfirm},
        {results, Results, "esc", FreeRoam},
        {results + Route{"x"}, RestartConfirm, "enter", StartPrompt, {"event restarted"}},
        {results + Route{"x"}, RestartConfirm, "esc", Results},
        {results + Route{"enter"}, Rating, "enter", FreeRoam, {"rated like"}},
        {results + Route{"enter"}, Rating, "esc", FreeRoam},
        {journal, CollectionJournal, "esc", PauseMenu, {}, 0},
        {explorer, Explorer, "esc", CollectionJournal},
        {options, PurchaseOptions, "esc", CarList, {}, -1, ListContext::Collection},
        {confirm, PurchaseConfirm, "esc", PurchaseOptions},
        {confirm + Route{"enter"}, PurchaseDone, "enter", CarList},
        {confirm + Route{"enter"}, PurchaseDone, "esc", CarList},
        {confirm + Route{"enter"}, PurchaseRefused, "enter", CarList, {}, -1, {}, broke},
        {confirm + Route{"enter"}, PurchaseRefused, "esc", CarList, {}, -1, {}, broke},
        {buy_and_sell, BuyAndSell, "pagedown", VehicleMenu},
        {buy_and_sell, BuyAndSell, "esc", PauseMenu, {}, 1},
        {buy_and_sell, BuyAndSell, "tab", FreeRoam},
        {vehicle, VehicleMenu, "pageup", BuyAndSell},
        {vehicle, VehicleMenu, "esc", PauseMenu, {}, 1},
        {vehicle, VehicleMenu, "tab", FreeRoam},
        {design, DesignPaint, "esc", VehicleMenu},
        {design_list + Route{"enter"}, PaintCar, "esc", DesignPaint},
        {tuning, UpgradesTuning, "esc", VehicleMenu},
        {mastery + Route{"enter"}, SkillPointsNotice, "enter", CarMastery},
        {mastery + Route{"enter"}, SkillPointsNotice, "esc", CarMastery},

        // Keys a screen does not know.
        {{}, FreeRoam, "enter", FreeRoam},
        {start_prompt, StartPrompt, "enter", StartPrompt},
        {explorer, Explorer, "enter", Explorer},

        // Keys that depend on a cursor, the list's context, the credits or the scenario.
        {pause, PauseMenu, "pagedown", PauseMenu, {"tab 1"}, 1},
        {pause, PauseMenu, "pageup", PauseMenu, {}, 0},
        {search_menu, EventSearchMenu, "enter", EventSearchMenu},  // the cursor is on filters
        // The search menu opens on filters again after the cursor was moved up.
        {search_menu + Route{"up", "esc", "backspace"}, EventSearchMenu, "enter", EventSearchMenu},
        {search_menu + Route{"up"}, EventSearchMenu, "enter", ShareCodeDialog},
        {dialog, ShareCodeDialog, "esc", EventSearchMenu},
        {dialog + Route{"type 1"}, ShareCodeDialog, "esc", ShareCodeDialog},  // ends editing
        {dialog + Route{"type 123456789", "enter", "down"},
         ShareCodeDialog,
         "enter",
         SearchPending,
         {"search 123456789"}},
        {race_list, CarList, "esc", EventInfo},
        {race_list, CarList, "tab", CarList},
        {race_list, CarList, "enter", StartPrompt, {driving_log}},
        {race_list, CarList, "space", CarList},
        {race_list, CarList, "backspace", BrandList},
        {race_list + Route{"backspace"}, BrandList, "enter", CarList, {"brand TSURU"}},
        {design_list, CarList, "esc", DesignPaint},
        {design_list, CarList, "tab", FreeRoam},
        {design_list, CarList, "enter", PaintCar, {driving_log}},
        {my_cars, CarList, "esc", VehicleMenu},
        {my_cars, CarList, "tab", FreeRoam},
        {my_cars, CarList, "enter", CarAction},
        {collection, CarList, "esc", Explorer},
        {collection, CarList, "tab", CarList},
        {collection, CarList, "enter", CarList},
        {collection, CarList, "space", PurchaseOptions},
        {results, Results, "enter", Rating},
        {results, Results, "enter", FreeRoam, {}, -1, {}, no_rating_popup},
        {options, PurchaseOptions, "enter", PurchaseOptions},  // the cursor is on test drive
        {options + Route{"down"}, PurchaseOptions, "enter", PurchaseConfirm},
        {confirm, PurchaseConfirm, "enter", PurchaseDone, {"bought car 22 boreal_fjord"}},
        {confirm, PurchaseConfirm, "enter", PurchaseRefused, {"purchase refused"}, -1, {}, broke},
        {vehicle, VehicleMenu, "enter", CarList, {}, -1, ListContext::MyCars},
        {vehicle + Route{"down"}, VehicleMenu, "enter", DesignPaint},
        {vehicle + Route{"down", "down"}, VehicleMenu, "enter", UpgradesTuning},
        {design, DesignPaint, "enter", CarList, {}, -1, ListContext::Design},
        {design + Route{"down"}, DesignPaint, "enter", DesignPaint},
        {tuning, UpgradesTuning, "enter", UpgradesTuning},
        {tuning + Route{"down", "down"}, UpgradesTuning, "enter", CarMastery},
        {mastery, CarMastery, "esc", UpgradesTuning},
        {mastery, CarMastery, "enter", SkillPointsNotice, {"skill points short"}},
    };
}

// Every plain move of the navigation and the stateful keys beside them: the screen the key
// shows and exactly what it logs on the way.
TEST(Navigation, EachKeyOnEachScreenLeadsWhereTheGameGoes) {
    for (const NavCase& c : navigation_cases()) {
        // Adds the starting screen and the key to each failure message inside this round, since
        // the line number is the same for all rows.
        SCOPED_TRACE(std::string(screen_name(c.from)) + " + " + c.key);
        VirtualClock clock;
        Scenario s;
        // Rows that choose a car press enter without moving the cursor, so they depend on the list
        // opening at this car. Another value would no longer match the car named in driving_log.
        s.driving = 1;
        // Runs before the World is built from the scenario, and after the default driven car is
        // set, so a row could replace that too.
        if (c.scenario) {
            c.scenario(s);
        }
        World world(s, clock);
        follow(world, clock, c.route);
        // If the route went wrong, the key would be tested on another screen and mean nothing, so
        // this ends the whole test and later rows do not run.
        ASSERT_EQ(world.truth().screen, c.from);
        // Marks where the route's own entries end. The comparison starts at this position, so the
        // route can log whatever it likes.
        std::size_t before = world.truth().events.size();

        world.tap(c.key);

        GroundTruth t = world.truth();
        EXPECT_EQ(t.screen, c.to);
        // The order matters: the screen changes while the key goes down, before its release is
        // logged. Esc on the creative hub must give "key down esc", the screen entry for the pause
        // menu, then "key up esc". A key that keeps the screen must log no screen entry at all.
        std::vector<std::string> expected = {"key down " + c.key};
        expected.insert(expected.end(), c.logged.begin(), c.logged.end());
        if (c.to != c.from) {
            expected.push_back(std::string("screen ") + screen_name(c.to));
        }
        expected.push_back("key up " + c.key);
        // Compares the whole remainder of the log, so an extra or missing entry fails as surely as
        // a wrong one. The cast gives the iterator the signed offset type it adds.
        EXPECT_EQ(std::vector<std::string>(t.events.begin() + static_cast<std::ptrdiff_t>(before),
                                           t.events.end()),
                  expected);
        // Tab 0 is a real expectation, which is why -1 marks a row with nothing to check.
        if (c.menu_tab >= 0) {
            EXPECT_EQ(t.menu_tab, c.menu_tab);
        }
        if (c.list) {
            EXPECT_EQ(t.list_context, *c.list);
        }
    }
}

}  // namespace
}  // namespace korvane::sim
