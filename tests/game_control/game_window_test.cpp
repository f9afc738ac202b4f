/*
 * Checks how the game window is found, focused, switched to English input and measured, and how
 * its client area reaches the regions and the calibration. The fixture scripts a process list and
 * a window list, runs the check on a virtual clock, then compares the recorded window calls, the
 * log lines, the frame and the time slept. Log texts are compared word for word, so a reworded
 * message in the game window code fails here. The process-list parser also has a test of its own
 * at the end.
 */
#include "game_control/game_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "game_fakes.h"

namespace korvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsSupersetOf;
using ::testing::Optional;

constexpr const char* kOpening = "检查游戏进程 (forzahorizon6.exe)...";
constexpr const char* kEnglishDone = "已自动切换英文键盘/关闭中文输入法状态。";

// One CSV row of the process list. The last field has commas inside its quotes, so splitting on
// bare commas would cut it apart; the closing line break lets rows be joined into a longer list.
std::string task_line(const std::string& image, const std::string& pid) {
    return "\"" + image + "\",\"" + pid + "\",\"Console\",\"1\",\"1,234,567 K\"\r\n";
}

// Declaration order matters: the clock precedes the windows and the recognition parts that keep
// references to it, and the game comes last because it refers to all the others. Building the
// parts also frames the regions, which gives the 1920x1080 start-up frame that the failure tests
// expect to find unchanged.
class GameWindowTest : public ::testing::Test {
  protected:
    // Starts with no foreground window, the state in which set_english_input does nothing.
    GameWindowTest() { windows.foreground = 0; }

    // One game process with one normal window.
    void one_game(platform::Size client, platform::Point origin = {100, 50}, bool iconic = false) {
        windows.process_list = {0, task_line("forzahorizon6.exe", "4321")};
        // In order: handle, visible, title length, process id, minimised, client size, client
        // origin on the desktop. The process id must equal the one in the row above, or the window
        // counts as another program's.
        windows.windows = {{17, true, 12, 4321, iconic, client, origin}};
    }
    // The dereference relies on the regions having been framed, which building the parts has done.
    Region frame() const { return *parts.regions.region(RegionName::full); }

    VirtualClock clock;
    ScriptedWindows windows{clock};
    platform::recording::RecordingScreen screen;
    RecognitionParts parts{screen, clock};
    LineLog log;
    GameWindow game{windows, clock, log, parts.regions, parts.calibration};
};

// Without a row for the game the check ends after the query: no enumeration, no focus and no wait.
TEST_F(GameWindowTest, GameNotRunningLogsOneLineAndTouchesNoWindow) {
    EXPECT_FALSE(game.check_and_focus_game());
    EXPECT_THAT(log.lines(),
                ElementsAre(kOpening, "未发现 forzahorizon6.exe 进程！(请确保游戏已运行)"));
    EXPECT_THAT(windows.calls, ElementsAre("query forzahorizon6.exe"));
    EXPECT_EQ(clock.slept_total(), 0.0);
}

TEST_F(GameWindowTest, FoundWindowIsFocusedSwitchedToEnglishFramedAndCalibrated) {
    one_game({1280, 720}, {100, 50});
    windows.process_list.output = "\r\n" + windows.process_list.output;  // leading blank line

    ASSERT_TRUE(game.check_and_focus_game());

    EXPECT_THAT(log.lines(), ElementsAre(kOpening, kEnglishDone));
    // An exact list in order: the window is shown and brought forward before the layout is loaded,
    // and both messages to it come after the load.
    EXPECT_THAT(windows.calls,
                ElementsAre("query forzahorizon6.exe", "enum", "show 17 5", "foreground 17",
                            "load_layout 00000409 1", "post 17 80 0 " + std::to_string(0x04090409),
                            "send 17 643 6 0"));
    // The fake notes the time slept so far when the layout is loaded, so 0.5 proves that this wait
    // came first.
    EXPECT_EQ(windows.layout_loaded_at, 0.5);  // after the focus settle
    // The remaining 1.0 s comes after the layout switch; a window refused for its size never
    // reaches it and stops at 0.5.
    EXPECT_EQ(clock.slept_total(), 1.5);
    EXPECT_EQ(frame(), (Region{100, 50, 1280, 720}));
    const auto info = parts.regions.snapshot()->match_window_info;
    EXPECT_EQ(info.width, 1280);
    EXPECT_EQ(info.height, 720);
    // The signature is the client size calibrated for; it stays unset when the window is refused
    // as a splash.
    EXPECT_THAT(parts.calibration.match_calibration()->window_signature,
                Optional(std::pair<int, int>{1280, 720}));
}

