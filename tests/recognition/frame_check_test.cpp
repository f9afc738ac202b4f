// Frames that cannot be right: the checks on the simulated game's own pictures (plain, HDR,
// black), the 16:9 rule with the sizes users meet, and the capture's lines: one each per run,
// and a run of black captures that makes the game unseen.

#include "recognition/frame_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input/input_injector.h"
#include "platform/recording/recording_platform.h"
#include "recognition/regions.h"
#include "recognition_fakes.h"
#include "sim/world.h"
#include "support/cancel_token.h"
#include "support/clock.h"
#include "testsupport/recording_log.h"

namespace korvane {
namespace {

using korvane::testing::MatScreen;

cv::Mat game_frame(const char* start_screen, bool hdr) {
    VirtualClock clock;
    sim::Scenario s;
    s.start_screen = start_screen;
    s.hdr = hdr;
    sim::World world(s, clock);
    return world.frame();
}

TEST(FrameCheck, TellsTheBrokenKindsFromTheGamesOwnPictures) {
    struct Case {
        const char* name;
        cv::Mat frame;
        FrameFault expect;
    } cases[] = {
        {"free roam", game_frame("free_roam", false), FrameFault::none},
        {"menu", game_frame("pause_menu", false), FrameFault::none},
        {"menu under HDR", game_frame("pause_menu", true), FrameFault::washed_out},
        {"free roam under HDR", game_frame("free_roam", true), FrameFault::washed_out},
        {"all black", cv::Mat(1080, 1920, CV_8UC3, cv::Scalar(0, 0, 0)), FrameFault::black},
        {"one grey", cv::Mat(720, 1280, CV_8UC3, cv::Scalar(60, 60, 60)), FrameFault::none},
        {"empty", cv::Mat(), FrameFault::none},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(frame_fault(c.frame), c.expect) << c.name;
    }
}

TEST(FrameCheck, SameFrameIsByteForByte) {
    const cv::Mat a = game_frame("pause_menu", false);
    cv::Mat b = a.clone();
    EXPECT_TRUE(same_frame(a, b));
    b.at<cv::Vec3b>(500, 700)[1] ^= 1;
    EXPECT_FALSE(same_frame(a, b));
    EXPECT_FALSE(same_frame(a, a(cv::Rect(0, 0, 100, 100))));
    EXPECT_FALSE(same_frame(cv::Mat(), cv::Mat()));
}

TEST(FrameCheck, SixteenByNine) {
    struct Case {
        int width;
        int height;
        bool expect;
    } cases[] = {{1920, 1080, true}, {1280, 720, true},   {2560, 1440, true},  {1366, 768, true},
                 {1600, 900, true},  {1600, 1200, false}, {2560, 1080, false}, {1920, 1200, false},
                 {0, 0, false},      {1920, 0, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(is_16_9(c.width, c.height), c.expect) << c.width << "x" << c.height;
    }
}

TEST(FrameCheck, EachLineNamesTheCauseAndTheRemedy) {
    const std::string black = frame_fault_line(FrameFault::black);
    EXPECT_EQ(black, std::string(kBlackCaptureHint));
    for (const char* part : {"全黑", "HDR", "窗口化", "Windows 11", "窗口化游戏优化"}) {
        EXPECT_NE(black.find(part), std::string::npos) << part;
    }
    const std::string washed = frame_fault_line(FrameFault::washed_out);
    EXPECT_NE(washed.find("HDR"), std::string::npos);
    const std::string frozen = frame_fault_line(FrameFault::frozen);
    EXPECT_NE(frozen.find("冻结"), std::string::npos);
    EXPECT_NE(frozen.find("窗口化"), std::string::npos);
    EXPECT_EQ(frame_fault_line(FrameFault::not_16_9, 1600, 1200),
              "游戏窗口客户区为 1600x1200，不是 16:9：请在游戏视频设置中选择窗口化，并选 16:9 "
              "的分辨率（如 1920x1080），识别才能对准。");
    EXPECT_TRUE(frame_fault_line(FrameFault::none).empty());
}

TEST(FrameCheck, TheCaptureLogsEachLineOncePerRun) {
    MatScreen screen(game_frame("pause_menu", true));
    korvane::testing::RecordingLog log;
    Regions regions(screen);
    regions.watch_black_captures(&log);
    // A 16:10 monitor is no game window.
    screen.primary = {1920, 1200};
    regions.init_regions();
    regions.update_regions_by_window(0, 0, 1920, 1080);
    for (int i = 0; i < 70; ++i) {
        ASSERT_TRUE(regions.capture_region(regions.region(RegionName::full)).ok());
    }
    // A part of the picture alone says nothing of HDR.
    ASSERT_TRUE(regions.capture_region(regions.region(RegionName::centre)).ok());
    regions.update_regions_by_window(0, 0, 1600, 1200);
    regions.update_regions_by_window(0, 0, 1600, 1200);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{frame_fault_line(FrameFault::washed_out),
                                        frame_fault_line(FrameFault::not_16_9, 1600, 1200)}));
    EXPECT_EQ(log.levels(), (std::vector<std::string>{"WARN", "WARN"}));

