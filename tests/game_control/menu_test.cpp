/*
 * Drives the menu operations over the fake game and checks the outcome through what reached the
 * game, which image searches ran, which lines were logged and how much virtual time was slept.
 * Pictures form a stack: the last one pushed is on screen, and an ESC or a click that closes it
 * uncovers the one below, so tests push the menu first and the obstructions after it. The basic
 * operation looks for the menu anchor and presses ESC on a miss; the advanced one also looks for
 * the video-memory error and known obstacle images before it falls back to ESC.
 */
#include "game_control/menu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "menu_rig.h"
#include "testsupport/temp_dir.h"

namespace korvane::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// The logged texts are compared in full, so a change of wording in the menu code has to be
// repeated here.
constexpr const char* kEnterOpening = "正在尝试进入主菜单...";
constexpr const char* kAdvancedOpening = "正在使用【高级恢复模式】尝试退回主菜单...";
constexpr const char* kEmptyHint =
    "提示：images/obstacles/ 文件夹为空或不存在，将只使用 ESC 退回。";
constexpr const char* kVramWarning = "!!! 严重警告: 检测到显存不足 (VRAMNE.png) 报错！";
constexpr const char* kVramHandOver = "已禁用强杀游戏进程，停止恢复流程并交由人工处理。";
constexpr const char* kRaceVramLine =
    "!!! 检测到 VRAMNE.png。已禁用强杀游戏进程，脚本将停止并交由人工处理。";
constexpr double kTap = 0.08;   // one ESC press
constexpr double kClick = 0.7;  // one single click with parking

// Builds the entry that the fake game records for a click, in desktop coordinates. An image 36 x
// 20 placed at {60, 40} in a client area at {40, 30} has its centre at 40+60+18 and 30+40+10,
// which gives "click 118 80".
std::string click_at(platform::Point p) {
    return "click " + std::to_string(p.x) + " " + std::to_string(p.y);
}

// GoogleTest builds a new fixture for each test, so the picture stack, logs and clock start fresh.
class MenuTest : public ::testing::Test {
  protected:
    MenuRig rig;
};

// With the anchor found on the first attempt, the only time spent is the half second slept after
// the hit.
TEST_F(MenuTest, MenuAlreadyOpenCostsOneSearchAndNoKey) {
    rig.game.push(rig.menu_picture());
    EXPECT_TRUE(rig.menu.enter_menu());
    EXPECT_THAT(rig.trace.searches, ElementsAre("collectionjournal.png hit"));
    EXPECT_THAT(rig.game.received(), IsEmpty());
    EXPECT_EQ(rig.game.keys_pressed(), 0);
    EXPECT_EQ(rig.clock.slept_total(), 0.5);
    EXPECT_THAT(rig.log.lines(), ElementsAre(kEnterOpening, "成功定位到菜单锚点！(1/60)"));
}

// Attempts 1 and 2 miss and each sends one ESC, which uncovers the next picture; attempt 3 finds
// the anchor.
TEST_F(MenuTest, EscIsPressedUntilTheMenuShows) {
    rig.game.push(rig.menu_picture());
    rig.game.push(rig.screen_picture("garage"));
    rig.game.push(rig.screen_picture("results"));
    EXPECT_TRUE(rig.menu.enter_menu());
    EXPECT_THAT(rig.game.received(), ElementsAre("esc", "esc"));
    EXPECT_EQ(rig.game.keys_released(), 2);
    EXPECT_THAT(rig.log.lines(), ElementsAre(kEnterOpening, "未在主菜单... (1/60)",
                                             "未在主菜单... (2/60)", "成功定位到菜单锚点！(3/60)"));
    // Each miss costs the tap plus a one-second wait, and the hit adds 0.5: 2 * 1.08 + 0.5 = 2.66
    // seconds.
    EXPECT_DOUBLE_EQ(rig.clock.slept_total(), 2 * (kTap + 1.0) + 0.5);
}