struct SizeCase {
    platform::Size client;
    bool accepted;
};

class GameWindowSizeTest : public GameWindowTest, public ::testing::WithParamInterface<SizeCase> {};

// The size is judged only after focus and layout switch, so a refused window still logs the
// English-input line and costs the first 0.5 s, but changes neither frame nor calibration.
TEST_P(GameWindowSizeTest, SmallClientAreaIsTakenForTheSplash) {
    const SizeCase c = GetParam();
    one_game(c.client);
    EXPECT_EQ(game.check_and_focus_game(), c.accepted);
    if (c.accepted) {
        EXPECT_EQ(frame(), (Region{100, 50, c.client.width, c.client.height}));
        EXPECT_THAT(log.lines(), ElementsAre(kOpening, kEnglishDone));
        EXPECT_EQ(clock.slept_total(), 1.5);
    } else {
        EXPECT_EQ(frame(), (Region{0, 0, 1920, 1080}));  // the start-up frame stays
        EXPECT_THAT(log.lines(), ElementsAre(kOpening, kEnglishDone,
                                             "拦截到过小窗口 (" + std::to_string(c.client.width) +
                                                 "x" + std::to_string(c.client.height) +
                                                 ")，判定为启动闪屏，等待主窗口加载..."));
        EXPECT_EQ(clock.slept_total(), 0.5);
        EXPECT_EQ(parts.calibration.match_calibration()->window_signature, std::nullopt);
    }
}

// Both limits are inclusive and each is tested alone: 1000x600 passes, 999x700 fails on width only
// and 1920x599 on height only.
INSTANTIATE_TEST_SUITE_P(Sizes, GameWindowSizeTest,
                         ::testing::Values(SizeCase{{800, 450}, false}, SizeCase{{1000, 600}, true},
                                           SizeCase{{999, 700}, false},
                                           SizeCase{{1920, 599}, false},
                                           SizeCase{{1920, 1080}, true}));

TEST_F(GameWindowTest, SplashLineWritesTheSizeAsWidthXHeight) {
    one_game({800, 450});
    EXPECT_FALSE(game.check_and_focus_game());
    EXPECT_EQ(log.lines().back(), "拦截到过小窗口 (800x450)，判定为启动闪屏，等待主窗口加载...");
}

// A minimised window is shown with 9 and any other with 5. The first check leaves the fake window
// restored, so the second, with the calls cleared, must use 5.
TEST_F(GameWindowTest, MinimisedWindowIsRestoredVisibleOneShown) {
    one_game({1920, 1080}, {0, 0}, /*iconic=*/true);
    ASSERT_TRUE(game.check_and_focus_game());
    EXPECT_THAT(windows.calls, IsSupersetOf({"show 17 9", "foreground 17"}));

    windows.calls.clear();  // now restored
    ASSERT_TRUE(game.check_and_focus_game());
    EXPECT_THAT(windows.calls, IsSupersetOf({"show 17 5", "foreground 17"}));
}

// The three skipped windows are all large enough, so only visibility, title or process id can rule
// them out. Windows 4 and 5 both qualify, and the earlier one wins.
TEST_F(GameWindowTest, HiddenUntitledAndForeignWindowsAreSkipped) {
    windows.process_list = {0, task_line("forzahorizon6.exe", "4321")};
    windows.windows = {
        {1, false, 12, 4321, false, {1920, 1080}, {0, 0}},  // hidden
        {2, true, 0, 4321, false, {1920, 1080}, {0, 0}},    // no title
        {3, true, 12, 999, false, {1920, 1080}, {0, 0}},    // another process
        {4, true, 12, 4321, false, {1600, 900}, {10, 20}},  // the game window
        {5, true, 12, 4321, false, {1024, 768}, {30, 40}},  // later in the Z order
    };
    ASSERT_TRUE(game.check_and_focus_game());
    EXPECT_THAT(windows.calls, IsSupersetOf({"show 4 5", "foreground 4"}));
    EXPECT_EQ(frame(), (Region{10, 20, 1600, 900}));
}