    regions.rearm_black_capture_hint();
    regions.update_regions_by_window(0, 0, 1600, 1200);
    EXPECT_EQ(log.lines().size(), 3u);
}

TEST(FrameCheck, BlackCapturesInARowMakeTheGameUnseenUntilAPictureComesBack) {
    cv::Mat desktop(300, 400, CV_8UC3, cv::Scalar(0, 0, 0));
    MatScreen screen(desktop);
    korvane::testing::RecordingLog log;
    Regions regions(screen);
    regions.watch_black_captures(&log);
    for (int i = 1; i <= kBrokenBlackCaptures; ++i) {
        EXPECT_FALSE(regions.capture_broken()) << i;
        ASSERT_TRUE(regions.capture_region(Region{0, 0, 50, 40}).ok());
    }
    EXPECT_TRUE(regions.capture_broken());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{std::string(kBlackCaptureHint)}));
    screen.desktop.at<cv::Vec3b>(5, 5) = cv::Vec3b(10, 10, 10);
    ASSERT_TRUE(regions.capture_region(Region{0, 0, 50, 40}).ok());
    EXPECT_FALSE(regions.capture_broken());
}

// The freeze watch over sequences of captures: each step a place, the print of its bytes and
// its quiet span (captures of one span had no input between them; 0: unknown). A freeze is
// claimed only where the picture has shown that it moves by itself (changes within one span),
// never over a still picture.
TEST(FrameCheck, TheFreezeWatchClaimsAFreezeOnlyWhereThePictureShouldMove) {
    struct Step {
        char place;
        std::uint64_t print;
        std::uint64_t span;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int claimed_at;  // the step that claims the freeze, -1: none
    } cases[] = {
        {"moving, then the grab freezes",
         {{'A', 1, 1},
          {'A', 2, 1},
          {'A', 3, 1},
          {'A', 4, 1},
          {'B', 5, 0},
          {'A', 9, 0},
          {'A', 9, 0},
          {'B', 5, 0},
          {'A', 9, 0},
          {'A', 9, 0}},
         8},
        {"a still picture repeats from the first span on",
         {{'A', 1, 1},
          {'A', 1, 1},
          {'A', 2, 2},
          {'A', 3, 2},
          {'A', 4, 2},
          {'A', 5, 2},
          {'A', 5, 3},
          {'A', 5, 3},
          {'A', 5, 3}},
         -1},
        {"changes after input show nothing of motion",
         {{'A', 1, 0},
          {'A', 2, 0},
          {'A', 3, 0},
          {'A', 4, 0},
          {'A', 4, 0},
          {'A', 4, 0},
          {'A', 4, 0}},
         -1},
        {"changes across spans show nothing of motion",
         {{'A', 1, 1},
          {'A', 2, 2},
          {'A', 3, 3},
          {'A', 4, 4},
          {'A', 4, 5},
          {'A', 4, 5},
          {'A', 4, 5}},
         -1},
        {"a change between repeats starts the count again",
         {{'A', 1, 1},
          {'A', 2, 1},
          {'A', 3, 1},
          {'A', 4, 1},
          {'A', 4, 0},
          {'A', 4, 0},
          {'A', 5, 0},
          {'A', 5, 0},
          {'A', 5, 0},
          {'A', 5, 0}},
         9},
        {"the first capture of a place is no repeat",
         {{'A', 1, 1},
          {'A', 2, 1},
          {'A', 3, 1},
          {'A', 4, 1},
          {'B', 4, 0},
          {'C', 4, 0},
          {'D', 4, 0},
          {'E', 4, 0}},
         -1},
    };
    for (const Case& c : cases) {
        FreezeWatch watch;
        int claimed = -1;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            const platform::Rect place{s.place * 10, 0, 10, 10};
            if (watch.observe(place, PixelHash{s.print, 0}, s.span)) {
                EXPECT_EQ(claimed, -1) << c.name << ": claimed twice";
                claimed = static_cast<int>(i);
            }
        }
        EXPECT_EQ(claimed, c.claimed_at) << c.name;
        EXPECT_EQ(watch.frozen(), c.claimed_at >= 0) << c.name;
    }
}

