// The game-control operations against the simulated game, through its platform backend, with
// the factory reference images cut from it.

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_game.h"
#include "game_control/game_window.h"
#include "game_control/menu.h"
#include "game_fakes.h"
#include "input/input_injector.h"
#include "recognition/image_matcher.h"
#include "sim/factory_templates.h"
#include "sim/sim_platform.h"
#include "sim/world.h"

namespace korvane::testing {
namespace {

using ::testing::Contains;

// The client area fills the single monitor, so the full region after focusing is {0, 0, 1000,
// 600}.
sim::Scenario small_game() {
    sim::Scenario s;
    s.monitors = {{0, 0, 1000, 600}};
    s.client_size = {1000, 600};
    return s;
}

// Wires the real menu code to the simulated platform. Members are built in the order they are
// declared, so the clock must stay ahead of the world, and the world ahead of the platform and
// everything that reads the screen through it.
struct SimRig {
    explicit SimRig(sim::Scenario scenario) : world(std::move(scenario), clock) {
        std::string error;
        exported = sim::export_templates(parts.images.string(), &error);
        // An EXPECT, because GoogleTest's ASSERT macros cannot be used in a constructor. A failed
        // export marks the test as failed but lets it run on.
        EXPECT_TRUE(exported) << error;
    }
    // Keys and mouse buttons that reached the game.
    int input_received() {
        // The events are copied once, so both iterators below belong to the same list.
        const auto events = world.truth().events;
        // A find from position 0 that returns 0 means the entry starts with that prefix. Press and
        // release are separate entries, so one tap counts as two.
        return static_cast<int>(std::count_if(events.begin(), events.end(), [](const auto& e) {
            return e.rfind("key ", 0) == 0 || e.rfind("mouse", 0) == 0;
        }));
    }

    VirtualClock clock;
    sim::World world;
    sim::SimPlatform platform{world, clock};
    RecognitionParts parts{platform.screen, clock};
    bool exported = false;
    CancelToken running{true};
    CountingTrace trace;
    Matcher matcher{parts.regions, parts.templates, parts.calibration, clock, parts.side_log,
                    trace,         running};
    InputInjector input{platform.input, clock, running, parts.regions};
    LineLog log;
    GameWindow game_window{platform.windows, clock, log, parts.regions, parts.calibration};
    Menu menu{matcher, input, clock, log, parts.resources, parts.regions, running, game_window};
};

TEST(SimGame, FocusThenEscIntoTheMainMenu) {
    SimRig rig(small_game());
    // Focusing comes first, as it sets the regions that the menu search works in.
    ASSERT_TRUE(rig.game_window.check_and_focus_game());
    EXPECT_EQ(*rig.parts.regions.region(RegionName::full), (Region{0, 0, 1000, 600}));
    // 00000409 is the Windows identifier of the US English keyboard layout.
    EXPECT_THAT(rig.platform.windows.calls(), Contains("load_layout 00000409 1"));

    EXPECT_TRUE(rig.menu.enter_menu());
    const sim::GroundTruth truth = rig.world.truth();
    EXPECT_EQ(truth.screen, sim::ScreenId::PauseMenu) << truth.screen_name;
    EXPECT_TRUE(truth.keys_held.empty());
    EXPECT_EQ(rig.input_received(), 2);  // one ESC: down and up
    // The first attempt misses and sends the ESC; the second finds the anchor, hence 2/60.
    EXPECT_TRUE(rig.log.has("成功定位到菜单锚点！(2/60)"));
}

TEST(SimGame, SplashIsRejectedUntilTheMainWindowIsUp) {
    sim::Scenario s = small_game();
    s.splash_seconds = 5.0;
    SimRig rig(s);
    EXPECT_FALSE(rig.game_window.check_and_focus_game());
    EXPECT_EQ(rig.log.lines().back(),
              "拦截到过小窗口 (800x450)，判定为启动闪屏，等待主窗口加载...");
    // Virtual time moves past the 5-second splash, so the same check now meets the main window.
    rig.clock.advance(5.0);
    EXPECT_TRUE(rig.game_window.check_and_focus_game());
    EXPECT_EQ(*rig.parts.regions.region(RegionName::full), (Region{0, 0, 1000, 600}));
}

TEST(SimGame, InvertedMenuAnchorIsRecognised) {
    sim::Scenario s = small_game();
    // The reference image stays in its normal colours, so the match has to come from the inverted
    // search.
    s.invert_menu_anchor = true;
    SimRig rig(s);
    ASSERT_TRUE(rig.game_window.check_and_focus_game());
    EXPECT_TRUE(rig.menu.enter_menu());
    EXPECT_EQ(rig.world.truth().screen, sim::ScreenId::PauseMenu);
}

TEST(SimGame, RecoveryClicksThePopUpAwayAndReachesTheMenu) {
    sim::Scenario s = small_game();
    s.popups_at = {0.0};
    SimRig rig(s);
    // The pop-up is due at 0.0. Moving the clock on and updating the world brings it up, and the
    // ASSERT below makes sure there is one to close.
    rig.clock.advance(0.1);
    rig.world.update();
    ASSERT_TRUE(rig.world.truth().popup);

    EXPECT_TRUE(rig.menu.attempt_recovery());
    const sim::GroundTruth truth = rig.world.truth();
    EXPECT_FALSE(truth.popup);
    // The world's own record shows that the pop-up was dismissed, independently of what the menu
    // code logged.
    EXPECT_THAT(truth.events, Contains("popup dismissed"));
    EXPECT_EQ(truth.screen, sim::ScreenId::PauseMenu);
    EXPECT_TRUE(rig.log.has("退回途中检测到已知图片/弹窗，点击推进... (1/80)"));
    EXPECT_EQ(rig.log.lines().back(), "环境重置成功！即将从中断处继续剩余任务。");
}

TEST(SimGame, VideoMemoryErrorStopsRecoveryAndTheRaceCheck) {
    sim::Scenario s = small_game();
    s.start_screen = "vram_error";
    SimRig rig(s);
    EXPECT_FALSE(rig.menu.attempt_recovery());
    EXPECT_EQ(rig.log.lines().back(),
              "高级动态退回失败。已禁用强杀游戏进程，停止脚本并保留游戏运行状态。");
    // Neither a key nor a mouse button may reach the game while the error shows.
    EXPECT_EQ(rig.input_received(), 0);
    EXPECT_EQ(rig.world.truth().screen, sim::ScreenId::VramError);

    // Recovery left the error on screen, so the race check finds it too and answers false.
    EXPECT_EQ(rig.menu.check_vramne_during_race(), std::optional<bool>(false));
}

}  // namespace
}  // namespace korvane::testing