// The process exists but its one window is hidden, so the check stops after the enumeration and
// logs nothing beyond the opening line.
TEST_F(GameWindowTest, ProcessWithoutAWindowYetIsFalseWithoutALine) {
    windows.process_list = {0, task_line("forzahorizon6.exe", "4321")};
    windows.windows = {{1, false, 12, 4321, false, {1920, 1080}, {0, 0}}};
    EXPECT_FALSE(game.check_and_focus_game());
    EXPECT_THAT(log.lines(), ElementsAre(kOpening));
    EXPECT_THAT(windows.calls, ElementsAre("query forzahorizon6.exe", "enum"));
}

// The process id is settled before the windows are looked at: the first row gives 111, so window
// 11 is taken although window 22 is listed ahead of it. The mixed-case name shows that case is
// ignored.
TEST_F(GameWindowTest, FirstOfTwoGameProcessesWins) {
    windows.process_list = {
        0, task_line("ForzaHorizon6.EXE", "111") + task_line("forzahorizon6.exe", "222")};
    windows.windows = {
        {22, true, 12, 222, false, {1920, 1080}, {0, 0}},
        {11, true, 12, 111, false, {1280, 800}, {5, 5}},
    };
    ASSERT_TRUE(game.check_and_focus_game());
    EXPECT_THAT(windows.calls, IsSupersetOf({"show 11 5", "foreground 11"}));
    EXPECT_EQ(frame(), (Region{5, 5, 1280, 800}));
}

// Desktop coordinates left of or above the primary monitor are negative and must keep their sign
// in the frame.
TEST_F(GameWindowTest, NegativeOriginOnALeftMonitorIsPassedOn) {
    one_game({1920, 1080}, {-1920, -40});
    ASSERT_TRUE(game.check_and_focus_game());
    EXPECT_EQ(frame(), (Region{-1920, -40, 1920, 1080}));
    EXPECT_EQ(parts.regions.snapshot()->match_window_info.x, -1920);
}

// Each round has its own log and game but shares clock and regions. That is why the sleep is
// measured as a difference, and why the start-up frame must still be there in the second round.
TEST_F(GameWindowTest, FailingCoordinateStepStillSucceedsWithTheOldFrame) {
    for (const std::string step : {"client_size", "client_to_screen"}) {
        SCOPED_TRACE(step);
        LineLog fresh;
        GameWindow g{windows, clock, fresh, parts.regions, parts.calibration};
        one_game({1600, 900});
        windows.fail = step;
        windows.fail_text = "invalid window handle";
        const double before = clock.slept_total();
        EXPECT_TRUE(g.check_and_focus_game());
        EXPECT_THAT(fresh.lines(),
                    ElementsAre(kOpening, kEnglishDone, "获取窗口坐标失败: invalid window handle"));
        EXPECT_EQ(frame(), (Region{0, 0, 1920, 1080}));
        EXPECT_EQ(clock.slept_total() - before, 1.5);
    }
}

// The failure line replaces the success line, and the check goes on to return true.
TEST_F(GameWindowTest, FailedLayoutSwitchIsLoggedAndDoesNotFailTheCheck) {
    one_game({1920, 1080});
    windows.fail = "load_layout";
    windows.fail_text = "LoadKeyboardLayoutW failed";
    EXPECT_TRUE(game.check_and_focus_game());
    EXPECT_THAT(log.lines(),
                ElementsAre(kOpening, "自动防中文输入设置失败: LoadKeyboardLayoutW failed"));
}

TEST_F(GameWindowTest, EnglishInputWithoutForegroundWindowDoesNothing) {
    windows.foreground = 0;
    game.set_english_input();
    EXPECT_TRUE(windows.calls.empty());
    EXPECT_TRUE(log.lines().empty());
}