// The capture's watch: a picture that has moved with nothing sent to the game and then stays
// byte for byte the same makes the game unseen, with the frozen line once, until the picture
// moves again; a new run forgets what the last one learnt, and changes that follow input show
// nothing of motion.
TEST(FrameCheck, AMovingPictureThatStopsMakesTheGameUnseenWithOneLine) {
    cv::Mat desktop(300, 400, CV_8UC3, cv::Scalar(40, 50, 60));
    MatScreen screen(desktop);
    korvane::testing::RecordingLog log;
    Regions regions(screen);
    platform::recording::RecordingInput sent;
    VirtualClock clock;
    CancelToken running;
    InputInjector input(sent, clock, running, regions);
    regions.watch_black_captures(&log);
    regions.watch_input(&input);
    const Region place{0, 0, 50, 40};
    const auto capture = [&] { ASSERT_TRUE(regions.capture_region(place).ok()); };
    const auto move = [&] { screen.desktop.at<cv::Vec3b>(3, 3)[0] += 1; };
    for (int i = 0; i <= FreezeWatch::kMovingEvidence; ++i) {
        capture();
        move();
    }
    capture();  // the picture as it stops
    for (int i = 0; i < FreezeWatch::kFrozenRepeats; ++i) {
        EXPECT_FALSE(regions.capture_broken()) << i;
        input.hw_key_up("esc");  // input or none, a frozen grab stays the same
        capture();
    }
    EXPECT_TRUE(regions.capture_broken());
    capture();
    capture();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{frame_fault_line(FrameFault::frozen)}));
    EXPECT_EQ(log.levels(), (std::vector<std::string>{"WARN"}));
    move();
    capture();
    EXPECT_FALSE(regions.capture_broken());

    // A new run on a picture that changes only after input, then stands still.
    regions.rearm_black_capture_hint();
    for (int i = 0; i < 10; ++i) {
        input.hw_key_up("esc");
        move();
        capture();
    }
    for (int i = 0; i < 10; ++i) {
        capture();
    }
    EXPECT_FALSE(regions.capture_broken());
    EXPECT_EQ(log.lines().size(), 1u);
}

// One who knows the picture should move (a car driving) reports the freeze: the game is
// unseen until a capture differs, and the line is given once whoever noticed first.
TEST(FrameCheck, AReportedFreezeHoldsUntilThePictureMoves) {
    cv::Mat desktop(300, 400, CV_8UC3, cv::Scalar(40, 50, 60));
    MatScreen screen(desktop);
    korvane::testing::RecordingLog log;
    Regions regions(screen);
    regions.watch_black_captures(&log);
    const Region place{0, 0, 50, 40};
    ASSERT_TRUE(regions.capture_region(place).ok());
    regions.report_frozen_capture(log);
    regions.report_frozen_capture(log);
    EXPECT_TRUE(regions.capture_broken());
    ASSERT_TRUE(regions.capture_region(place).ok());
    EXPECT_TRUE(regions.capture_broken());
    screen.desktop.at<cv::Vec3b>(3, 3)[0] += 1;
    ASSERT_TRUE(regions.capture_region(place).ok());
    EXPECT_FALSE(regions.capture_broken());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{frame_fault_line(FrameFault::frozen)}));
}
}  // namespace
}  // namespace korvane