TEST_F(MenuTest, InvertedMenuAnchorIsFoundAtItsCentre) {
    rig.game.push(rig.menu_picture(/*inverted=*/true));
    // The anchor is 40 x 24 at {200, 150}, so its centre on the desktop is (40+200+20, 30+150+12)
    // = (260, 192).
    const platform::Point want = rig.centre(rig.anchor, rig.anchor_at);
    EXPECT_EQ(rig.menu.is_in_menu(), want);
    EXPECT_TRUE(rig.menu.enter_menu());
    EXPECT_THAT(rig.game.received(), IsEmpty());
    // The side log has to name the inverted mode, which shows that the match did not come from the
    // normal image.
    EXPECT_THAT(rig.parts.side_log.lines(), Contains(::testing::HasSubstr("模式: 反相")));
}

// The exhaustion tests use a small game picture, which keeps the many misses cheap.
constexpr platform::Rect kSmallClient{10, 10, 64, 40};
// The client area ends at (74, 50), inside this desktop. The rig's anchor and error positions lie
// outside a 64 x 40 picture, so menu_picture() and vram_picture() cannot be used with this size.
constexpr platform::Rect kSmallDesktop{0, 0, 100, 60};

// No picture is pushed, so ESC has nothing to uncover and all 60 attempts miss.
TEST(MenuExhaustion, EnterMenuGivesUpAfterSixtyAttempts) {
    MenuRig rig(kSmallClient, kSmallDesktop);
    EXPECT_FALSE(rig.menu.enter_menu());
    EXPECT_EQ(rig.game.received(), std::vector<std::string>(60, "esc"));
    const auto lines = rig.log.lines();
    // The opening line, 60 misses and the closing line make 62. This is an ASSERT because the
    // indexing below would run past the end of a shorter log.
    ASSERT_EQ(lines.size(), 62u);
    EXPECT_EQ(lines[60], "未在主菜单... (60/60)");
    EXPECT_EQ(lines[61], "60 次尝试均未进入菜单，请检查游戏状态。");
    // A tolerance is needed because the total is a sum of many small sleeps and gathers rounding
    // error.
    EXPECT_NEAR(rig.clock.slept_total(), 60 * (kTap + 1.0), 1e-9);
}

TEST_F(MenuTest, ObstacleIsClickedBeforeAnyEscInThatAttempt) {
    rig.add_obstacle("exit-b.png", rig.exit_b);
    const cv::Point at{60, 40};
    rig.game.push(rig.menu_picture());
    // ESC would close this pop-up as well, so the recorded click is what proves that the obstacle
    // was tried first.
    rig.game.push(rig.popup_picture(rig.exit_b, at, /*esc_closes=*/true));

    EXPECT_TRUE(rig.menu.advanced_enter_menu());

    EXPECT_THAT(rig.game.received(), ElementsAre(click_at(rig.centre(rig.exit_b, at))));
    // Within an attempt the order is anchor, video-memory error, obstacles. The second attempt
    // ends at the anchor hit, so the other two are not searched again.
    EXPECT_THAT(rig.trace.searches,
                ElementsAre("collectionjournal.png miss", "VRAMNE.png miss",
                            "obstacles/exit-b.png hit", "collectionjournal.png hit"));
    EXPECT_THAT(rig.log.lines(),
                ElementsAre(kAdvancedOpening, "退回途中检测到已知图片/弹窗，点击推进... (1/80)",
                            "成功定位到菜单锚点！(尝试次数: 2)"));
    // One click, 1.5 seconds for the game to react and 0.5 after the anchor hit: 2.7 seconds.
    EXPECT_DOUBLE_EQ(rig.clock.slept_total(), kClick + 1.5 + 0.5);
}