struct ErrorCase {
    // Becomes the test's name suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    platform::CommandResult list;
    std::string fail;  // primitive that throws
    std::vector<std::string> lines_after_opening;
};

class GameWindowErrorTest : public GameWindowTest,
                            public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(GameWindowErrorTest, ErrorsEndTheCheckWithTheirLine) {
    const ErrorCase& c = GetParam();
    windows.process_list = c.list;
    // A usable window is present in every case, so a false result cannot come from a missing one.
    windows.windows = {{17, true, 12, 4321, false, {1920, 1080}, {0, 0}}};
    windows.fail = c.fail;
    EXPECT_FALSE(game.check_and_focus_game());
    std::vector<std::string> want{kOpening};
    want.insert(want.end(), c.lines_after_opening.begin(), c.lines_after_opening.end());
    EXPECT_EQ(log.lines(), want);
    // Neither the window nor the frame may be touched once an error has ended the check.
    EXPECT_EQ(std::count(windows.calls.begin(), windows.calls.end(), "show 17 5"), 0);
    EXPECT_EQ(frame(), (Region{0, 0, 1920, 1080}));
}

// A bad process id ends in one of two lines: "43a1" is reported as a conversion error quoting the
// field, while "0" or a row without separate fields gives the line about an unreadable PID.
INSTANTIATE_TEST_SUITE_P(
    Errors, GameWindowErrorTest,
    ::testing::Values(
        ErrorCase{"exit_status",
                  {1, "ERROR: something\r\n"},
                  "",
                  {"检查进程异常: Command 'tasklist /FI \"IMAGENAME eq forzahorizon6.exe\" /NH /FO "
                   "CSV' returned non-zero exit status 1."}},
        ErrorCase{"query_throws", {0, ""}, "query", {"检查进程异常: access denied"}},
        ErrorCase{"pid_not_a_number",
                  {0, task_line("forzahorizon6.exe", "43a1")},
                  "",
                  {"检查进程异常: invalid literal for int() with base 10: '43a1'"}},
        ErrorCase{
            "pid_zero", {0, task_line("forzahorizon6.exe", "0")}, "", {"找到进程但无法解析PID！"}},
        ErrorCase{"name_without_fields",
                  {0, "forzahorizon6.exe 4321\r\n"},
                  "",
                  {"找到进程但无法解析PID！"}},
        ErrorCase{"enum_throws",
                  {0, task_line("forzahorizon6.exe", "4321")},
                  "enum",
                  {"检查进程异常: access denied"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseGamePid, ReadsTheSecondFieldOfTheFirstGameLine) {
    EXPECT_EQ(parse_game_pid(task_line("forzahorizon6.exe", "4321")), 4321);
    EXPECT_EQ(parse_game_pid("INFO: No tasks are running.\r\n"), std::nullopt);
    EXPECT_EQ(parse_game_pid(task_line("explorer.exe", "5") + task_line("FORZAHORIZON6.EXE", "6")),
              6);
    // Only the first field names the image; a game name elsewhere does not count.
    EXPECT_EQ(parse_game_pid(task_line("x.exe", "forzahorizon6.exe")), std::nullopt);
    // Blanks around the row and inside the quotes are trimmed, so " 77 " reads as 77.
    EXPECT_EQ(parse_game_pid("  \"forzahorizon6.exe\",\" 77 \"  \n"), 77);
    // A number too large for 64 bits is held at the maximum instead of wrapping or throwing.
    EXPECT_EQ(parse_game_pid("\"forzahorizon6.exe\",\"99999999999999999999999\""),
              std::numeric_limits<std::int64_t>::max());
    // A game row whose id is empty or has a blank between digits throws, unlike a list with no
    // game row, which gives no value.
    EXPECT_THROW(parse_game_pid("\"forzahorizon6.exe\",\"\""), PidParseError);
    EXPECT_THROW(parse_game_pid("\"forzahorizon6.exe\",\"12 3\""), PidParseError);
}

}  // namespace
}  // namespace korvane::testing
