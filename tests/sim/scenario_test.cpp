/*
 * Tests scenario files and what their settings do to a simulated world. The first half feeds JSON
 * to the parser, expects a filled scenario or an error text, and writes one out to read it back.
 * The second half builds worlds from scenarios on a virtual clock and compares their event lists
 * or their frames. Worlds that are compared differ in one setting only, so a difference can be put
 * down to that setting.
 */
#include "sim/scenario.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/imgproc.hpp>

#include "sim/world.h"
#include "sim_test_util.h"
#include "support/clock.h"
#include "testsupport/source_tree.h"
#include "testsupport/temp_dir.h"

namespace korvane::sim {
namespace {

TEST(ScenarioFile, ReadsEveryKindOfKnob) {
    auto s = parse_scenario(R"({
        "seed": 7,
        "monitors": [[0, 0, 1920, 1080], [-2560, 0, 2560, 1440]],
        "window_position": [-2400, 60],
        "client_size": [1600, 900],
        "splash_seconds": 4.5,
        "close_at": 300,
        "window_changes": [{"at": 20, "position": [10, 10]}],
        "slow_screens": {"creative_hub": {"delay": 2, "jitter": 0.5}, "paint_car": 1.5},
        "search_delay": 3,
        "valid_codes": ["111222333"],
        "owned_cars": [{"model": "consumable", "count": 3, "new": true},
                       {"model": "skill", "liked": true}],
        "driving": 3,
        "credits": 100000
    })");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->seed, 7u);
    ASSERT_EQ(s->monitors.size(), 2u);
    // The second monitor lies to the left of the first, so its x is negative, and the window at x
    // = -2400 falls inside its range of -2560 to 0. Negative coordinates must survive parsing.
    EXPECT_EQ(s->monitors[1], (platform::Rect{-2560, 0, 2560, 1440}));
    EXPECT_EQ(s->window_position, (platform::Point{-2400, 60}));
    EXPECT_EQ(s->client_size, (platform::Size{1600, 900}));
    EXPECT_EQ(s->close_at, 300.0);
    ASSERT_EQ(s->window_changes.size(), 1u);
    EXPECT_EQ(s->window_changes[0].position, (platform::Point{10, 10}));
    EXPECT_EQ(s->window_changes[0].client, (platform::Size{1600, 900}));  // unchanged size
    EXPECT_EQ(s->slow_screens.at("creative_hub"), (Delay{2.0, 0.5}));
    // A delay may be an object or a bare number; the number sets the delay and leaves the jitter
    // at 0.
    EXPECT_EQ(s->slow_screens.at("paint_car"), (Delay{1.5, 0.0}));
    EXPECT_EQ(s->search_delay, (Delay{3.0, 0.0}));
    ASSERT_EQ(s->owned_cars.size(), 2u);
    EXPECT_EQ(s->owned_cars[0], (OwnedCars{"consumable", 3, true, false, 0}));
    // Only the model and the liked flag were given, so the count falls back to 1 and the rest to
    // false and 0.
    EXPECT_EQ(s->owned_cars[1], (OwnedCars{"skill", 1, false, true, 0}));
    EXPECT_EQ(s->credits, 100000);
    EXPECT_EQ(s->drive_time, 30.0);  // untouched knobs keep their defaults
}

// Covers wrong types, an unknown key at the top level and inside a delay, empty or zero-sized
// monitors, a size with one number, a car without a model, a negative count, and text that is not
// JSON. Unknown keys are refused so that a misspelt setting cannot silently leave its default in
// force.
TEST(ScenarioFile, RejectsWhatItCannotUse) {
    const char* bad[] = {
        "[]",
        "{\"seed\": \"seven\"}",
        "{\"drive_tim\": 10}",
        "{\"monitors\": []}",
        "{\"monitors\": [[0, 0, 0, 1080]]}",
        "{\"client_size\": [1920]}",
        "{\"slow_screens\": {\"x\": {\"delay\": 1, \"wait\": 2}}}",
        "{\"owned_cars\": [{\"count\": 2}]}",
        "{\"owned_cars\": [{\"model\": \"skill\", \"count\": -1}]}",
        "not json",
    };
    for (const char* text : bad) {
        // Declared inside the loop so that a message left by one text cannot satisfy the check for
        // the next.
        std::string error;
        EXPECT_FALSE(parse_scenario(text, &error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

TEST(ScenarioFile, WrittenScenarioReadsBackEqual) {
    Scenario s;
    s.seed = 99;
    s.monitors = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    s.close_at = 12.5;
    s.window_changes = {{3.0, {5, 6}, {1280, 720}}};
    s.slow_screens["car_list"] = {0.5, 0.25};
    s.owned_cars = {{"tsuru_kaze", 2, false, true, 3}};
    korvane::testing::TempDir dir;
    std::string path = dir.path() / "s.json";
    korvane::testing::write_file(path, scenario_to_json(s));
    auto back = load_scenario(path);
    ASSERT_TRUE(back);
    // The two scenarios are compared through their written form, which needs the writer to give
    // the same text for the same values.
    EXPECT_EQ(scenario_to_json(*back), scenario_to_json(s));
    std::string error;
    EXPECT_FALSE(load_scenario((dir.path() / "missing.json").string(), &error));
    EXPECT_NE(error.find("missing.json"), std::string::npos);
}

TEST(ScenarioFile, ExampleScenariosParse) {
    int found = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(korvane::testing::source_resources() / "scenarios")) {
        std::string error;
        EXPECT_TRUE(load_scenario(entry.path().string(), &error)) << entry.path() << error;
        ++found;
    }
    // Without this count an empty folder would pass, as the loop would have nothing to check.
    EXPECT_GT(found, 0);
}

// Plays a fixed series of inputs and returns the world's event list. The loop moves the clock by
// 40 x 1.5 = 60 seconds, the length of the popup window, and the popups and the jitter on the
// pause menu are what the seed can vary.
std::vector<std::string> session(std::uint64_t seed) {
    VirtualClock clock;
    Scenario s;
    s.seed = seed;
    s.random_popups = 3;
    s.random_popup_window = 60.0;
    s.slow_screens["pause_menu"] = {1.0, 0.8};
    World world(s, clock);
    for (int i = 0; i < 40; ++i) {
        world.tap("esc");
        clock.advance(1.5);
        testing::click_element(world, "exit-b.png");
    }
    return world.truth().events;
}

TEST(ScenarioSeed, SameSeedSameSessionOtherSeedAnother) {
    EXPECT_EQ(session(5), session(5));
    EXPECT_NE(session(5), session(6));
}

TEST(ScenarioPicture, BlurBrightnessAndInvertedAnchorChangeTheFrame) {
    VirtualClock clock;
    Scenario plain;
    plain.start_screen = "pause_menu";
    World a(plain, clock);
    Scenario dim = plain;
    dim.brightness_gain = 0.5;
    World b(dim, clock);
    cv::Scalar ma = cv::mean(a.frame());
    cv::Scalar mb = cv::mean(b.frame());
    // Halved pixel values are rounded to whole numbers, so the mean may be off by a little.
    EXPECT_NEAR(mb[0], ma[0] * 0.5, 1.0);

    Scenario blurred = plain;
    blurred.blur_sigma = 2.0;
    World c(blurred, clock);
    cv::Mat lap_a, lap_c;
    // The Laplacian responds to edges, so its spread measures sharpness. Its values can be
    // negative, which an 8-bit result would cut to 0.
    cv::Laplacian(a.frame(), lap_a, CV_64F);
    cv::Laplacian(c.frame(), lap_c, CV_64F);
    cv::Scalar ma2, sa, mc2, sc;
    cv::meanStdDev(lap_a, ma2, sa);
    cv::meanStdDev(lap_c, mc2, sc);
    EXPECT_LT(sc[0], sa[0] * 0.5);

    Scenario inverted = plain;
    inverted.invert_menu_anchor = true;
    World d(inverted, clock);
    cv::Rect anchor;
    for (const auto& e : d.elements()) {
        if (e.tmpl == "collectionjournal.png") {
            anchor = e.rect;
        }
    }
    cv::Mat pa = a.frame()(anchor);
    cv::Mat pd = d.frame()(anchor);
    cv::Mat sum;
    // An inverted pixel and its original add up to 255, such as 30 and 225. The sum is kept in 16
    // bits because 8-bit addition stops at 255, so two bright pixels that were not inverted, say
    // 200 and 200, would also look right.
    cv::add(pa, pd, sum, cv::noArray(), CV_16UC3);
    EXPECT_EQ(cv::mean(sum), cv::Scalar(255, 255, 255, 0));
}

TEST(ScenarioPicture, FrameFollowsTheClientSize) {
    VirtualClock clock;
    Scenario s;
    s.client_size = {1280, 720};
    World world(s, clock);
    EXPECT_EQ(world.frame().size(), cv::Size(1280, 720));
    // The picture stays at the full render size; only the frame takes the size of the window.
    EXPECT_EQ(world.picture().size(), cv::Size(1920, 1080));
}

}  // namespace
}  // namespace korvane::sim
