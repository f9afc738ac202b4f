/*
 * Drives a simulated desktop, made of input, windows and screen grabs, that stands between a
 * caller and the simulated game. Tests that need the whole chain build a Scenario, then a World
 * from it and a VirtualClock, then a SimPlatform over both. Calls go in through sim.input,
 * sim.windows or sim.screen, and their effect is read back from world.truth(), from the window
 * queries or from the pixels of a grab. The world and the platform share one clock, so a timed
 * change shows after clock.advance and no test has to wait in real time.
 */
#include "sim/sim_platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sim_test_util.h"
#include "support/clock.h"

namespace korvane::sim {
namespace {

// The flags used below combine as in Windows: 0x0001 extended, 0x0002 release, 0x0008 scan code.
// So 0x0009 is the press of an extended key, 0x000A the release of a plain one and 0x000B the
// release of an extended one.
platform::InputRecord key_record(std::uint16_t scan, std::uint32_t flags) {
    platform::InputRecord r;
    r.type = platform::InputRecord::kKeyboard;
    r.ki.wScan = scan;
    r.ki.dwFlags = flags;
    return r;
}

// The bot's normalisation: truncated (p - origin) * 65535 / extent.
std::int32_t normalise(int p, int origin, int extent) {
    // The cast drops the fraction. Pixel 1 of 1920 gives 34.13 and becomes 34, so a result can lie
    // just below the exact position of its pixel, and the way back has to make up for that.
    return static_cast<std::int32_t>(static_cast<double>(p - origin) * 65535.0 / extent);
}

// The desk must be the whole virtual desktop in pixels, with an origin that may be negative.
// Measured against another rectangle, the same x and y would come out at a different pixel.
platform::InputRecord move_record(int x, int y, const platform::Rect& desk) {
    platform::InputRecord r;
    r.type = platform::InputRecord::kMouse;
    r.mi.dx = normalise(x, desk.x, desk.width);
    r.mi.dy = normalise(y, desk.y, desk.height);
    // Move (0x0001), virtual desktop (0x4000) and absolute (0x8000) together: dx and dy are
    // positions over all monitors, not steps and not positions on the primary monitor alone.
    r.mi.dwFlags = 0xC001;
    return r;
}

// A key is the pair of scan byte and extended flag, and both must fit. 0x1D is lctrl or rctrl by
// the flag alone, while 0xC8 is "up" only with the flag and 0x48 names nothing even with it.
TEST(SimKeyboard, ScanCodesAndExtendedFlagSelectTheGameKey) {
    struct Case {
        std::uint16_t scan;
        bool ext;
        std::optional<std::string> key;
    } cases[] = {
        {0x01, false, "esc"},        {0xC8, true, "up"},          {0xD1, true, "pagedown"},
        {0x1D, false, "lctrl"},      {0x1D, true, "rctrl"},       {0x11, false, "w"},
        {0x0B, false, "0"},          {0xC8, false, std::nullopt}, {0x48, true, std::nullopt},
        {0x43, false, std::nullopt},  // f9 has no key
    };
    for (const auto& c : cases) {
        EXPECT_EQ(key_from_scan(c.scan, c.ext), c.key) << std::hex << c.scan;
        // Only rows with a key can be looked up the other way; the round trip must return the very
        // same byte and flag.
        if (c.key) {
            EXPECT_EQ(scan_from_key(*c.key), (ScanCode{c.scan, c.ext})) << *c.key;
        }
    }
    EXPECT_EQ(scan_from_key("f9"), std::nullopt);
}

// Sends records that must be dropped before ones that must work, then compares the whole event
// log. A dropped record is still logged with its reason, so the log shows why nothing happened on
// the screen.
TEST(SimKeyboard, RecordsReachTheGameOnlyAsScanCodesWithFocus) {
    VirtualClock clock;
    Scenario s;
    // Without this the first esc would not meet the missing focus that the test starts with.
    s.start_foreground = false;
    World world(s, clock);
    SimPlatform sim(world, clock);
    sim.input.send_input(key_record(0x01, 0x0008));
    EXPECT_EQ(world.truth().screen, ScreenId::FreeRoam);  // not focused: ignored
    sim.windows.set_foreground_window(kGameWindow);
    sim.input.send_input(key_record(0x01, 0x0000));  // no scan-code flag: ignored
    EXPECT_EQ(world.truth().screen, ScreenId::FreeRoam);
    // Has focus and the scan-code flag, so it gets as far as the key lookup and fails there; the
    // log entry names the byte and the extended flag.
    sim.input.send_input(key_record(0x5B, 0x0009));  // unknown key
    sim.input.send_input(key_record(0x01, 0x0008));
    sim.input.send_input(key_record(0x01, 0x000A));
    // The press opened the menu and the release changed nothing more; a release that counted as a
    // press would have closed it again.
    EXPECT_EQ(world.truth().screen, ScreenId::PauseMenu);
    sim.input.send_input(key_record(0xD1, 0x0009));
    EXPECT_TRUE(world.truth().keys_held.count("pagedown"));
    sim.input.send_input(key_record(0xD1, 0x000B));
    // One snapshot serves the three checks below, so they all describe the same moment.
    GroundTruth t = world.truth();
    EXPECT_TRUE(t.keys_held.empty());
    EXPECT_EQ(t.menu_tab, 1);
    // The order matters: a key's "key down" comes before the effect it causes, and the effect
    // before "key up", so the game acts on the press. 10756 is the number of kGameWindow.
    std::vector<std::string> expected = {"key ignored (no focus) esc",
                                         "foreground 10756",
                                         "key ignored (no scan code)",
                                         "unknown key 0x5B ext",
                                         "key down esc",
                                         "screen pause_menu",
                                         "key up esc",
                                         "key down pagedown",
                                         "tab 1",
                                         "key up pagedown"};
    EXPECT_EQ(t.events, expected);
}

// Truncating on the way back as well would be off by one: 965 of 1920 normalises to 32938, and
// 32938 * 1920 / 65535 is 964.995, which would be cut to 964.
TEST(SimMouse, AbsoluteMovesInvertTheNormalisationExactly) {
    struct Case {
        platform::Rect desk;
        int x, y;
    } cases[] = {
        {{0, 0, 1920, 1080}, 0, 0},          {{0, 0, 1920, 1080}, 1919, 1079},
        {{0, 0, 1920, 1080}, 965, 541},      {{-1920, 0, 3840, 1080}, 0, 0},
        {{-1920, 0, 3840, 1080}, -1920, 17}, {{-1920, -200, 4480, 1440}, 2559, 1239},
        {{0, 0, 2560, 1440}, 1280, 720},
    };
    for (const auto& c : cases) {
        // Seven neighbours of each point are tried because the lost fraction differs from pixel to
        // pixel. The clamp keeps them on the desktop, so near an edge the border pixel is tried
        // more than once.
        for (int dx = -3; dx <= 3; ++dx) {
            int x = std::clamp(c.x + dx, c.desk.x, c.desk.x + c.desk.width - 1);
            EXPECT_EQ(
                denormalise_mouse(normalise(x, c.desk.x, c.desk.width), c.desk.x, c.desk.width), x);
        }
    }
    // -1920 + 3840 = 1920, one past the last pixel 1919. The normalisation above does not reach
    // 65535 for a pixel on the desktop, so this value is checked by itself.
    EXPECT_EQ(denormalise_mouse(65535, -1920, 3840), 1920);  // the far edge
}

// The second monitor lies left of the primary one and the window is smaller than the game's
// picture, so a click is right only if the negative origin, the window's position and the scale
// are all applied.
TEST(SimMouse, ClicksLandOnTheElementUnderThePointerOnASecondMonitor) {
    VirtualClock clock;
    Scenario s;
    s.monitors = {{0, 0, 1920, 1080}, {-1920, 0, 1920, 1080}};
    s.window_position = {-1600, 100};
    s.client_size = {1280, 720};
    s.start_screen = "pause_menu";
    World world(s, clock);
    SimPlatform sim(world, clock);
    // The Windows metrics 76 to 79 are the left, top, width and height of the virtual desktop.
    // Here they join both monitors into one rectangle that starts at -1920.
    platform::Rect desk{sim.input.system_metric(76), sim.input.system_metric(77),
                        sim.input.system_metric(78), sim.input.system_metric(79)};
    EXPECT_EQ(desk, (platform::Rect{-1920, 0, 3840, 1080}));
    // Four taps lead to the menu tab that holds eventlab.png; the assertion below stops the test
    // if the element is not there.
    world.tap("pagedown");
    world.tap("pagedown");
    world.tap("pagedown");
    world.tap("pagedown");
    auto centre = testing::element_centre(world, "eventlab.png");
    ASSERT_TRUE(centre);
    // The element's centre is in the 1920 x 1080 picture, so it is scaled to the client size and
    // then moved by the window's position: 960 becomes 640 and lands at -960. Multiplying first
    // matters, as 1280 / 1920 alone is 0 in integers.
    int sx = -1600 + centre->x * 1280 / 1920;
    int sy = 100 + centre->y * 720 / 1080;
    sim.input.send_input(move_record(sx, sy, desk));
    // The pointer is kept in desktop pixels, and it must survive normalising and denormalising
    // without a shift.
    EXPECT_EQ(world.truth().pointer, (platform::Point{sx, sy}));
    // The button calls carry no position; the click lands where the last move left the pointer.
    sim.input.left_button_down();
    EXPECT_TRUE(world.truth().left_button_down);
    sim.input.left_button_up();
    GroundTruth t = world.truth();
    EXPECT_FALSE(t.left_button_down);
    EXPECT_EQ(t.screen, ScreenId::CreativeHub);
}

// The presses fall at 0, 0.7 and 0.8 seconds. The first two are too far apart to pair, the last
// two are 0.1 apart, so the second press is the first half of the double click.
TEST(SimMouse, DoubleClickNeedsTwoPressesInHalfASecond) {
    VirtualClock clock;
    Scenario s;
    s.start_screen = "pause_menu";
    World world(s, clock);
    SimPlatform sim(world, clock);
    platform::Rect desk{0, 0, 1920, 1080};
    auto centre = testing::element_centre(world, "collectionjournal.png");
    ASSERT_TRUE(centre);
    // The default window fills a 1920 x 1080 monitor from (0, 0), so the element's centre serves
    // as a desktop point without scaling.
    sim.input.send_input(move_record(centre->x, centre->y, desk));
    sim.input.left_button_down();
    clock.advance(0.1);
    sim.input.left_button_up();
    // Together with the 0.1 seconds of holding the button this puts 0.7 seconds between the two
    // presses; the time is counted from press to press.
    clock.advance(0.6);
    sim.input.left_button_down();
    sim.input.left_button_up();
    EXPECT_EQ(world.truth().screen, ScreenId::PauseMenu);  // two single clicks
    clock.advance(0.1);
    sim.input.left_button_down();
    // Checked before any release: the second press alone completes the double click.
    EXPECT_EQ(world.truth().screen, ScreenId::CollectionJournal);
}

// The text has to match to the last character, since a caller parses it: quoted fields, a
// thousands comma inside the memory field and CR LF after each line. Each block has its own world,
// so the process lists do not mix.
TEST(SimProcesses, TaskListTextForNoneOneAndTwoProcesses) {
    VirtualClock clock;
    {
        Scenario s;
        s.process_ids = {};
        World world(s, clock);
        SimPlatform sim(world, clock);
        // Without a process the answer is a sentence and not an empty text, so a caller cannot
        // take "no output" as its sign.
        EXPECT_EQ(sim.windows.query_process_list("forzahorizon6.exe").output, kNoTasksText);
    }
    {
        World world(Scenario{}, clock);
        SimPlatform sim(world, clock);
        auto r = sim.windows.query_process_list("forzahorizon6.exe");
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.output,
                  "\"forzahorizon6.exe\",\"13572\",\"Console\",\"1\",\"6,543,210 K\"\r\n");
    }
    {
        Scenario s;
        s.process_ids = {13572, 20011};
        World world(s, clock);
        SimPlatform sim(world, clock);
        // The query ignores case, yet the output keeps the process's own lower-case name. Each
        // process has its line, in the order of process_ids.
        EXPECT_EQ(sim.windows.query_process_list("FORZAHORIZON6.EXE").output,
                  "\"forzahorizon6.exe\",\"13572\",\"Console\",\"1\",\"6,543,210 K\"\r\n"
                  "\"forzahorizon6.exe\",\"20011\",\"Console\",\"1\",\"6,543,210 K\"\r\n");
    }
}

// Follows one game from its splash to its end on a single clock. The steps build on each other:
// the game window exists only after the splash, and it is restored before it is brought to the
// front.
TEST(SimWindowsTest, ZOrderSplashMinimiseAndClosing) {
    VirtualClock clock;
    Scenario s;
    s.splash_seconds = 5.0;
    s.start_minimised = true;
    s.close_at = 100.0;
    World world(s, clock);
    SimPlatform sim(world, clock);
    auto& w = sim.windows;
    // The list also holds windows a caller has to pass over, one without a title and one that is
    // hidden. The splash has the place in the order that the game window takes later.
    std::vector<platform::WindowHandle> during_splash = {kUntitledWindow, kHiddenWindow,
                                                         kSplashWindow, kOtherWindow};
    EXPECT_EQ(w.enum_windows(), during_splash);
    EXPECT_EQ(w.client_size(kSplashWindow), (platform::Size{800, 450}));
    EXPECT_FALSE(w.is_window_visible(kHiddenWindow));
    EXPECT_EQ(w.window_text_length(kUntitledWindow), 0);
    // The splash belongs to the same process as the game, so the process id alone does not tell
    // the two windows apart; the size does.
    EXPECT_EQ(w.window_process_id(kSplashWindow), 13572u);
    // Exactly the splash time: the splash is already gone at 5.0 and not only after it.
    clock.advance(5.0);
    std::vector<platform::WindowHandle> after = {kUntitledWindow, kHiddenWindow, kGameWindow,
                                                 kOtherWindow};
    EXPECT_EQ(w.enum_windows(), after);
    EXPECT_TRUE(w.is_iconic(kGameWindow));
    w.show_window(kGameWindow, platform::kSwRestore);
    EXPECT_FALSE(w.is_iconic(kGameWindow));
    EXPECT_TRUE(w.set_foreground_window(kGameWindow));
    EXPECT_EQ(w.foreground_window(), kGameWindow);
    EXPECT_EQ(w.client_size(kGameWindow), (platform::Size{1920, 1080}));
    EXPECT_EQ(w.client_to_screen(kGameWindow, {0, 0}), (platform::Point{0, 0}));
    w.load_keyboard_layout("00000409", 1);
    w.post_message(kGameWindow, 0x50, 0, 0x04090409);
    w.send_message(kGameWindow, 0x283, 6, 0);
    std::vector<std::string> calls = w.calls();
    // Guards the indexing below; with fewer than three calls size() - 3 would wrap round to a huge
    // unsigned number.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[calls.size() - 3], "load_layout 00000409 1");
    // The log writes numbers in decimal: 0x50 is 80 and 0x04090409 is 67699721. In the line below,
    // 0x283 is 643.
    EXPECT_EQ(calls[calls.size() - 2], "post 10756 80 0 67699721");
    EXPECT_EQ(calls.back(), "send 10756 643 6 0");
    // The clock now stands at 105, past close_at. The untitled and the hidden window go together
    // with the game's own, and so does the process.
    clock.advance(100.0);
    EXPECT_EQ(w.enum_windows(), std::vector<platform::WindowHandle>{kOtherWindow});
    // A closed window is an error and not an empty size, so callers have to be ready for the
    // exception.
    EXPECT_THROW(w.client_size(kGameWindow), platform::PlatformError);
    EXPECT_EQ(w.query_process_list("forzahorizon6.exe").output, kNoTasksText);
    EXPECT_FALSE(world.truth().game_running);
}

TEST(SimWindowsTest, WindowMovesAndResizesAtItsMoment) {
    VirtualClock clock;
    Scenario s;
    s.window_changes = {{10.0, {-1800, 40}, {1600, 900}}};
    World world(s, clock);
    SimPlatform sim(world, clock);
    // Just before the change, to show that nothing moves early; the next 0.1 reaches the moment
    // itself, when the new place and size must already hold.
    clock.advance(9.9);
    EXPECT_EQ(sim.windows.client_size(kGameWindow), (platform::Size{1920, 1080}));
    clock.advance(0.1);
    EXPECT_EQ(sim.windows.client_size(kGameWindow), (platform::Size{1600, 900}));
    EXPECT_EQ(sim.windows.client_to_screen(kGameWindow, {5, 5}), (platform::Point{-1795, 45}));
    // The game renders at the new client size too, so the picture and the window agree after the
    // change.
    EXPECT_EQ(world.frame().size(), cv::Size(1600, 900));
}

// The second monitor starts 200 pixels lower than the primary one, which leaves a corner of the
// desktop that no monitor covers. The grabbed rectangle crosses both monitors and that corner.
TEST(SimScreenTest, GrabsAreRgbAndBlackOffTheMonitors) {
    VirtualClock clock;
    Scenario s;
    s.monitors = {{0, 0, 1920, 1080}, {1920, 200, 1280, 720}};
    World world(s, clock);
    SimPlatform sim(world, clock);
    EXPECT_EQ(sim.screen.primary_size(), (platform::Size{1920, 1080}));
    auto img = sim.screen.grab_virtual(platform::Rect{1900, 0, 100, 300});
    ASSERT_TRUE(img);
    EXPECT_EQ(img->order, platform::PixelOrder::RGB);
    EXPECT_EQ(img->width, 100);
    EXPECT_EQ(img->height, 300);
    // Takes coordinates inside the grab, not on the desktop: with the grab starting at x 1900,
    // px(50, 100) is the desktop point (1950, 100). Rows are found by stride, with three bytes to
    // a pixel.
    auto px = [&](int x, int y) {
        const std::uint8_t* p = &img->data[static_cast<size_t>(y * img->stride + x * 3)];
        return cv::Vec3b(p[0], p[1], p[2]);
    };
    EXPECT_EQ(px(50, 100), cv::Vec3b(0, 0, 0));     // right of the primary, above the second
    EXPECT_NE(px(50, 250), cv::Vec3b(0, 0, 0));     // on the second monitor: wallpaper
    EXPECT_EQ(px(50, 250), cv::Vec3b(40, 60, 90));  // wallpaper BGR (90,60,40) as RGB
    // The game picture equals the frame, channel-swapped.
    auto whole = sim.screen.grab_virtual(platform::Rect{0, 0, 1920, 1080});
    cv::Mat frame = world.frame();
    // OpenCV takes the row first, so this is x 700, y 500, the same point as in the byte offset
    // below. The two agree only because the default window starts at (0, 0).
    cv::Vec3b f = frame.at<cv::Vec3b>(500, 700);
    const std::uint8_t* g = &whole->data[static_cast<size_t>(500 * whole->stride + 700 * 3)];
    EXPECT_EQ(cv::Vec3b(g[2], g[1], g[0]), f);
    // A primary-only grab of the same rectangle keeps the size and blacks the rest.
    platform::ImageBuffer prim = sim.screen.grab_primary(platform::Rect{1900, 0, 100, 300});
    EXPECT_EQ(prim.width, 100);
    const std::uint8_t* q = &prim.data[static_cast<size_t>(250 * prim.stride + 50 * 3)];
    EXPECT_EQ(cv::Vec3b(q[0], q[1], q[2]), cv::Vec3b(0, 0, 0));
}

// A failed virtual grab comes back empty and does not throw, and the primary grabber still works.
// Without a rectangle it returns the whole primary monitor.
TEST(SimScreenTest, FailingVirtualGrabLeavesThePrimaryGrabber) {
    VirtualClock clock;
    Scenario s;
    s.virtual_grab_fails = true;
    World world(s, clock);
    SimPlatform sim(world, clock);
    EXPECT_FALSE(sim.screen.grab_virtual(std::nullopt));
    platform::ImageBuffer img = sim.screen.grab_primary(std::nullopt);
    EXPECT_EQ(img.width, 1920);
    EXPECT_EQ(img.height, 1080);
}

}  // namespace
}  // namespace korvane::sim

