/*
 * Checks the whole recovery sequence: find the game's process, focus its window, switch the
 * keyboard to English, then run the advanced return to the menu. Its result tells the caller
 * whether the interrupted run may continue. The tests break the sequence at successive stages and
 * compare the log to show how far it got.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "game_control/menu.h"
#include "menu_rig.h"

namespace korvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kOpening = "任务执行异常中断，准备执行断点恢复流程...";
constexpr const char* kCheckOpening = "检查游戏进程 (forzahorizon6.exe)...";
constexpr const char* kEnglishDone = "已自动切换英文键盘/关闭中文输入法状态。";
constexpr const char* kAdvancedOpening = "正在使用【高级恢复模式】尝试退回主菜单...";

// A game whose window fills a 1000 x 600 desktop; the start-up frame is elsewhere, so the
// re-framing by the window check shows.
struct RecoveryRig : MenuRig {
    RecoveryRig() : MenuRig({0, 0, 1000, 600}, {0, 0, 1000, 600}) {
        // Replaces the frame that the base constructor took from the client area, so a full frame
        // of 1000 x 600 can only come from the window check.
        parts.regions.update_regions_by_window(0, 0, 640, 480);
        windows.process_list = {0, "\"forzahorizon6.exe\",\"4321\",\"Console\",\"1\",\"9 K\"\r\n"};
        // The 4321 here matches the process number in the listing above, which ties the window to
        // the game.
        windows.windows = {{17, true, 12, 4321, false, {1000, 600}, {0, 0}}};
        make_obstacle_folder();
        // With an obstacle present, the empty-folder hint stays out of the expected logs.
        add_obstacle("exit-b.png", exit_b);
    }
};

TEST(AttemptRecovery, GameGoneEndsTheRunWithoutInput) {
    RecoveryRig rig;
    // This is what tasklist prints when no process matches. The exit code stays 0, so the text has
    // to decide.
    rig.windows.process_list = {0, "INFO: No tasks are running.\r\n"};
    EXPECT_FALSE(rig.menu.attempt_recovery());
    EXPECT_THAT(rig.log.lines(), ElementsAre(kOpening, kCheckOpening,
                                             "未发现 forzahorizon6.exe 进程！(请确保游戏已运行)",
                                             "未开启自动重启，任务结束。"));
    EXPECT_THAT(rig.game.received(), IsEmpty());
    // The run ends before the screen is looked at.
    EXPECT_EQ(rig.game.grabs(), 0);
}

TEST(AttemptRecovery, SplashWindowEndsTheRun) {
    RecoveryRig rig;
    // The process exists, but a client area of 800 x 450 is taken for the splash window.
    rig.windows.windows[0].client = {800, 450};
    EXPECT_FALSE(rig.menu.attempt_recovery());
    EXPECT_EQ(rig.log.lines().back(), "未开启自动重启，任务结束。");
    EXPECT_THAT(rig.game.received(), IsEmpty());
}

TEST(AttemptRecovery, FocusedGameReturnedToTheMenuLetsTheRunGoOn) {
    RecoveryRig rig;
    const cv::Point at{700, 400};
    rig.game.push(rig.menu_picture());
    // ESC does not close this pop-up, so reaching the menu depends on the click.
    rig.game.push(rig.popup_picture(rig.exit_b, at, /*esc_closes=*/false));

    EXPECT_TRUE(rig.menu.attempt_recovery());

    EXPECT_EQ(*rig.parts.regions.region(RegionName::full), (Region{0, 0, 1000, 600}));
    EXPECT_THAT(rig.windows.calls, ::testing::Contains("foreground 17"));
    // The client area starts at the origin and the image is 36 x 20, so the click lands on (718,
    // 410).
    EXPECT_THAT(rig.game.received(),
                ElementsAre("click " + std::to_string(rig.centre(rig.exit_b, at).x) + " " +
                            std::to_string(rig.centre(rig.exit_b, at).y)));
    EXPECT_THAT(rig.log.lines(),
                ElementsAre(kOpening, kCheckOpening, kEnglishDone, kAdvancedOpening,
                            "退回途中检测到已知图片/弹窗，点击推进... (1/80)",
                            "成功定位到菜单锚点！(尝试次数: 2)",
                            "环境重置成功！即将从中断处继续剩余任务。"));
}

TEST(AttemptRecovery, VideoMemoryErrorStopsTheRunAndLeavesTheGameAlone) {
    RecoveryRig rig;
    rig.game.push(rig.menu_picture());
    rig.game.push(rig.vram_picture());

    EXPECT_FALSE(rig.menu.attempt_recovery());

    EXPECT_THAT(rig.game.received(), IsEmpty());
    // One ESC would have closed this picture, so finding it still on top confirms that the game
    // was left untouched.
    EXPECT_EQ(rig.game.top(), "vram");
    EXPECT_THAT(rig.log.lines(),
                ElementsAre(kOpening, kCheckOpening, kEnglishDone, kAdvancedOpening,
                            "!!! 严重警告: 检测到显存不足 (VRAMNE.png) 报错！",
                            "已禁用强杀游戏进程，停止恢复流程并交由人工处理。",
                            "高级动态退回失败。已禁用强杀游戏进程，停止脚本并保留游戏运行状态。"));
}

}  // namespace
}  // namespace korvane::testing
