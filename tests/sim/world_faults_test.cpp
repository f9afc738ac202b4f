// The simulated game's unkind knobs, each doing what it says: live frames (no two grabs the
// same, the reference images still found where the game shows them and nowhere else), late
// and skipped screens, the HDR wash, a frozen grabber and a drive that never finishes; and
// the scenario file refusing screen names the game does not have.

#include <gtest/gtest.h>

#include <algorithm>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "sim/factory_templates.h"
#include "sim/scenario.h"
#include "sim/world.h"
#include "sim_test_util.h"
#include "support/clock.h"

namespace korvane::sim {
namespace {

using testing::click_element;
using testing::open_consumable_in_collection;

// The whole primary monitor as a BGR picture, so pixel positions in it are counted from that
// monitor's corner.
cv::Mat grab(World& world) {
    const platform::Rect r = world.primary_monitor();
    return world.grab_desktop(r);
}

// The highest normalised correlation over all positions, where 1.0 is a perfect match. Both
// pictures are turned to gray first, because matchTemplate needs the same type on both sides and a
// template may carry an alpha channel.
double best_gray_score(const cv::Mat& screen, const cv::Mat& tmpl) {
    cv::Mat gs;
    cv::Mat gt;
    cv::cvtColor(screen, gs, cv::COLOR_BGR2GRAY);
    cv::cvtColor(tmpl, gt, tmpl.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
    cv::Mat result;
    cv::matchTemplate(gs, gt, result, cv::TM_CCOEFF_NORMED);
    double best = 0.0;
    cv::minMaxLoc(result, nullptr, &best);
    return best;
}

// The knobs must survive reading, writing and reading again. A plain number in slow_screens is
// short for a delay without jitter: 2 becomes {2.0, 0.0}.
TEST(ScenarioScreens, TheNewKnobsReadAndWriteBack) {
    auto s = parse_scenario(R"({
        "live_frames": true, "hdr": true, "frozen_grabs_at": 12.5, "black_grabs_at": 30,
        "missing_screens": ["purchase_done", "rating"],
        "slow_screens": {"purchase_confirm": 2, "purchase_refused": {"delay": 1, "jitter": 0.5}},
        "drive_never_finishes": true
    })");
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->live_frames);
    EXPECT_TRUE(s->hdr);
    EXPECT_EQ(s->frozen_grabs_at, 12.5);
    EXPECT_EQ(s->black_grabs_at, 30.0);
    EXPECT_EQ(s->missing_screens, (std::vector<std::string>{"purchase_done", "rating"}));
    EXPECT_EQ(s->slow_screens.at("purchase_confirm"), (Delay{2.0, 0.0}));
    EXPECT_TRUE(s->drive_never_finishes);
    auto back = parse_scenario(scenario_to_json(*s));
    ASSERT_TRUE(back);
    // Comparing the two texts covers all that the writer puts out, including fields not named
    // above.
    EXPECT_EQ(scenario_to_json(*back), scenario_to_json(*s));
    // Without a scenario text each of these knobs is off, so a test gets only the trouble it asks
    // for.
    const Scenario plain;
    EXPECT_FALSE(plain.live_frames);
    EXPECT_FALSE(plain.hdr);
    EXPECT_FALSE(plain.frozen_grabs_at);
    EXPECT_FALSE(plain.black_grabs_at);
    EXPECT_FALSE(plain.drive_never_finishes);
}

// A misspelt name must not be dropped silently, or a test would run without the trouble it asked
// for. A real screen can be refused too: car_list exists but cannot be skipped or started on. The
// message names the field at fault.
TEST(ScenarioScreens, ANameTheGameDoesNotHaveIsRefusedWherever) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"slow_screens": {"purchase_confrim": 2}})",
         "unknown screen purchase_confrim in slow_screens"},
        {R"({"slow_screens": {"loading": 2}})", "unknown screen loading in slow_screens"},
        {R"({"missing_screens": ["purchase_dne"]})",
         "unknown screen purchase_dne in missing_screens"},
        {R"({"missing_screens": ["car_list"]})",
         "the game cannot skip the screen car_list (missing_screens)"},
        {R"({"missing_screens": "purchase_done"})", "bad value for missing_screens"},
        {R"({"start_screen": "pausemenu"})", "unknown screen pausemenu in start_screen"},
        {R"({"start_screen": "car_list"})",
         "the game cannot start on the screen car_list (start_screen)"},
        {R"({"frozen_grabs_at": "soon"})", "bad value for frozen_grabs_at"},
        {R"({"black_grabs_at": [3]})", "bad value for black_grabs_at"},
    };
    for (const Case& c : cases) {
        // New for each row, so a message from the row before cannot pass for this one.
        std::string error;
        EXPECT_FALSE(parse_scenario(c.text, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

// Checks both sides: live frames differ all over the picture, and without the knob nothing differs
// at all. A change in one corner alone would not be enough.
TEST(LiveFrames, NoTwoGrabsAreTheSameAnywhereOnTheClientArea) {
    VirtualClock clock;
    Scenario s;
    s.live_frames = true;
    s.start_screen = "pause_menu";
    World world(s, clock);
    cv::Mat previous = grab(world);
    for (int i = 0; i < 4; ++i) {
        clock.advance(0.2);
        const cv::Mat next = grab(world);
        cv::Mat diff;
        cv::absdiff(previous, next, diff);
        cv::cvtColor(diff, diff, cv::COLOR_BGR2GRAY);
        // Every tile of a 4 x 4 grid over the client area changed.
        for (int ty = 0; ty < 4; ++ty) {
            for (int tx = 0; tx < 4; ++tx) {
                // A quarter of 1920 x 1080 each way. More than a quarter of the tile's 129600
                // pixels, that is 32400, must differ in gray.
                const cv::Rect tile(tx * 480, ty * 270, 480, 270);
                EXPECT_GT(cv::countNonZero(diff(tile)), tile.area() / 4) << tx << "," << ty;
            }
        }
        previous = next;
    }
    // Without live frames the same screen grabs byte for byte the same.
    Scenario still = s;
    still.live_frames = false;
    World quiet(still, clock);
    const cv::Mat a = grab(quiet);
    clock.advance(0.5);
    const cv::Mat b = grab(quiet);
    // The largest difference of any single value; 0 means the pictures are identical.
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
}

TEST(LiveFrames, TheSceneryMovesWhileDriving) {
    VirtualClock clock;
    Scenario s;
    s.live_frames = true;
    World world(s, clock);
    // Takes the current state and changes only the screen, which puts the game on the road without
    // going through the menus.
    WorldState driving = world.state();
    driving.screen = ScreenId::Driving;
    world.show_state(driving);
    const cv::Mat a = grab(world);
    clock.advance(1.0);
    const cv::Mat b = grab(world);
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    // Far more than the noise: the background rolled by.
    EXPECT_GT(cv::mean(diff)[0] + cv::mean(diff)[1] + cv::mean(diff)[2], 15.0);
}

// Each reference image is found on its own live screen at well over its threshold, and
// stays low on a few screens that must not show it.
TEST(LiveFrames, ReferenceImagesStillMatchWhereTheGameShowsThemAndNowhereElse) {
    // The noise must not spoil the matching. The right screen has to score above 0.9 and a wrong
    // one below 0.6, which leaves a clear gap for a threshold between them.
    VirtualClock clock;
    Scenario s;
    s.live_frames = true;
    World world(s, clock);
    for (const std::string& name : factory_template_names()) {
        // Names with a slash are left out of this check.
        if (name.find('/') != std::string::npos) {
            continue;
        }
        SCOPED_TRACE(name);
        const cv::Mat tmpl = cut_template(name);
        ASSERT_FALSE(tmpl.empty());
        // Shows a state in which the game displays this very image, so each name is tested on its
        // own screen.
        world.show_state(*showcase_state(name));
        // Moves the live picture on, so that the images are not all tested at the same moment.
        clock.advance(0.37);
        EXPECT_GT(best_gray_score(grab(world), tmpl), 0.9);
    }
    struct Away {
        const char* tmpl;
        const char* shown_on;
    } away[] = {{"purchasedone.png", "purchasefailed.png"},
                {"purchasefailed.png", "purchaseconfirm.png"},
                {"purchaseconfirm.png", "purchasedone.png"},
                {"purchasebuy.png", "consumablecar.png"},
                {"restart.png", "start.png"}};
    for (const Away& a : away) {
        SCOPED_TRACE(std::string(a.tmpl) + " on the screen of " + a.shown_on);
        // shown_on is itself the name of a reference image; its screen is shown and the other
        // image is searched for there.
        world.show_state(*showcase_state(a.shown_on));
        clock.advance(0.37);
        EXPECT_LT(best_gray_score(grab(world), cut_template(a.tmpl)), 0.6);
    }
}

// While the dialog is on its way the game shows the loading screen. A key typed then is lost and
// not kept for later.
TEST(SlowScreens, APurchaseDialogComesLateAndTakesNoKeyMeanwhile) {
    VirtualClock clock;
    Scenario s;
    // Two seconds with no jitter, so the moment the dialog appears is exact.
    s.slow_screens["purchase_confirm"] = {2.0, 0.0};
    World world(s, clock);
    open_consumable_in_collection(world, clock);
    world.tap("space");
    world.tap("down");
    world.tap("enter");
    EXPECT_EQ(world.truth().screen, ScreenId::Loading);
    // Had this been kept, it would have confirmed the purchase as soon as the dialog came; the
    // count of 0 below shows that it was not.
    world.tap("enter");  // typed past the slow dialog: lost
    clock.advance(2.1);
    EXPECT_EQ(world.truth().screen, ScreenId::PurchaseConfirm);
    EXPECT_EQ(world.truth().cars_bought, 0);
    world.tap("enter");
    EXPECT_EQ(world.truth().cars_bought, 1);
}

// The purchase counts even though its notice is left out. The second enter confirms it, the game
// goes straight to the car list, and the event log records the skipped screen.
TEST(MissingScreens, ASkippedNoticeStillConfirmsWhatItWouldShow) {
    VirtualClock clock;
    Scenario s;
    s.missing_screens = {"purchase_done"};
    World world(s, clock);
    open_consumable_in_collection(world, clock);
    for (const char* k : {"space", "down", "enter", "enter"}) {
        world.tap(k);
        // Gives each screen time to come up before the next key, so that no key is lost.
        clock.advance(0.6);
    }
    const GroundTruth t = world.truth();
    EXPECT_EQ(t.cars_bought, 1);
    EXPECT_EQ(t.screen, ScreenId::CarList);
    EXPECT_NE(std::find(t.events.begin(), t.events.end(), "skipped purchase_done"), t.events.end());
}

TEST(RefusedPurchase, ItsNoticeIsAScreenWithItsOwnImage) {
    VirtualClock clock;
    Scenario s;
    // Too little for the car, so the same keys that buy it elsewhere end on the refusal here.
    s.credits = 1000;
    World world(s, clock);
    open_consumable_in_collection(world, clock);
    for (const char* k : {"space", "down", "enter", "enter"}) {
        world.tap(k);
        clock.advance(0.6);
    }
    EXPECT_EQ(world.truth().screen, ScreenId::PurchaseRefused);
    EXPECT_TRUE(testing::element_centre(world, "purchasefailed.png"));
    // The two notices must be told apart by their images, or a refusal could be read as a
    // purchase.
    EXPECT_FALSE(testing::element_centre(world, "purchasedone.png"));
}

// Two worlds differ only in the hdr knob, so what differs between their grabs comes from the wash:
// the darkest pixel is lifted and the contrast shrinks.
TEST(HdrFrames, AreWashedOut) {
    VirtualClock clock;
    Scenario s;
    s.start_screen = "pause_menu";
    World plain(s, clock);
    s.hdr = true;
    World washed(s, clock);
    cv::Mat gp;
    cv::Mat gw;
    cv::cvtColor(grab(plain), gp, cv::COLOR_BGR2GRAY);
    cv::cvtColor(grab(washed), gw, cv::COLOR_BGR2GRAY);
    double lo_p = 0;
    double lo_w = 0;
    cv::minMaxLoc(gp, &lo_p);
    cv::minMaxLoc(gw, &lo_w);
    EXPECT_LT(lo_p, 40.0);
    EXPECT_GE(lo_w, 110.0);  // no dark pixel left
    cv::Scalar mp, sp, mw, sw;
    cv::meanStdDev(gp, mp, sp);
    cv::meanStdDev(gw, mw, sw);
    // The standard deviation of the gray values stands for contrast; it must fall below 60 percent
    // of the plain picture's.
    EXPECT_LT(sw[0], sp[0] * 0.6);
}

// Only the grabs stop; input and screens go on. The picture therefore no longer tells what the
// game is doing, and the truth does.
TEST(FrozenGrabs, TheGrabStaysStaleWhileTheGameGoesOn) {
    VirtualClock clock;
    Scenario s;
    s.live_frames = true;
    s.frozen_grabs_at = 5.0;
    World world(s, clock);
    const cv::Mat a = grab(world);
    clock.advance(1.0);
    EXPECT_GT(cv::norm(a, grab(world), cv::NORM_INF), 0.0);  // live until the freeze
    // The clock stands at 5.0 exactly, so the freeze must already hold for the next grab.
    clock.advance(4.0);
    const cv::Mat stale = grab(world);
    // Changes the screen after the freeze; with working grabs the two pictures would differ
    // clearly.
    world.tap("esc");
    clock.advance(1.0);
    EXPECT_EQ(world.truth().screen, ScreenId::PauseMenu);
    const cv::Mat later = grab(world);
    EXPECT_EQ(cv::norm(stale, later, cv::NORM_INF), 0.0);
    // Any part of the desktop comes from the same stale picture.
    const cv::Mat part = world.grab_desktop({100, 200, 300, 100});
    EXPECT_EQ(cv::norm(part, stale(cv::Rect(100, 200, 300, 100)), cv::NORM_INF), 0.0);
}

TEST(BlackGrabs, EveryGrabIsBlackWhileTheGameGoesOn) {
    VirtualClock clock;
    Scenario s;
    s.live_frames = true;
    s.black_grabs_at = 5.0;
    World world(s, clock);
    // countNonZero takes a single channel, so reshape(1) lays the three colour values out side by
    // side.
    EXPECT_GT(cv::countNonZero(grab(world).reshape(1)), 0);  // the game until then
    clock.advance(5.0);
    world.tap("esc");
    clock.advance(1.0);
    EXPECT_EQ(world.truth().screen, ScreenId::PauseMenu);
    // The whole monitor and a small part: a black grab still has the size that was asked for.
    for (const platform::Rect& r :
         {platform::Rect{0, 0, 1920, 1080}, platform::Rect{100, 200, 30, 10}}) {
        const cv::Mat black = world.grab_desktop(r);
        EXPECT_EQ(black.size(), cv::Size(r.width, r.height));
        EXPECT_EQ(cv::countNonZero(black.reshape(1)), 0);
    }
    const auto events = world.truth().events;
    // The change is logged once, however many grabs follow it.
    EXPECT_EQ(std::count(events.begin(), events.end(), "grabs black"), 1);
}

// The drive runs for 100 seconds, twenty times its set time, with the throttle held throughout.
// The race must neither end nor be counted.
TEST(DriveNeverFinishes, TheResultsNeverShow) {
    VirtualClock clock;
    Scenario s;
    s.drive_time = 5.0;
    s.drive_never_finishes = true;
    World world(s, clock);
    WorldState driving = world.state();
    driving.screen = ScreenId::Driving;
    world.show_state(driving);
    world.key_down("w");
    world.key_down("up");
    for (int i = 0; i < 100; ++i) {
        clock.advance(1.0);
        // Called each second so that the world works through the time in small steps, with many
        // chances to finish the race.
        world.update();
    }
    const GroundTruth t = world.truth();
    EXPECT_EQ(t.screen, ScreenId::Driving);
    EXPECT_EQ(t.races_finished, 0);
}

}  // namespace
}  // namespace korvane::sim
