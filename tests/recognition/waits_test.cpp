/*
 * Checks how the matcher's waits poll for an image: when each attempt happens, how the pauses are
 * cut up and what ends a wait. No real time passes, as a virtual clock moves on when the code
 * sleeps, and a fake screen counts its grabs. A hook that runs before a grab changes the desktop
 * or the clock in the middle of a wait. The plain fixture uses the stack's own matcher, while the
 * sliced one builds a second matcher on a clock that records each sleep and can stop the run.
 */
#include <gtest/gtest.h>

#include "imaging/image_codec.h"
#include "matcher_fixture.h"

namespace korvane {
namespace {

using korvane::testing::noise;
using korvane::testing::paste;
using korvane::testing::RecognitionStack;
using platform::Point;

// The waits search small frames so each attempt is cheap.
struct WaitTest : ::testing::Test {
    RecognitionStack s{320, 240};
    // 40 wide and 30 high, so a match pasted at (x, y) is reported at its centre, (x + 20, y +
    // 15).
    cv::Mat t = noise(40, 30, 21);
    // Must stay below s, whose clock it reads while the members are built in order.
    double started = s.clock.now();

    void SetUp() override {
        s.put_image("t.png", t);
        s.put_image("u.png", noise(40, 30, 22));
    }
    double elapsed() const { return s.clock.now() - started; }
    // The target is drawn once the virtual time has reached `at` seconds.
    void appear_at(double at, int x = 100, int y = 80) {
        // The margin of 1e-6 absorbs the rounding of repeated 0.3 s sums. Later grabs paste the
        // same picture again, which changes nothing.
        s.screen.before_grab = [this, at, x, y] {
            if (elapsed() >= at - 1e-6) {
                paste(s.screen.desktop, t, x, y);
            }
        };
    }
};

TEST_F(WaitTest, GrayWaitFindsATargetThatAppearsLater) {
    appear_at(1.0);
    const auto pos = s.matcher.wait_for_image_gray(
        "t.png", std::nullopt,
        {.threshold = 0.75, .timeout = Seconds{30}, .interval = Seconds{0.3}});
    EXPECT_EQ(pos, (Point{120, 95}));
    // Attempts at 0, 0.3, 0.6, 0.9 and 1.2: the first after it appeared finds it.
    EXPECT_EQ(s.screen.grabs(), 5);
    EXPECT_NEAR(s.clock.slept_total(), 1.2, 1e-9);
    EXPECT_EQ(s.trace.matches.size(), 5u);  // one record per attempt
}

TEST_F(WaitTest, AnyGrayWaitTimesOutQuietly) {
    EXPECT_FALSE(s.matcher.wait_for_any_image_gray(
        {"t.png", "u.png"}, std::nullopt,
        {.threshold = 0.75, .timeout = Seconds{1.0}, .interval = Seconds{0.3}}));
    // A fifth attempt would fall at 1.2 s, past the limit of 1.0 s.
    EXPECT_EQ(s.screen.grabs(), 4);  // 0, 0.3, 0.6, 0.9
    EXPECT_TRUE(s.log.lines().empty());
}

TEST_F(WaitTest, ZeroTimeoutOrAStoppedRunCapturesNothing) {
    // The target is on screen, so an empty result can't be put down to a search that found
    // nothing.
    paste(s.screen.desktop, t, 10, 10);
    EXPECT_FALSE(s.matcher.wait_for_image_gray("t.png", std::nullopt,
                                               {.threshold = 0.75, .timeout = Seconds{0}}));
    EXPECT_FALSE(s.matcher.wait_for_any_image_gray({"t.png"}, std::nullopt,
                                                   {.threshold = 0.75, .timeout = Seconds{-1}}));
    EXPECT_FALSE(s.matcher.wait_for_image_transparent(
        "t.png", std::nullopt,
        {.threshold = 0.7, .timeout = Seconds{0}, .interval = Seconds{0.4}}));
    EXPECT_FALSE(s.matcher.wait_for_any_image(
        {"t.png"}, std::nullopt,
        {.threshold = 0.75, .timeout = Seconds{0}, .interval = Seconds{0.4}}));
    s.running.stop();
    EXPECT_FALSE(s.matcher.wait_for_image_gray("t.png"));
    EXPECT_FALSE(s.matcher.wait_for_any_image({"t.png"}));
    EXPECT_EQ(s.screen.grabs(), 0);
    EXPECT_EQ(s.clock.slept_total(), 0.0);
}

// Counts the sleeps, and stops the run at a chosen one.
class CountingClock : public Clock {
  public:
    CountingClock(VirtualClock& inner, CancelToken& flag) : inner_(inner), flag_(flag) {}
    double now() const override { return inner_.now(); }
    // The inner clock moves before the stop, so the slice in which the run is stopped still counts
    // as slept.
    void sleep(double seconds) override {
        sleeps.push_back(seconds);
        inner_.sleep(seconds);
        // Equality makes the stop fire at one count, and -1 never matches a size. Clearing sleeps
        // starts the count again.
        if (static_cast<int>(sleeps.size()) == stop_after) {
            flag_.stop();
        }
    }
    std::vector<double> sleeps;
    int stop_after = -1;

