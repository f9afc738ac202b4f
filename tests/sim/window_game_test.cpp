/*
 * Tests the link between a real host window and the simulated game. WindowGame is told the
 * window's placement, keys and mouse events and passes them to the World; tick() gives back a
 * frame when there is a new one and keeps a JSON report up to date. The tests set a placement
 * first, because focus, scale and frame size all follow from it. What reached the game is read
 * from world.truth() and, for the report, from the file on disk.
 */
#include "sim/window_game.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "sim_test_util.h"
#include "support/clock.h"
#include "testsupport/temp_dir.h"

namespace korvane::sim {
namespace {

constexpr std::uint16_t kScanEsc = 0x01;
constexpr std::uint16_t kScanW = 0x11;
// Belongs with the extended flag: the tests send it as {kScanUp, true, ...}, while esc and w go
// without the flag.
constexpr std::uint16_t kScanUp = 0xC8;

nlohmann::json read_json(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    // A missing or empty report gives an empty text, on which parse throws, so the test fails and
    // does not go on with default values.
    return nlohmann::json::parse(text.str());
}

// A window of 1600 x 900 on a monitor left of the primary one, active.
HostWindow left_window() {
    // The fields are position, client size, active and minimised. The negative x makes an offset
    // that is left out or applied twice show up in the tests.
    return HostWindow{{-1700, 60}, {1600, 900}, true, false};
}

// The rows change one thing at a time from the first, which works: focus, minimised state, press
// or release, and the extended flag. The key's fields are scan code, extended and pressed.
TEST(WindowGame, KeyboardMessagesReachTheGameByScanCodeWhileTheWindowIsActive) {
    struct Case {
        const char* name;
        bool active;
        bool minimised;
        WindowKey key;
        ScreenId screen;  // after the message, from free roam
    } cases[] = {
        // clang-format off
        {"esc opens the pause menu",            true,  false, {kScanEsc, false, true},  ScreenId::PauseMenu},
        {"an inactive window gets no keys",     false, false, {kScanEsc, false, true},  ScreenId::FreeRoam},
        {"a minimised window gets no keys",     true,  true,  {kScanEsc, false, true},  ScreenId::FreeRoam},
        {"a release is no press",               true,  false, {kScanEsc, false, false}, ScreenId::FreeRoam},
        {"the extended bit is part of the key", true,  false, {kScanEsc, true, true},   ScreenId::FreeRoam},
        // clang-format on
    };
    for (const auto& c : cases) {
        VirtualClock clock;
        // A new world for each row, as a menu opened by one row would change the start of the
        // next.
        World world(Scenario{}, clock);
        WindowGame game(world, {});
        HostWindow window = left_window();
        window.active = c.active;
        window.minimised = c.minimised;
        // Must come before the key, since the window's state at that moment decides whether the
        // key gets through.
        game.placement(window);
        game.key(c.key);
        EXPECT_EQ(world.truth().screen, c.screen) << c.name;
    }
}

// Pressing needs focus but releasing does not. If a release were dropped with the focus, the game
// would go on driving with a key nobody holds.
TEST(WindowGame, HeldKeysAreTheGameTruthUntilTheirRelease) {
    VirtualClock clock;
    World world(Scenario{}, clock);
    WindowGame game(world, {});
    game.placement(left_window());
    // The throttle: both keys down together, as the race holds them.
    game.key({kScanW, false, true});
    game.key({kScanUp, true, true});
    EXPECT_EQ(world.truth().keys_held, (std::set<std::string>{"up", "w"}));
    game.key({kScanUp, true, false});
    EXPECT_EQ(world.truth().keys_held, (std::set<std::string>{"w"}));
    // A second press of a held key is an auto-repeat: esc opens the menu once, not twice.
    game.key({kScanEsc, false, true});
    // Had this counted as a new press, it would have closed the menu again and the screen would be
    // free roam.
    game.key({kScanEsc, false, true});
    EXPECT_EQ(world.truth().screen, ScreenId::PauseMenu);
    game.key({kScanEsc, false, false});
    // The release reaches the game even after the window lost the focus.
    HostWindow inactive = left_window();
    inactive.active = false;
    game.placement(inactive);
    // w has been down since the start of the test, so this is its first release, and it arrives
    // while the window is inactive.
    game.key({kScanW, false, false});
    EXPECT_TRUE(world.truth().keys_held.empty());
}

// Three coordinate systems meet here: the 1920 x 1080 picture, the 1600 x 900 client area and the
// desktop. The button messages carry client points, while the truth reports the pointer in desktop
// pixels.
TEST(WindowGame, AClickAtAClientPointLandsOnThePictureThroughTheWindowsPlaceAndScale) {
    VirtualClock clock;
    Scenario scenario;
    // Due at time zero, so the pop-up is there before the clock has moved.
    scenario.popups_at = {0.0};
    World world(scenario, clock);
    WindowGame game(world, {});
    game.placement(left_window());
    ASSERT_TRUE(world.truth().popup);
    auto centre = testing::element_centre(world, "exit-b.png");
    ASSERT_TRUE(centre);
    // The pop-up's button in client coordinates of the 1600 x 900 window.
    const platform::Point client{centre->x * 1600 / 1920, centre->y * 900 / 1080};
    // A point off the button (its place on the desktop, read as a client point) misses.
    game.button(WindowButton::LeftDown, {client.x - 1700, client.y + 60});
    game.button(WindowButton::LeftUp, {client.x - 1700, client.y + 60});
    EXPECT_TRUE(world.truth().popup);
    // Longer than the half second of a double click, so the next press stands by itself.
    clock.advance(1.0);
    // Puts the pointer elsewhere first: the press must use the point it carries and not the last
    // pointer position.
    game.pointer({10, 10});
    game.button(WindowButton::LeftDown, client);
    EXPECT_FALSE(world.truth().popup);
    EXPECT_TRUE(world.truth().left_button_down);
    // The client point plus the window's position: a button at client x 800 would be at -900 on
    // the desktop.
    EXPECT_EQ(world.truth().pointer, (platform::Point{client.x - 1700, client.y + 60}));
    game.button(WindowButton::LeftUp, client);
    EXPECT_FALSE(world.truth().left_button_down);
}

// tick() returns a frame only when there is something new to show, so the caller can keep what it
// has drawn when the result is empty.
TEST(WindowGame, FramesFollowTheClientSizeAndComeOnlyWhenThePictureChanged) {
    VirtualClock clock;
    World world(Scenario{}, clock);
    WindowGame game(world, {});
    game.placement(left_window());
    auto first = game.tick();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->order, platform::PixelOrder::BGRA);
    EXPECT_EQ(first->width, 1600);
    EXPECT_EQ(first->height, 900);
    // Four bytes to a pixel and no padding at the end of a row.
    EXPECT_EQ(first->stride, 1600 * 4);
    EXPECT_FALSE(game.tick());  // nothing changed