TEST_F(MenuTest, ObstaclesAreListedInNameOrderAndTheFirstOnScreenWins) {
    rig.make_obstacle_folder();
    const auto folder = rig.parts.images / "obstacles";
    // The files are created out of name order, so the sorted result cannot come from the order of
    // creation.
    rig.add_obstacle("restarta.png", rig.restart_a);
    rig.add_obstacle("exit-b.PNG", rig.exit_b);
    // The listing goes by name and extension, in either letter case, and does not look at the
    // content. The .txt and .bmp files are left out.
    write_file(folder / "c.jpeg", "x");
    write_file(folder / "a.JPG", "x");
    write_file(folder / "notes.txt", "x");
    write_file(folder / "d.bmp", "x");
    // A folder whose name ends in .png must not be listed as an image.
    std::filesystem::create_directories(folder / "e.png");
    EXPECT_THAT(rig.menu.obstacle_images(),
                ElementsAre("obstacles/a.JPG", "obstacles/c.jpeg", "obstacles/exit-b.PNG",
                            "obstacles/restarta.png"));

    // Both on screen: exit-b.PNG comes first in name order.
    cv::Mat img = rig.game.blank();
    rig.restart_a.copyTo(img(cv::Rect({20, 20}, rig.restart_a.size())));
    rig.exit_b.copyTo(img(cv::Rect({150, 100}, rig.exit_b.size())));
    rig.game.push(rig.menu_picture());
    // ESC does not close this picture and its click area covers exit-b alone, so choosing restarta
    // would not lead to the menu. The undecodable a.JPG and c.jpeg come earlier in name order and
    // must be passed over without ending the attempt.
    rig.game.push(Picture{"two", img, false, cv::Rect({150, 100}, rig.exit_b.size())});
    EXPECT_TRUE(rig.menu.advanced_enter_menu());
    EXPECT_THAT(rig.game.received(), ElementsAre(click_at(rig.centre(rig.exit_b, {150, 100}))));
}

TEST_F(MenuTest, EmptyOrMissingObstacleFolderMeansEscOnly) {
    for (const bool folder_exists : {false, true}) {
        SCOPED_TRACE(folder_exists);
        // Each pass needs its own rig, as the log, the received input and the slept time add up
        // over a rig's life.
        MenuRig r;
        if (folder_exists) {
            r.make_obstacle_folder();
            // A folder that holds only other files counts as empty and gives the same hint as a
            // missing one.
            write_file(r.parts.images / "obstacles" / "readme.txt", "not an image");
        }
        r.game.push(r.menu_picture());
        r.game.push(r.screen_picture("a"));
        r.game.push(r.screen_picture("b"));
        EXPECT_TRUE(r.menu.advanced_enter_menu());
        EXPECT_THAT(r.game.received(), ElementsAre("esc", "esc"));
        EXPECT_THAT(r.log.lines(), ElementsAre(kAdvancedOpening, kEmptyHint,
                                               "未在主菜单且无已知特定图片，按下 ESC... (1/80)",
                                               "未在主菜单且无已知特定图片，按下 ESC... (2/80)",
                                               "成功定位到菜单锚点！(尝试次数: 3)"));
        // With no obstacle known, an attempt makes two searches and then presses ESC.
        EXPECT_THAT(r.trace.searches, ElementsAre("collectionjournal.png miss", "VRAMNE.png miss",
                                                  "collectionjournal.png miss", "VRAMNE.png miss",
                                                  "collectionjournal.png hit"));
        // The advanced operation waits 1.2 seconds after a tap, not 1.0: 2 * 1.28 + 0.5 = 3.06
        // seconds.
        EXPECT_DOUBLE_EQ(r.clock.slept_total(), 2 * (kTap + 1.2) + 0.5);
    }
}

TEST_F(MenuTest, ObstacleFolderIsReadAnewAtEveryCall) {
    rig.make_obstacle_folder();
    rig.game.push(rig.menu_picture());
    rig.game.push(rig.popup_picture(rig.exit_b, {60, 40}, /*esc_closes=*/true));
    EXPECT_TRUE(rig.menu.advanced_enter_menu());
    EXPECT_THAT(rig.game.received(), ElementsAre("esc"));  // not known yet

    rig.add_obstacle("exit-b.png", rig.exit_b);
    // The menu is still showing from the first call, and this pop-up goes on top of it. It ignores
    // ESC, so the second call succeeds only if it has picked up the new file.
    rig.game.push(rig.popup_picture(rig.exit_b, {60, 40}, /*esc_closes=*/false));
    EXPECT_TRUE(rig.menu.advanced_enter_menu());
    // The list covers both calls: ESC from the first, the click from the second.
    EXPECT_THAT(rig.game.received(),
                ElementsAre("esc", click_at(rig.centre(rig.exit_b, {60, 40}))));
}

