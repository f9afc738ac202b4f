/*
 * Plants seeded noise at known places and scales, searches for it, and compares the returned
 * point, the log lines and the recorded match events with values worked out by hand. A returned
 * point is the centre of the hit in desktop coordinates: the pasted corner plus half the size of
 * the scaled template. Misses are told apart by what they leave behind: a trace event, a snapshot
 * request, an error line or nothing. Each test runs on its own stack, so log and trace start
 * empty.
 */
#include <gtest/gtest.h>

#include "engine/score_map.h"
#include "matcher_fixture.h"

namespace korvane {
namespace {

using korvane::testing::noise;
using korvane::testing::paste;
using korvane::testing::RecognitionStack;
using korvane::testing::resized;
using platform::Point;

struct MatcherTest : ::testing::Test {
    RecognitionStack s;
    // Bound to the Mat the fake screen serves, so pasting here, or assigning a whole new image,
    // changes what the next grab sees.
    cv::Mat& desk = s.screen.desktop;
};

TEST_F(MatcherTest, GrayHitLogsAndReportsThePosition) {
    const cv::Mat t = noise(40, 30, 1);
    s.put_image("t.png", t);
    paste(desk, t, 300, 200);
    const auto pos = s.matcher.find_image_gray("t.png");
    // The centre is 300 + 40 / 2 = 320 and 200 + 30 / 2 = 215.
    EXPECT_EQ(pos, (Point{320, 215}));
    EXPECT_EQ(s.log.lines(),
              (std::vector<std::string>{"[GrayMatch] 命中: t.png | 模式: 原图 | "
                                        "灰度得分: 1.000 (阈值 0.75) | 缩放比: 1.000"}));
    ASSERT_EQ(s.trace.matches.size(), 1u);
    const MatchEvent& ev = s.trace.matches[0];
    EXPECT_EQ(ev.kind, "find_image_gray");
    EXPECT_EQ(ev.name, "t.png");
    EXPECT_EQ(ev.region_name, "全界面");
    EXPECT_EQ(ev.threshold, 0.75);
    // Nothing altered the caller's threshold in this search, so both fields carry 0.75.
    EXPECT_EQ(ev.effective_threshold, 0.75);
    EXPECT_EQ(ev.fast_mode, true);
    EXPECT_EQ(ev.invert_mode, false);
    EXPECT_TRUE(ev.hit);
    EXPECT_EQ(ev.scale, 1.0);
    EXPECT_EQ(ev.mode, "原图");
    EXPECT_EQ(ev.template_name, "t.png");
    EXPECT_EQ(ev.position, (Point{320, 215}));
    // The clock is virtual and nothing advances it during the search.
    EXPECT_EQ(ev.elapsed_ms, 0);
    EXPECT_TRUE(s.trace.snapshots.empty());
}

TEST_F(MatcherTest, PositionsInARegionAddItsOrigin) {
    const cv::Mat t = noise(40, 30, 1);
    s.put_image("t.png", t);
    paste(desk, t, 1500, 700);
    // The region starts at (960, 540), so the template sits at (540, 160) in the capture. Adding
    // the origin back and half of 40 x 30 gives (1520, 715).
    const auto pos = s.matcher.find_image_gray("t.png", s.regions.region(RegionName::bottom_right));
    EXPECT_EQ(pos, (Point{1520, 715}));
    EXPECT_EQ(s.trace.matches.at(0).region_name, "右下");
    // Outside the region the template is not seen.
    EXPECT_FALSE(s.matcher.find_image_gray("t.png", s.regions.region(RegionName::top_left)));
    EXPECT_EQ(s.trace.matches.at(1).region_name, "左上");
    // This rectangle equals none of the table's regions, so the trace labels it "custom".
    EXPECT_FALSE(s.matcher.find_image_gray("t.png", Region{0, 0, 300, 300}));
    EXPECT_EQ(s.trace.matches.at(2).region_name, "custom");
}

// Guards the early exit of the ladder: a better score at a later scale must not displace an
// earlier one that is good enough.
TEST_F(MatcherTest, FirstHitInLadderOrderNotTheBestScale) {
    const cv::Mat t = noise(60, 40, 2);
    s.put_image("t.png", t);
    // A slightly disturbed copy at scale 1.0, an exact copy at scale 1.2 (second on the
    // ladder): the first scale that reaches the threshold wins.
    cv::Mat disturbed = t.clone();
    cv::Mat extra = noise(60, 40, 99);
    // Mixing 85% of the template with 15% unrelated noise leaves a correlation of about 0.98: well
    // over 0.75, yet below the exact copy's score.
    cv::addWeighted(disturbed, 0.85, extra, 0.15, 0, disturbed);
    paste(desk, disturbed, 100, 100);
    paste(desk, resized(t, 1.2), 800, 500);
    EXPECT_EQ(s.matcher.find_image_gray("t.png"), (Point{130, 120}));
    EXPECT_NE(s.log.lines().at(0).find("缩放比: 1.000"), std::string::npos);

    // Without the disturbed copy the 1.2 copy is found at 1.2.
    desk(cv::Rect(100, 100, 60, 40)).setTo(cv::Scalar(90, 90, 90));
    // At 1.2 the 60 x 40 template becomes 72 x 48, hence the half sizes 36 and 24.
    EXPECT_EQ(s.matcher.find_image_gray("t.png"), (Point{800 + 36, 500 + 24}));
    EXPECT_NE(s.log.lines().at(1).find("缩放比: 1.200"), std::string::npos);
}

// Fixes the nesting of the loops: both polarities are tried at one scale before the next scale
// starts. Searching the plain template through the whole ladder first would return the copy at
// (800, 500) instead.
TEST_F(MatcherTest, InvertedHitsWithinAScaleComeBeforeLaterScales) {
    const cv::Mat t = noise(60, 40, 3);
    s.put_image("t.png", t);
    cv::Mat inverted;
    // The negative of the template correlates negatively with it, so the plain search at scale 1.0
    // cannot hit here.
    cv::bitwise_not(t, inverted);
    paste(desk, inverted, 100, 100);
    paste(desk, resized(t, 1.2), 800, 500);  // the plain template would hit at 1.2
    EXPECT_EQ(
        s.matcher.find_image_gray("t.png", std::nullopt,
                                  {.threshold = 0.75, .fast_mode = true, .invert_mode = true}),
        (Point{130, 120}));
    EXPECT_EQ(s.log.lines().at(0),
              "[GrayMatch] 命中: t.png | 模式: 反相 | 灰度得分: 1.000 (阈值 0.75) | 缩放比: 1.000");
    EXPECT_EQ(s.trace.matches.at(0).mode, "反相");
    // Without invert mode the plain template hits at 1.2.
    EXPECT_EQ(s.matcher.find_image_gray("t.png"), (Point{836, 524}));
}

// Names form the outer loop and scales the inner one: a.png goes down its ladder to 0.75 before
// b.png is tried at all, although b.png would hit at once. The missing name is passed over without
// ending the search.
TEST_F(MatcherTest, AnyImageTriesNamesInListOrder) {
    const cv::Mat a = noise(60, 40, 4);
    const cv::Mat b = noise(60, 40, 5);
    s.put_image("a.png", a);
    s.put_image("b.png", b);
    paste(desk, b, 100, 100);                 // b hits at the first scale
    paste(desk, resized(a, 0.75), 900, 600);  // a only at 0.75 (seventh on the ladder)
    // At 0.75 the template is 45 x 30, and 45 / 2 is cut down to 22.
    EXPECT_EQ(s.matcher.find_any_image_gray({"missing.png", "a.png", "b.png"}),
              (Point{900 + 22, 600 + 15}));
    EXPECT_EQ(s.log.lines().at(0),
              "[GrayMatchAny] 命中: a.png | 模式: 原图 | 灰度得分: 1.000 "
              "(阈值 0.75) | 缩放比: 0.750");
    const MatchEvent& ev = s.trace.matches.at(0);
    EXPECT_EQ(ev.kind, "find_any_image_gray");
    EXPECT_EQ(ev.name, "a.png");
    EXPECT_EQ(ev.template_name, "a.png");
    // A hit carries no candidate list; that is added on a miss.
    EXPECT_TRUE(ev.extra.empty());
}

// On unrelated noise neither name reaches the threshold, and which one scores higher is not fixed
// in advance. The test therefore checks that the event agrees with itself and branches on the
// winner for the snapshot, which only a watched name requests.
TEST_F(MatcherTest, AnyImageMissReportsTheBestNameAndCandidates) {
    s.put_image("eventlab.png", noise(60, 40, 6));
    s.put_image("b.png", noise(60, 40, 7));
    desk = noise(1920, 1080, 8);
    EXPECT_FALSE(s.matcher.find_any_image_gray({"b.png", "eventlab.png"},
                                               s.regions.region(RegionName::centre)));
    ASSERT_EQ(s.trace.matches.size(), 1u);
    const MatchEvent& ev = s.trace.matches[0];
    EXPECT_FALSE(ev.hit);
    ASSERT_TRUE(ev.template_name);
    EXPECT_EQ(ev.name, *ev.template_name);
    EXPECT_GT(*ev.score, 0.0);
    // The candidates keep the order of the call, not the order of their scores.
    EXPECT_EQ(ev.extra.dump(), R"({"candidates":["b.png","eventlab.png"]})");
    if (*ev.template_name == "eventlab.png") {
        ASSERT_EQ(s.trace.snapshots.size(), 1u);
        EXPECT_EQ(s.trace.snapshots[0].meta["extra"]["candidates"].size(), 2u);
    } else {
        EXPECT_TRUE(s.trace.snapshots.empty());  // b.png is not watched
    }
    EXPECT_TRUE(s.log.lines().empty());  // misses are not logged
}

// With no score above zero there is no best template to name. The event then carries the whole
// list joined with "|" and leaves template_name and position empty, and no snapshot is requested.
TEST_F(MatcherTest, AnyImageMissWithNoPositiveScoreJoinsTheNames) {
    s.put_image("a.png", noise(60, 60, 6));
    s.put_image("b.png", noise(60, 60, 7));
    EXPECT_FALSE(s.matcher.find_any_image_gray({"a.png", "b.png"}, Region{0, 0, 40, 40}));
    const MatchEvent& ev = s.trace.matches.at(0);
    EXPECT_EQ(ev.name, "a.png|b.png");
    EXPECT_FALSE(ev.template_name);
    EXPECT_FALSE(ev.position);
    EXPECT_TRUE(s.trace.snapshots.empty());
}

// Not fitting is no error: the event is still recorded, with the starting values of score 0, scale
// 1.0 and the plain mode. Unlike the search over several names, a search for one name still fills
// in template_name.
TEST_F(MatcherTest, TemplateLargerThanTheCaptureIsAPlainMiss) {
    s.put_image("eventlab.png", noise(60, 60, 6));
    EXPECT_FALSE(
        s.matcher.find_image_gray("eventlab.png", Region{0, 0, 40, 40}, {.threshold = 0.8}));
    const MatchEvent& ev = s.trace.matches.at(0);
    EXPECT_FALSE(ev.hit);
    EXPECT_EQ(ev.score, 0.0);
    EXPECT_EQ(ev.scale, 1.0);
    EXPECT_EQ(ev.mode, "原图");
    EXPECT_FALSE(ev.position);
    EXPECT_EQ(ev.template_name, "eventlab.png");
    EXPECT_EQ(ev.threshold, 0.8);
}

TEST_F(MatcherTest, WatchedMissAsksForOneSnapshotRequest) {
    s.put_image("eventlab.png", noise(40, 40, 6));
    EXPECT_FALSE(s.matcher.find_image_gray("eventlab.png", s.regions.region(RegionName::centre)));
    ASSERT_EQ(s.trace.snapshots.size(), 1u);
    const SnapshotRequest& r = s.trace.snapshots[0];
    // The dot of the file name becomes an underscore in the snapshot's name, while the dedupe key
    // keeps the template name as given and adds the region's label.
    EXPECT_EQ(r.name, "miss_eventlab_png");
    EXPECT_EQ(r.dedupe_key, "miss:eventlab.png:中间");
    EXPECT_EQ(r.reason, "关键模板未命中: eventlab.png");
    EXPECT_EQ(r.level, "WARN");
    EXPECT_EQ(r.region, s.regions.region(RegionName::centre));
    ASSERT_TRUE(r.image_bgr);
    // The image is the searched capture: the centre region is half of 1920 x 1080 each way.
    EXPECT_EQ(r.image_bgr->size(), cv::Size(960, 540));
    EXPECT_EQ(r.meta["template"], "eventlab.png");
    EXPECT_EQ(r.meta["region"], "中间");
    EXPECT_EQ(r.meta["threshold"], 0.75);
    EXPECT_EQ(r.meta["extra"]["mode"], "原图");
    EXPECT_TRUE(r.meta["extra"].contains("scale"));
}

TEST_F(MatcherTest, DiagnosticTemplateNames) {
    EXPECT_TRUE(Matcher::should_capture_diagnostic_template("VEI.png"));
    // A folder in front does not matter, but letter case does, as vei.png below shows.
    EXPECT_TRUE(Matcher::should_capture_diagnostic_template("sub/newcartag.png"));
    EXPECT_FALSE(Matcher::should_capture_diagnostic_template("vei.png"));
    EXPECT_FALSE(Matcher::should_capture_diagnostic_template(""));
    EXPECT_FALSE(Matcher::should_capture_diagnostic_template("other.png"));
    EXPECT_FALSE(s.matcher.capture_diagnostic_template_miss("other.png"));
    const auto path = s.matcher.capture_diagnostic_template_miss("obstacles/classB600.png");
    // The path is the fixed answer of the recording trace, handed back by the matcher.
    EXPECT_EQ(path, "snap.png");
    const SnapshotRequest& r = s.trace.snapshots.at(0);
    // The snapshot's name uses the last path component alone; the dedupe key and the metadata keep
    // the full template name.
    EXPECT_EQ(r.name, "miss_classB600_png");
    EXPECT_EQ(r.dedupe_key, "miss:obstacles/classB600.png:全界面");
    // Called with the name alone, the region defaults to the full one, the best score to 0.0 and
    // the threshold to JSON null.
    EXPECT_EQ(
        r.meta.dump(),
        R"({"template":"obstacles/classB600.png","region":"全界面","best_score":0.0,"threshold":null})");
}

// The run flag is looked at before the screen is grabbed, so a stopped run costs no capture and
// leaves no trace event.
TEST_F(MatcherTest, StoppedRunSearchesNothing) {
    s.put_image("t.png", noise(40, 30, 1));
    s.running.stop();
    EXPECT_FALSE(s.matcher.find_image_gray("t.png"));
    EXPECT_FALSE(s.matcher.find_any_image_gray({"t.png"}));
    EXPECT_FALSE(s.matcher.find_image_transparent("t.png"));
    EXPECT_EQ(s.screen.grabs(), 0);
    EXPECT_TRUE(s.trace.matches.empty());
}

// An absent file counts as neither an error nor a miss, so nothing at all is recorded.
TEST_F(MatcherTest, MissingTemplateIsSilent) {
    EXPECT_FALSE(s.matcher.find_image_gray("nowhere.png"));
    EXPECT_TRUE(s.trace.matches.empty());
    EXPECT_TRUE(s.log.lines().empty());
}

TEST_F(MatcherTest, ErrorsBecomeTheirLogLines) {
    s.put_image("t.png", noise(40, 30, 1));
    // Both grabbers have to fail: a failing virtual grab alone falls back to the primary one, and
    // the search would go on.
    s.screen.fail_virtual = true;
    s.screen.fail_primary = true;
    EXPECT_FALSE(s.matcher.find_image_gray("t.png"));
    EXPECT_FALSE(s.matcher.find_any_image_gray({"t.png"}));
    EXPECT_FALSE(s.matcher.find_image_transparent("t.png"));
    // Each search turns the failure into an empty result and one line with its own name in front;
    // no exception reaches the caller.
    EXPECT_EQ(s.log.lines(),
              (std::vector<std::string>{"find_image_gray 异常: primary grab failed",
                                        "find_any_image_gray 异常: primary grab failed",
                                        "find_image_transparent 异常: primary grab failed"}));
    s.log.clear();
    // A one-channel capture against a colour template.
    const cv::Mat gray(200, 200, CV_8UC1, cv::Scalar(3));
    EXPECT_FALSE(s.matcher.find_image_in_screen(gray, "t.png"));
    ASSERT_EQ(s.log.lines().size(), 1u);
    // Finding the prefix at position 0 is a starts-with test; the text behind it is left open.
    EXPECT_EQ(s.log.lines()[0].rfind("find_image_in_screen 异常: ", 0), 0u);
}

// The capture is handed in, so the region serves as the origin of its pixels: 1000 + 10 + 20 =
// 1030 and 500 + 20 + 15 = 535. The search records no match event and grabs nothing.
TEST_F(MatcherTest, ColourMatcherUsesTheCallersThresholdAndCapture) {
    const cv::Mat t = noise(40, 30, 11);
    s.put_image("t.png", t);
    cv::Mat capture = noise(300, 200, 12);
    paste(capture, t, 10, 20);
    EXPECT_EQ(s.matcher.find_image_in_screen(capture, "t.png", Region{1000, 500, 300, 200},
                                             {.threshold = 0.9}),
              (Point{1030, 535}));
    EXPECT_EQ(s.log.lines().at(0),
              "[ImageMatch] 命中: t.png | 得分: 1.000 (阈值 0.9) | 缩放比: 1.000");
    EXPECT_TRUE(s.trace.matches.empty());
    EXPECT_EQ(s.screen.grabs(), 0);
    // It does not look at the run flag.
    s.running.stop();
    // With no region given, the same capture still yields a hit after the stop.
    EXPECT_TRUE(s.matcher.find_image_in_screen(capture, "t.png"));
}

TEST_F(MatcherTest, AlphaMatchIgnoresTheBackground) {
    // Opaque noise in the middle, transparent junk around it.
    cv::Mat t = noise(60, 60, 13, 4);
    // The noise also filled the alpha channel, so it is replaced by a clear plane with an opaque
    // 30 x 30 square.
    cv::Mat alpha(60, 60, CV_8UC1, cv::Scalar(0));
    alpha(cv::Rect(15, 15, 30, 30)).setTo(255);
    std::vector<cv::Mat> planes;
    cv::split(t, planes);
    planes[3] = alpha;
    cv::merge(planes, t);
    s.put_image("alpha.png", t);
    cv::Mat bgr;
    cv::cvtColor(t, bgr, cv::COLOR_BGRA2BGR);
    // On screen: the opaque part over a different background.
    cv::Mat scene = noise(60, 60, 14);
    // Only 900 of the 3600 pixels agree with the template, so an unmasked correlation is about
    // 0.25, while the masked one is 1.
    bgr(cv::Rect(15, 15, 30, 30)).copyTo(scene(cv::Rect(15, 15, 30, 30)));
    paste(desk, scene, 500, 400);

    // Masked matching is slow: a small region keeps the test quick.
    const Region around{440, 350, 160, 140};
    // The scene's corner (500, 400) plus half of 60 x 60; the centre refers to the whole template,
    // not to its opaque square.
    EXPECT_EQ(s.matcher.find_image_transparent("alpha.png", around, {.threshold = 0.9}),
              (Point{530, 430}));
    EXPECT_EQ(s.log.lines().at(0),
              "[AlphaMatch] 命中(忽略背景): alpha.png | 得分: 1.000 (阈值 0.9) | 缩放比: 1.000");
    // The colour matcher, which sees the background too, does not find it.
    const cv::Mat capture = s.regions.capture_region(around).image;
    EXPECT_FALSE(s.matcher.find_image_in_screen(capture, "alpha.png", around, {.threshold = 0.9}));
}

// The log tag shows which path ran: a file without an alpha channel is reported as ImageMatch, not
// AlphaMatch.
TEST_F(MatcherTest, TransparentWithoutAlphaIsTheColourMatcher) {
    const cv::Mat t = noise(40, 30, 15);
    s.put_image("plain.png", t);
    paste(desk, t, 50, 60);
    EXPECT_EQ(s.matcher.find_image_transparent("plain.png"), (Point{70, 75}));
    EXPECT_EQ(s.log.lines().at(0).rfind("[ImageMatch] 命中: plain.png", 0), 0u);
}

// A flat window has no variance, so a normalised correlation would divide by zero there. The
// threshold of 0.1 is low on purpose: even a small stray score would show up as a hit.
TEST_F(MatcherTest, FlatScreenNeverGivesAMaskedHit) {
    cv::Mat t = noise(40, 40, 16, 4);
    std::vector<cv::Mat> planes;
    cv::split(t, planes);
    planes[3] = cv::Mat(40, 40, CV_8UC1, cv::Scalar(0));
    planes[3](cv::Rect(5, 5, 30, 30)).setTo(255);
    cv::merge(planes, t);
    s.put_image("alpha.png", t);
    desk.setTo(cv::Scalar(0, 0, 0));
    EXPECT_FALSE(
        s.matcher.find_image_transparent("alpha.png", Region{0, 0, 120, 100}, {.threshold = 0.1}));
    EXPECT_TRUE(s.log.lines().empty());

    // The score itself stays finite on the flat screen.
    cv::Mat colour;
    cv::cvtColor(t, colour, cv::COLOR_BGRA2BGR);
    // Asks the score function directly, since a miss alone would not tell a finite score from NaN,
    // which also fails a threshold comparison.
    const ScoreMax m = best_score(desk(cv::Rect(0, 0, 80, 80)), colour, planes[3]);
    EXPECT_TRUE(std::isfinite(m.score));
    EXPECT_LE(m.score, 0.0);
}

// Input that cannot be compared scores 0.0 rather than throwing: an empty image on either side, a
// template larger than its source, or differing channel counts.
TEST_F(MatcherTest, MatchTemplateScore) {
    const cv::Mat src = noise(100, 100, 17);
    const cv::Mat part = src(cv::Rect(10, 10, 20, 20)).clone();
    EXPECT_NEAR(s.matcher.match_template_score(src, part), 1.0, 1e-6);
    EXPECT_EQ(s.matcher.match_template_score(cv::Mat(), part), 0.0);
    EXPECT_EQ(s.matcher.match_template_score(src, cv::Mat()), 0.0);
    // An exact cut of the source would score 1, yet a template only 4 pixels wide is turned down
    // and gives 0.
    EXPECT_EQ(s.matcher.match_template_score(src, src(cv::Rect(0, 0, 4, 20)).clone()), 0.0);
    EXPECT_EQ(s.matcher.match_template_score(part, src), 0.0);
    cv::Mat gray;
    cv::cvtColor(part, gray, cv::COLOR_BGR2GRAY);
    EXPECT_EQ(s.matcher.match_template_score(src, gray), 0.0);  // channel counts differ
}

}  // namespace
}  // namespace korvane