    // The game itself has not changed; the new client size alone is reason for a frame.
    game.placement(HostWindow{{0, 0}, {1280, 720}, true, false});
    auto resized = game.tick();
    ASSERT_TRUE(resized);
    EXPECT_EQ(resized->width, 1280);
    EXPECT_EQ(resized->height, 720);

    // Minimised: no client area, no frames; the game keeps its resolution for the restore.
    game.placement(HostWindow{{-32000, -32000}, {0, 0}, false, true});
    EXPECT_FALSE(game.tick());
    // The size is the same as before the window was minimised, yet a frame must come, as the
    // restored window has to be drawn again.
    game.placement(HostWindow{{0, 0}, {1280, 720}, true, false});
    auto restored = game.tick();
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->width, 1280);
}

// The report is read back after each step, as an outside reader would do it. It must hold the
// latest state, and no temporary file may be left beside it.
TEST(WindowGame, TheReportIsReplacedOnEveryChangeAndTellsTheEndOfTheGame) {
    korvane::testing::TempDir dir;
    const auto report = dir.path() / "truth.json";
    VirtualClock clock;
    World world(Scenario{}, clock);
    WindowGame game(world, {report});
    game.placement(left_window());
    (void)game.tick();
    auto before = read_json(report);
    EXPECT_EQ(before["keys_held"], nlohmann::json::array());
    EXPECT_EQ(before["game_running"], true);
    EXPECT_EQ(before["screen"], "free_roam");

    game.key({kScanW, false, true});
    (void)game.tick();
    EXPECT_EQ(read_json(report)["keys_held"], nlohmann::json::array({"w"}));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "truth.json.tmp"));

    EXPECT_FALSE(game.game_over());
    // w is still held here. Closing has to clear the held keys and write the report by itself, as
    // no tick() follows.
    game.close();
    EXPECT_TRUE(game.game_over());
    auto after = read_json(report);
    EXPECT_EQ(after["game_running"], false);
    EXPECT_EQ(after["keys_held"], nlohmann::json::array());
    EXPECT_EQ(after["mouse_left_down"], false);
}

// The scenario's close still counts, but its window change does not: the size comes from the
// placement of the host window.
TEST(WindowGame, TheScenariosCloseEndsTheGameAndTheRealWindowOverridesScenarioWindowChanges) {
    VirtualClock clock;
    Scenario scenario;
    scenario.close_at = 5.0;
    scenario.window_changes = {{1.0, {0, 0}, {800, 600}}};
    World world(scenario, clock);
    WindowGame game(world, {});
    game.placement(left_window());
    // Past the scenario's change at 1.0 and before its close at 5.0, so only the change could have
    // an effect.
    clock.advance(2.0);
    auto frame = game.tick();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 1600);  // the real window's size, not the scenario's change
    EXPECT_FALSE(game.game_over());
    // The clock reaches 5.5, past the close; game_over() sees it without another tick().
    clock.advance(3.5);
    EXPECT_TRUE(game.game_over());
}

}  // namespace
}  // namespace korvane::sim