TEST_F(MenuTest, VideoMemoryErrorStopsRecoveryBeforeAnyKeyOrClick) {
    rig.add_obstacle("exit-b.png", rig.exit_b);
    Picture error = rig.vram_picture();
    // The pop-up spans x 200 to 236 and y 20 to 40, clear of the error image at {100, 80}, so both
    // can be matched.
    rig.exit_b.copyTo(error.image(cv::Rect({200, 20}, rig.exit_b.size())));  // a pop-up too
    rig.game.push(rig.menu_picture());
    rig.game.push(error);

    EXPECT_FALSE(rig.menu.advanced_enter_menu());
    EXPECT_THAT(rig.game.received(), IsEmpty());
    EXPECT_EQ(rig.game.keys_pressed(), 0);
    EXPECT_THAT(rig.log.lines(), ElementsAre(kAdvancedOpening, kVramWarning, kVramHandOver));
    // The error ends the operation before the obstacle search, so exit-b is not looked for.
    EXPECT_THAT(rig.trace.searches, ElementsAre("collectionjournal.png miss", "VRAMNE.png hit"));
    EXPECT_EQ(rig.clock.slept_total(), 0.0);
}

// An empty result means no error was seen and the race may go on; false means it must stop.
TEST_F(MenuTest, RaceCheckReportsTheErrorAndOtherwiseNone) {
    EXPECT_EQ(rig.menu.check_vramne_during_race(), std::nullopt);
    EXPECT_THAT(rig.log.lines(), IsEmpty());

    rig.game.push(rig.vram_picture());
    EXPECT_EQ(rig.menu.check_vramne_during_race(), std::optional<bool>(false));
    EXPECT_THAT(rig.log.lines(), ElementsAre(kRaceVramLine));
    EXPECT_THAT(rig.game.received(), IsEmpty());

    EXPECT_FALSE(rig.menu.handle_vramne_restart());
}

TEST_F(MenuTest, FaintVideoMemoryErrorStopsARaceButNotRecovery) {
    // A blend that scores between the race threshold and the recovery threshold.
    double weight = 0.0;
    // The score of a blend depends on the matcher, so the weight is searched for in steps of 0.01
    // and not fixed. The first one that matches at 0.70 but not at 0.75 is kept.
    for (double w = 0.40; w < 0.80; w += 0.01) {
        MenuRig probe;
        probe.game.push(probe.vram_picture(w));
        const OptRegion full = probe.parts.regions.region(RegionName::full);
        if (probe.matcher.find_image_gray(kVramErrorImage, full, {.threshold = 0.70}) &&
            !probe.matcher.find_image_gray(kVramErrorImage, full, {.threshold = 0.75})) {
            weight = w;
            break;
        }
    }
    // Without such a weight, the checks below would run on plain noise and say nothing about the
    // two thresholds.
    ASSERT_GT(weight, 0.0) << "no blend scores between 0.70 and 0.75";

    rig.game.push(rig.menu_picture());
    rig.game.push(rig.vram_picture(weight));
    EXPECT_EQ(rig.menu.check_vramne_during_race(), std::optional<bool>(false));
    EXPECT_THAT(rig.log.lines(), ElementsAre(kRaceVramLine));

    // Recovery does not recognise the faint error, treats the picture as an unknown screen and
    // leaves it with one ESC.
    EXPECT_TRUE(rig.menu.advanced_enter_menu());
    EXPECT_THAT(rig.game.received(), ElementsAre("esc"));
    EXPECT_THAT(rig.log.lines(), Not(Contains(kVramWarning)));
}

