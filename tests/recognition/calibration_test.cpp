/*
 * Checks how template matching is calibrated to a game window, from the scales tried to the
 * outcome that the log, the view and the gray matcher receive. The first tests call free functions
 * with literal values. The later ones run calibrate_match_profile on a RecognitionStack, mostly in
 * the same order: register an anchor image, paste it into the desktop picture, calibrate, then
 * read the record from match_calibration. The age of a calibration is set by advancing the stack's
 * clock, not by waiting.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "matcher_fixture.h"
#include "recognition/calibration.h"
#include "recognition/scale_ladder.h"
#include "support/ui_port.h"

namespace korvane {
namespace {

using korvane::testing::noise;
using korvane::testing::paste;
using korvane::testing::RecognitionStack;
using korvane::testing::resized;

// The vectors are compared in order, so the sequence of tries is checked too. The leading scales
// agree with the width divided by 1600, 1920 and 2560: 1920 gives 1.2, 1.0 and 0.75, while 2560
// gives 1.6, 1.333 (rounded) and 1.0. For 3840 the quotients 2.4 and 2.0 are not in the list and
// 1.5 is. In each list 1.0 comes first and appears once, and small steps around it, from 0.5 to 5
// percent, come last.
TEST(CalibrationCandidates, ScalesForWindowWidths) {
    using V = std::vector<double>;
    EXPECT_EQ(calibration_candidate_scales(1920),
              (V{1.0, 1.2, 0.75, 0.995, 1.005, 0.99, 1.01, 0.985, 1.015, 0.97, 1.03, 0.95, 1.05}));
    EXPECT_EQ(calibration_candidate_scales(2560),
              (V{1.0, 1.6, 1.333, 0.995, 1.005, 0.99, 1.01, 0.985, 1.015, 0.97, 1.03, 0.95, 1.05}));
    EXPECT_EQ(calibration_candidate_scales(3840),
              (V{1.0, 1.5, 0.995, 1.005, 0.99, 1.01, 0.985, 1.015, 0.97, 1.03, 0.95, 1.05}));
}

// Each row gives a sharpness, a brightness and perhaps a best anchor, then the expected outcome. A
// score of 0.60 is still "ready" and keeps its scale of 1.2; 0.57 is "fallback" and goes back to
// 1.0, although the detail text still names that anchor and its score.
TEST(CalibrationDecision, OffsetsStatesAndTexts) {
    struct Case {
        double sharpness, brightness;
        std::optional<AnchorBest> best;
        const char* state;
        // The offset loosens the threshold for blurred frames: with a good anchor it is 0 at
        // sharpness 500, -0.04 at 150 and -0.06 at 100. A weak or absent anchor lowers it as well,
        // as with -0.02 at sharpness 300 and score 0.60. The edge bias becomes 1 for low sharpness
        // (139.9, but not 150) or for a brightness of 54.9 or 210.1, even when the frame is sharp.
        double scale, offset, edge;
        // Null in the rows that are there for the edge bias; their text is not compared.
        const char* detail;
    } cases[] = {
        {100, 128, AnchorBest{"eventlab.png", 1.0, 0.90}, "ready", 1.0, -0.06, 1.0,
         "scale=1.000 | threshold=-0.06 | sharp=100 | anchor=eventlab.png 0.90"},
        {300, 128, AnchorBest{"rc.png", 1.2, 0.60}, "ready", 1.2, -0.02, 0.0,
         "scale=1.200 | threshold=-0.02 | sharp=300 | anchor=rc.png 0.60"},
        {300, 128, AnchorBest{"rc.png", 1.2, 0.57}, "fallback", 1.0, -0.02, 0.0,
         "scale=1.000 | threshold=-0.02 | sharp=300 | anchor=rc.png 0.57"},
        {500, 128, AnchorBest{"rc.png", 0.75, 0.95}, "ready", 0.75, 0.0, 0.0,
         "scale=0.750 | threshold=+0.00 | sharp=500 | anchor=rc.png 0.95"},
        {150, 128, AnchorBest{"rc.png", 1.0, 0.95}, "ready", 1.0, -0.04, 0.0,
         "scale=1.000 | threshold=-0.04 | sharp=150 | anchor=rc.png 0.95"},
        {200, 128, std::nullopt, "fallback", 1.0, -0.04, 0.0,
         "scale=1.000 | threshold=-0.04 | sharp=200 | anchor=none 0.00"},
        {50, 128, std::nullopt, "fallback", 1.0, -0.08, 1.0,
         "scale=1.000 | threshold=-0.08 | sharp=50 | anchor=none 0.00"},
        {1000, 54.9, AnchorBest{"rc.png", 1.0, 0.95}, "ready", 1.0, 0.0, 1.0, nullptr},
        {1000, 210.1, AnchorBest{"rc.png", 1.0, 0.95}, "ready", 1.0, 0.0, 1.0, nullptr},
        {139.9, 128, AnchorBest{"rc.png", 1.0, 0.95}, "ready", 1.0, -0.04, 1.0, nullptr},
    };
    for (const Case& c : cases) {
        const CalibrationOutcome o = decide_calibration(c.sharpness, c.brightness, c.best);
        EXPECT_EQ(o.state, c.state) << c.sharpness;
        EXPECT_EQ(o.status, std::string(c.state) == "ready" ? "已校准" : "兜底模式");
        EXPECT_EQ(o.preferred_scale, c.scale);
        // Compared with a tolerance of a few units in the last place, which an offset added up
        // from decimal parts may need.
        EXPECT_DOUBLE_EQ(o.gray_threshold_offset, c.offset) << c.sharpness;
        EXPECT_EQ(o.edge_bias, c.edge) << c.brightness;
        if (c.detail) {
            EXPECT_EQ(o.detail, c.detail);
        }
        EXPECT_EQ(o.anchor, c.best ? c.best->anchor : "none");
    }
}

// A state the function does not know gets the same colour as "idle" and "running".
TEST(CalibrationDecision, StateColours) {
    EXPECT_EQ(calibration_state_colour("idle"), "#D29922");
    EXPECT_EQ(calibration_state_colour("running"), "#D29922");
    EXPECT_EQ(calibration_state_colour("ready"), "#238636");
    EXPECT_EQ(calibration_state_colour("fallback"), "#9A6700");
    EXPECT_EQ(calibration_state_colour("error"), "#DA3633");
    EXPECT_EQ(calibration_state_colour("other"), "#D29922");
}

// The window is told the status, the colour of its state and the detail together, on the UI
// thread; an error there stays there.
TEST(CalibrationView, PostsTheStatusWithItsColourToTheWindow) {
    struct Window : UiPort {
        void ui_call(std::function<void()> fn) override { posted.push_back(std::move(fn)); }
        void show_calibration_status(const CalibrationStatus& status) override {
            // Recorded before the throw, so a failed call is counted in shown as well.
            shown.push_back(status);
            if (fail) {
                throw std::runtime_error("no label");
            }
        }
        std::vector<std::function<void()>> posted;
        std::vector<CalibrationStatus> shown;
        bool fail = false;
    } window;
    UiPortCalibrationView view(window);
    view.show_calibration("兜底模式", "#9A6700", "scale=1.000 | anchor=none 0.00");
    // Nothing may reach the window before the posted function runs.
    EXPECT_TRUE(window.shown.empty());
    ASSERT_EQ(window.posted.size(), 1u);
    window.posted[0]();
    EXPECT_EQ(window.shown, (std::vector<CalibrationStatus>{
                                {"兜底模式", "#9A6700", "scale=1.000 | anchor=none 0.00"}}));
    window.fail = true;
    view.show_calibration("已校准", "#238636", "");
    ASSERT_EQ(window.posted.size(), 2u);
    // The window throws here, and the posted function has to catch it itself: by then
    // show_calibration has returned and could not.
    EXPECT_NO_THROW(window.posted[1]());
    EXPECT_EQ(window.shown.size(), 2u);
}

// Each test gets a new 640 x 360 stack with a noise desktop. The anchor is neither registered nor
// on the screen until a test puts it there.
struct CalibrationTest : ::testing::Test {
    RecognitionStack s{640, 360};
    cv::Mat anchor = noise(60, 40, 31);

    void SetUp() override { s.screen.desktop = noise(640, 360, 30); }
};

TEST_F(CalibrationTest, InitialRecord) {
    const auto rec = s.calibration.match_calibration();
    // The whole text is compared, so the order of the keys and the null for a window not yet
    // measured are fixed too.
    EXPECT_EQ(rec->to_json().dump(),
              R"({"state":"idle","status":"未校准","detail":"等待游戏窗口","preferred_scale":1.0,)"
              R"("gray_threshold_offset":0.0,"edge_bias":0.0,"sharpness":0.0,"brightness":0.0,)"
              R"("anchor":"","anchor_score":0.0,"window_signature":null,"updated_at":0.0})");
    // Sends the current record to the view without calibrating. The view keeps each call as
    // status, colour and detail joined by bars.
    s.calibration.update_match_calibration_ui();
    EXPECT_EQ(s.view.shown.back(), "未校准|#D29922|等待游戏窗口");
}

TEST_F(CalibrationTest, FindsTheAnchorAndHeadsTheLadderWithItsScale) {
    RecognitionStack big;  // 1920 x 1080: 1.2 is a candidate
    big.screen.desktop = noise(1920, 1080, 40);
    big.put_image("eventlab.png", anchor);
    // At 1.2 the 60 x 40 anchor covers 72 x 48 pixels, so the unscaled template does not fit it.
    paste(big.screen.desktop, resized(anchor, 1.2), 700, 400);
    EXPECT_TRUE(big.calibration.calibrate_match_profile());
    const auto rec = big.calibration.match_calibration();
    EXPECT_EQ(rec->state, "ready");
    EXPECT_EQ(rec->status, "已校准");
    EXPECT_EQ(rec->anchor, "eventlab.png");
    // Exact equality holds because the scale is picked from the candidate list, not measured from
    // the picture.
    EXPECT_EQ(rec->preferred_scale, 1.2);
    EXPECT_GT(rec->anchor_score, 0.99);
    EXPECT_EQ(rec->window_signature, (std::pair<int, int>{1920, 1080}));
    EXPECT_EQ(rec->updated_at, big.clock.now());
    EXPECT_GT(rec->sharpness, 260);  // noise is sharp: no offset
    EXPECT_EQ(rec->gray_threshold_offset, 0.0);
    ASSERT_EQ(big.log.lines().size(), 2u);
    EXPECT_EQ(big.log.lines()[0], "[Calibration] 开始自适应校准，窗口 1920x1080");
    // rfind with position 0 tests for a prefix. The measured sharpness comes next in the line and
    // is not predicted; the anchor and score after it are checked separately.
    EXPECT_EQ(
        big.log.lines()[1].rfind("[Calibration] 已校准: scale=1.200, threshold=+0.00, sharp=", 0),
        0u)
        << big.log.lines()[1];
    EXPECT_NE(big.log.lines()[1].find(", anchor=eventlab.png, score=1.000"), std::string::npos);
    EXPECT_EQ(big.view.shown.front(), "校准中|#D29922|窗口 1920x1080，正在分析模板缩放与清晰度");
    EXPECT_EQ(big.view.shown.back(), "已校准|#238636|" + rec->detail);
    // The preferred scale moves to the front of the ladder, so later searches try it first.
    EXPECT_EQ(big.calibration.get_scales_to_try(true).front(), 1.2);
}

// One picture under two names scores the same for both, so an equal score must not displace the
// anchor tried earlier.
TEST_F(CalibrationTest, TiesGoToTheEarlierAnchor) {
    s.put_image("eventlab.png", anchor);
    s.put_image("rc.png", anchor);
    paste(s.screen.desktop, anchor, 100, 100);
    EXPECT_TRUE(s.calibration.calibrate_match_profile());
    EXPECT_EQ(s.calibration.match_calibration()->anchor, "eventlab.png");
}

TEST_F(CalibrationTest, NoAnchorsGiveTheFallback) {
    // True although no anchor was found: a fallback is a completed calibration, not a failure.
    EXPECT_TRUE(s.calibration.calibrate_match_profile());
    const auto rec = s.calibration.match_calibration();
    EXPECT_EQ(rec->state, "fallback");
    EXPECT_EQ(rec->status, "兜底模式");
    EXPECT_EQ(rec->anchor, "none");
    EXPECT_EQ(rec->anchor_score, 0.0);
    // Only an upper limit is checked, because the desktop's sharpness, which is not set by the
    // test, could lower the offset further.
    EXPECT_LE(rec->gray_threshold_offset, -0.02);
    EXPECT_EQ(s.view.shown.back().rfind("兜底模式|#9A6700|scale=1.000 | threshold=", 0), 0u);
}

TEST_F(CalibrationTest, ACalibrationIsReusedForTwentySecondsPerWindowSize) {
    s.put_image("eventlab.png", anchor);
    paste(s.screen.desktop, anchor, 100, 100);
    ASSERT_TRUE(s.calibration.calibrate_match_profile());
    s.log.clear();
    // The number of screen grabs shows whether a call really calibrated or just reused the record,
    // since both return true.
    const int grabs = s.screen.grabs();

    s.clock.advance(19.9);
    EXPECT_TRUE(s.calibration.calibrate_match_profile());
    EXPECT_EQ(s.screen.grabs(), grabs);
    EXPECT_TRUE(s.log.lines().empty());

    // At 20.0 seconds the record is no longer reused: the limit itself is already too old.
    s.clock.advance(0.1);
    EXPECT_TRUE(s.calibration.calibrate_match_profile());
    EXPECT_EQ(s.screen.grabs(), grabs + 1);

    s.log.clear();
    // No time has passed since the last calibration, so the new width of 600 alone causes this
    // one.
    s.regions.update_regions_by_window(0, 0, 600, 360);
    EXPECT_TRUE(s.calibration.calibrate_match_profile());
    EXPECT_EQ(s.log.lines().at(0), "[Calibration] 开始自适应校准，窗口 600x360");
}

TEST_F(CalibrationTest, ACaptureErrorFallsBackToNeutralValuesAndIsNotRetriedAtOnce) {
    s.put_image("eventlab.png", anchor);
    paste(s.screen.desktop, anchor, 100, 100);
    ASSERT_TRUE(s.calibration.calibrate_match_profile());
    const auto before = s.calibration.match_calibration();
    // Past the twenty seconds, so that the next call has to capture again and meets the failure.
    s.clock.advance(30);
    s.log.clear();
    // Both ways of grabbing are made to fail; the error text that surfaces is that of the primary
    // one.
    s.screen.fail_virtual = true;
    s.screen.fail_primary = true;
    EXPECT_FALSE(s.calibration.calibrate_match_profile());
    const auto rec = s.calibration.match_calibration();
    EXPECT_EQ(rec->state, "error");
    EXPECT_EQ(rec->status, "校准失败");
    EXPECT_EQ(rec->detail, "使用默认参数继续: primary grab failed");
    EXPECT_EQ(rec->preferred_scale, 1.0);
    EXPECT_EQ(rec->gray_threshold_offset, 0.0);
    EXPECT_EQ(rec->anchor, before->anchor);  // kept from the last success
    EXPECT_EQ(rec->sharpness, before->sharpness);
    EXPECT_EQ(s.log.lines().back(), "[Calibration] 校准失败，已回退默认参数: primary grab failed");
    EXPECT_EQ(s.view.shown.back(), "校准失败|#DA3633|使用默认参数继续: primary grab failed");
    // True while the stored state is still "error". The capture would fail again, so this result
    // shows that the failed attempt is reused like a success and the screen is left alone.
    EXPECT_TRUE(s.calibration.calibrate_match_profile());  // reused within 20 s
}

TEST_F(CalibrationTest, NoFullFrameIsAnError) {
    // A screen and regions of their own, never given a window. The remaining parts are the
    // fixture's, which is why the message appears in s.view. Locals are destroyed in reverse
    // order, so the calibration goes before the regions and the screen it was built on.
    korvane::testing::MatScreen screen;
    Regions empty(screen);
    Calibration cal(empty, s.templates, s.clock, s.log, s.view);
    EXPECT_FALSE(cal.calibrate_match_profile());
    EXPECT_EQ(cal.match_calibration()->state, "error");
    EXPECT_EQ(cal.match_calibration()->detail, "未获取到游戏窗口区域");
    EXPECT_FALSE(cal.match_calibration()->window_signature);
    EXPECT_EQ(s.view.shown.back(), "校准失败|#DA3633|未获取到游戏窗口区域");
    // Before any frame the ladder uses the primary monitor's width.
    EXPECT_EQ(cal.get_scales_to_try(true).at(1), 1.2);
}

TEST_F(CalibrationTest, ThresholdOffsetReachesTheGrayMatcher) {
    // A flat frame: sharpness 0 gives the largest offset, -0.08.
    s.screen.desktop = cv::Mat(360, 640, CV_8UC3, cv::Scalar(128, 128, 128));
    EXPECT_TRUE(s.calibration.calibrate_match_profile());
    EXPECT_EQ(s.calibration.match_calibration()->gray_threshold_offset, -0.08);
    // The expected value is written as the same addition so that both sides round alike; the
    // literal 0.67 might differ in the last bit.
    EXPECT_EQ(s.calibration.get_calibrated_gray_threshold(0.75), 0.75 + -0.08);
    // Registered and pasted only after the calibration, which therefore saw a flat frame without
    // an anchor. The search below passes no threshold, and its log line shows 0.67, which is 0.75
    // less 0.08.
    s.put_image("t.png", anchor);
    paste(s.screen.desktop, anchor, 50, 50);
    EXPECT_TRUE(s.matcher.find_image_gray("t.png"));
    EXPECT_NE(s.log.lines().back().find("(阈值 0.67)"), std::string::npos) << s.log.lines().back();
}

}  // namespace
}  // namespace korvane