  private:
    VirtualClock& inner_;
    CancelToken& flag_;
};

struct SlicedWaitTest : WaitTest {
    CountingClock counting{s.clock, s.running};
    // Shares everything with s except the clock, and has to follow counting, which must be built
    // first.
    Matcher matcher{s.regions, s.templates, s.calibration, counting, s.log, s.trace, s.running};
};

TEST_F(SlicedWaitTest, IntervalsAreSlicedIntoTwentiethsOfASecond) {
    // One attempt, then 0.25 s in five slices, then a second attempt at the time-out edge.
    EXPECT_FALSE(matcher.wait_for_image_gray(
        "t.png", std::nullopt,
        {.threshold = 0.75, .timeout = Seconds{0.26}, .interval = Seconds{0.25}}));
    // The attempt at 0.25 s is still inside 0.26 s. Five more slices then end the wait at 0.50 s,
    // which gives ten in all.
    EXPECT_EQ(s.screen.grabs(), 2);
    EXPECT_EQ(counting.sleeps, std::vector<double>(10, 0.05));

    counting.sleeps.clear();
    EXPECT_FALSE(matcher.wait_for_any_image(
        {"t.png"}, std::nullopt,
        {.threshold = 0.75, .timeout = Seconds{0.1}, .interval = Seconds{0.12}}));
    EXPECT_EQ(counting.sleeps, std::vector<double>(3, 0.05));  // 0.12 rounds up to 0.15
}

TEST_F(SlicedWaitTest, ZeroIntervalSleepsNothingBetweenAttempts) {
    s.screen.before_grab = [this] { s.clock.advance(0.1); };  // each attempt takes 0.1 s
    EXPECT_FALSE(matcher.wait_for_image_gray(
        "t.png", std::nullopt,
        {.threshold = 0.75, .timeout = Seconds{0.35}, .interval = Seconds{0.0}}));
    // Attempts begin at 0, 0.1, 0.2 and 0.3 s; after the fourth the clock reads 0.4 s, past 0.35
    // s.
    EXPECT_EQ(s.screen.grabs(), 4);
    EXPECT_TRUE(counting.sleeps.empty());
}

TEST_F(SlicedWaitTest, AStopDuringTheIntervalEndsTheWaitWithinOneSlice) {
    // Stops the run 0.1 s into a pause of 1.0 s, so the other 18 slices are not slept.
    counting.stop_after = 2;
    EXPECT_FALSE(matcher.wait_for_image_gray(
        "t.png", std::nullopt,
        {.threshold = 0.75, .timeout = Seconds{30}, .interval = Seconds{1.0}}));
    EXPECT_EQ(counting.sleeps.size(), 2u);
    EXPECT_EQ(s.screen.grabs(), 1);

    // Both resets are needed: stop_after is compared with the number of recorded sleeps, and the
    // run is still stopped from the first wait.
    counting.sleeps.clear();
    s.running.start();
    counting.stop_after = 1;
    EXPECT_FALSE(matcher.wait_for_any_image(
        {"t.png"}, std::nullopt,
        {.threshold = 0.75, .timeout = Seconds{30}, .interval = Seconds{1.0}}));
    EXPECT_EQ(counting.sleeps, std::vector<double>{0.05});
}

TEST_F(SlicedWaitTest, TransparentWaitSleepsItsWholeIntervalAtOnce) {
    counting.stop_after = 1;
    EXPECT_FALSE(matcher.wait_for_image_transparent(
        "t.png", std::nullopt,
        {.threshold = 0.7, .timeout = Seconds{30}, .interval = Seconds{0.4}}));
    // Sliced, this pause would be eight entries of 0.05.
    EXPECT_EQ(counting.sleeps, std::vector<double>{0.4});
    EXPECT_EQ(s.screen.grabs(), 1);
}

TEST_F(WaitTest, AnyImageWaitSearchesAllNamesInOneCaptureInListOrder) {
    // The centres are (220, 165) for t and (30, 25) for u. Both pictures are visible, so the name
    // listed first decides the result.
    paste(s.screen.desktop, t, 200, 150);
    cv::Mat u = imaging::read_image_file(s.images / "u.png", imaging::DecodeMode::Color);
    paste(s.screen.desktop, u, 10, 10);
    EXPECT_EQ(s.matcher.wait_for_any_image(
                  {"t.png", "u.png"}, std::nullopt,
                  {.threshold = 0.9, .timeout = Seconds{5}, .interval = Seconds{0.4}}),
              (Point{220, 165}));
    EXPECT_EQ(s.screen.grabs(), 1);
    EXPECT_EQ(s.matcher.wait_for_any_image(
                  {"u.png", "t.png"}, std::nullopt,
                  {.threshold = 0.9, .timeout = Seconds{5}, .interval = Seconds{0.4}}),
              (Point{30, 25}));
}

TEST_F(WaitTest, AnyImageWaitLogsACaptureErrorAndTriesAgain) {
    paste(s.screen.desktop, t, 200, 150);
    s.screen.fail_virtual = true;
    s.screen.fail_primary = true;
    s.screen.before_grab = [this] {
        // The primary grab keeps failing, so the second attempt can succeed only through the
        // virtual one.
        if (s.screen.virtual_grabs == 2) {
            s.screen.fail_virtual = false;
        }
    };
    EXPECT_EQ(s.matcher.wait_for_any_image(
                  {"t.png"}, std::nullopt,
                  {.threshold = 0.9, .timeout = Seconds{5}, .interval = Seconds{0.4}}),
              (Point{220, 165}));
    EXPECT_EQ(s.log.lines().at(0), "wait_for_any_image 异常: primary grab failed");
    EXPECT_NEAR(s.clock.slept_total(), 0.4, 1e-9);
}

}  // namespace
}  // namespace korvane