TEST(MenuExhaustion, AdvancedReturnGivesUpAfterEightyAttempts) {
    MenuRig rig(kSmallClient, kSmallDesktop);
    rig.make_obstacle_folder();
    // A known obstacle keeps the empty-folder hint out of the log, so the count is 1 + 80 + 1 = 82
    // lines.
    rig.add_obstacle("exit-b.png", rig.exit_b);
    EXPECT_FALSE(rig.menu.advanced_enter_menu());
    EXPECT_EQ(rig.game.received(), std::vector<std::string>(80, "esc"));
    const auto lines = rig.log.lines();
    ASSERT_EQ(lines.size(), 82u);
    EXPECT_EQ(lines[80], "未在主菜单且无已知特定图片，按下 ESC... (80/80)");
    EXPECT_EQ(lines[81], "80 次动态尝试均未进入菜单，高级退回失败。");
    EXPECT_NEAR(rig.clock.slept_total(), 80 * (kTap + 1.2), 1e-9);
}

// A stop during either menu operation: false at the next attempt, no further key.
struct StopCase {
    // Becomes the suffix of the generated test's name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    bool advanced;
    bool during_search;  // else right after the second ESC reached the game
};

class MenuStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(MenuStopTest, StopEndsTheOperationWithoutAnotherKey) {
    const StopCase c = GetParam();
    MenuRig rig;
    rig.make_obstacle_folder();
    rig.add_obstacle("exit-b.png", rig.exit_b);
    rig.game.push(rig.menu_picture());
    // Two ESCs leave three of these screens above the menu, so an operation that ignored the stop
    // would go on pressing.
    for (int i = 0; i < 5; ++i) {
        rig.game.push(rig.screen_picture("screen"));
    }
    if (c.during_search) {
        // The stop arrives while the first picture is being grabbed, before that attempt has sent
        // a key.
        rig.game.on_grab = [&](int count) {
            if (count == 1) {
                rig.running.stop();
            }
        };
    } else {
        rig.game.on_esc = [&](int count) {
            if (count == 2) {
                rig.running.stop();
            }
        };
    }
    const bool result = c.advanced ? rig.menu.advanced_enter_menu() : rig.menu.enter_menu();
    EXPECT_FALSE(result);
    const std::size_t escs = c.during_search ? 0 : 2;
    EXPECT_EQ(rig.game.received(), std::vector<std::string>(escs, "esc"));
    EXPECT_EQ(rig.game.keys_released(), rig.game.keys_pressed());  // no key left held
    const auto lines = rig.log.lines();
    ASSERT_FALSE(lines.empty());
    // The miss line is logged before the key goes out. A stop during the first search therefore
    // still leaves the line for attempt 1, though no ESC was sent.
    const std::string last_attempt = c.during_search ? "1" : "2";
    EXPECT_EQ(lines.back(),
              c.advanced ? "未在主菜单且无已知特定图片，按下 ESC... (" + last_attempt + "/80)"
                         : "未在主菜单... (" + last_attempt + "/60)");
}

INSTANTIATE_TEST_SUITE_P(Operations, MenuStopTest,
                         ::testing::Values(StopCase{"enter_after_esc", false, false},
                                           StopCase{"enter_during_search", false, true},
                                           StopCase{"advanced_after_esc", true, false},
                                           StopCase{"advanced_during_search", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MenuStopped, StoppedRunReturnsFalseAtOnce) {
    MenuRig rig;
    rig.game.push(rig.menu_picture());
    rig.running.stop();
    EXPECT_FALSE(rig.menu.enter_menu());
    EXPECT_FALSE(rig.menu.advanced_enter_menu());
    // The menu is on screen, yet nothing is grabbed: the stop is checked before the first search.
    EXPECT_EQ(rig.game.grabs(), 0);
    EXPECT_THAT(rig.game.received(), IsEmpty());
}

}  // namespace
}  // namespace korvane::testing