namespace korvane::sim {
namespace {

// One thread sends input and grabs while the other reads the truth, so the world must hand out
// whole snapshots in between. Each press of esc switches between free roam and the pause menu,
// which makes the final screen predictable.
TEST(SimThreads, WorkerInputAndGrabsBesideTruthReads) {
    VirtualClock clock;
    World world(Scenario{}, clock);
    SimPlatform sim(world, clock);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int i = 0; i < 200; ++i) {
            sim.input.send_input(key_record(0x01, 0x0008));
            sim.input.send_input(key_record(0x01, 0x000A));
            // Grabs on ten of the 200 rounds, enough to mix rendering with the input.
            if (i % 20 == 0) {
                sim.screen.grab_virtual(platform::Rect{0, 0, 320, 200});
            }
            clock.sleep(0.01);
        }
        // Set after the last call into the simulation, so the reader goes on for as long as the
        // worker is busy. The flag is atomic because both threads use it without a lock.
        done = true;
    });
    int reads = 0;
    while (!done) {
        GroundTruth t = world.truth();
        // The worker releases esc before it presses again, so a snapshot holds no key or one; more
        // would mean a release got lost.
        EXPECT_LE(t.keys_held.size(), 1u);
        ++reads;
    }
    // The final screen may be read only after the worker has ended.
    worker.join();
    EXPECT_EQ(world.truth().screen, ScreenId::FreeRoam);  // 200 presses: an even count
    EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace korvane::sim
