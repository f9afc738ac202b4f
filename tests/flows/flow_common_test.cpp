/*
 * Checks the flow helpers for key presses, image waits and conditional clicks by the input they
 * send, the virtual time they sleep and the lines they log. Calls go through the FlowBot of a
 * FlowRig into an InputInjector, which ends in a recorder instead of the real desktop. Recorder,
 * injector and rig share one stack, hence one clock, one running token and one set of regions.
 * Slept time adds up over a test, so later time expectations are running totals, not the cost of
 * the last call.
 */
#include "flows/flow_common.h"

#include <gtest/gtest.h>

#include "flow_rig.h"
#include "recognition/matcher_fixture.h"

namespace korvane {
namespace {

using korvane::testing::FlowRig;
using korvane::testing::noise;
using korvane::testing::paste;
using korvane::testing::RecognitionStack;
using platform::Point;

// Records input with the virtual time slept before it.
class TimedInput : public platform::Input {
  public:
    explicit TimedInput(VirtualClock& clock) : clock_(clock) {}
    // Button events arrive through the two overrides below, so any record that isn't a keyboard
    // one is written as a move. Only scan code and flags are kept for keys: flag 0x8 marks a scan
    // code and 0x2 a release, so 0xA is the release of a scan-code key.
    void send_input(const platform::InputRecord& r) override {
        char text[48];
        if (r.type == platform::InputRecord::kKeyboard) {
            std::snprintf(text, sizeof text, "key 0x%X 0x%X", r.ki.wScan, r.ki.dwFlags);
        } else {
            std::snprintf(text, sizeof text, "move %d %d", r.mi.dx, r.mi.dy);
        }
        add(text);
    }
    // Every other index reads 0, so a query for the virtual screen's origin gives 0 and shifts no
    // coordinate.
    int system_metric(int index) override {
        // A 65535 x 65535 desktop: normalised coordinates equal pixels.
        return index == platform::kSmCxVirtualScreen || index == platform::kSmCyVirtualScreen
                   ? 65535
                   : 0;
    }
    void left_button_down() override { add("down"); }
    void left_button_up() override { add("up"); }
    void add(const std::string& what) { events.push_back({clock_.slept_total(), what}); }

    struct Event {
        double at;
        std::string what;
    };
    std::vector<Event> events;
    // Drops the timestamps so that a whole sequence can be compared with a literal list.
    std::vector<std::string> whats() const {
        std::vector<std::string> out;
        for (const auto& e : events) {
            out.push_back(e.what);
        }
        return out;
    }

  private:
    VirtualClock& clock_;
};

struct FlowCommonTest : ::testing::Test {
    // The order of these members matters: each one is built from those above it, and destroyed
    // before them.
    RecognitionStack s{320, 240};
    TimedInput raw{s.clock};
    InputInjector input{raw, s.clock, s.running, s.regions};
    FlowRig rig{s, input};
    FlowBot& ctx = rig.bot;
    cv::Mat t = noise(40, 30, 51);

    void SetUp() override {
        s.put_image("t.png", t);
        // The window's origin is off zero so that window-relative and screen coordinates can't be
        // confused in the expectations.
        s.regions.update_regions_by_window(10, 20, 320, 240);
    }
};

TEST_F(FlowCommonTest, PressWithPauseTakesItsPauseEvenWhenStopped) {
    press_with_pause(ctx, "enter", 0.1, 0.5);
    EXPECT_EQ(raw.whats(), (std::vector<std::string>{"key 0x1C 0x8", "key 0x1C 0xA"}));
    EXPECT_NEAR(s.clock.slept_total(), 0.6, 1e-9);
    s.running.stop();
    // Stopped, the call sends no key and skips the 0.1 s hold but still sleeps the 0.5 s pause:
    // 0.6 + 0.5 = 1.1.
    press_with_pause(ctx, "enter", 0.1, 0.5);
    EXPECT_EQ(raw.events.size(), 2u);
    EXPECT_NEAR(s.clock.slept_total(), 1.1, 1e-9);
}

TEST_F(FlowCommonTest, PressManyCountsAndStops) {
    // Zero presses count as success, not as an interrupted run.
    EXPECT_TRUE(press_many(ctx, "pagedown", 0));
    EXPECT_TRUE(raw.events.empty());
    EXPECT_TRUE(press_many(ctx, "pagedown", 3, 0.08, 0.2));
    EXPECT_EQ(raw.events.size(), 6u);
    // Each press costs 0.08 s held plus 0.2 s after it, the last one included.
    EXPECT_NEAR(s.clock.slept_total(), 3 * 0.28, 1e-9);

    // A stop after the second press: no third press.
    raw.events.clear();
    int presses = 0;
    class StoppingInput : public TimedInput {
      public:
        StoppingInput(VirtualClock& c, CancelToken& f, int& n) : TimedInput(c), flag(f), count(n) {}
        void send_input(const platform::InputRecord& r) override {
            TimedInput::send_input(r);
            // Counting on the release lets the second press complete before the token stops, so
            // four events remain: two downs and two ups.
            if (r.ki.dwFlags & 0x2) {
                if (++count == 2) {
                    flag.stop();
                }
            }
        }
        CancelToken& flag;
        int& count;
    } stopping(s.clock, s.running, presses);
    // The fixture's injector is bound to `raw`, so the stopping recorder needs its own injector
    // and rig. They share the fixture's running token, which is the one the recorder stops.
    InputInjector stopping_input(stopping, s.clock, s.running, s.regions);
    FlowRig stopping_rig{s, stopping_input};
    FlowBot& stopping_ctx = stopping_rig.bot;
    EXPECT_FALSE(press_many(stopping_ctx, "w", 5));
    EXPECT_EQ(presses, 2);
    EXPECT_EQ(stopping.events.size(), 4u);
}

TEST_F(FlowCommonTest, MissWithAMessageLogsItOnceAfterTheTimeout) {
    EXPECT_FALSE(
        wait_image_or_log(ctx, "t.png", std::nullopt,
                          {.threshold = 0.75, .timeout = Seconds{1.0}, .interval = Seconds{0.3}},
                          "未找到目标，放弃"));
    EXPECT_EQ(s.log.lines(), (std::vector<std::string>{"未找到目标，放弃"}));
    EXPECT_EQ(s.log.levels(), (std::vector<std::string>{""}));  // level inferred by the channel
    // Four grabs fit attempts at 0, 0.3, 0.6 and 0.9 s; the next would fall at 1.2 s, past the
    // timeout.
    EXPECT_EQ(s.screen.grabs(), 4);
}

TEST_F(FlowCommonTest, MissWithAnEmptyMessageLogsNothing) {
    EXPECT_FALSE(wait_image_or_log(
        ctx, "t.png", std::nullopt,
        {.threshold = 0.75, .timeout = Seconds{0.5}, .interval = Seconds{0.3}}, ""));
    EXPECT_FALSE(wait_any_image_or_log(
        ctx, {"t.png"}, std::nullopt,
        {.threshold = 0.75, .timeout = Seconds{0.5}, .interval = Seconds{0.3}}, ""));
    EXPECT_TRUE(s.log.lines().empty());
}

TEST_F(FlowCommonTest, HitClicksOnlyWhenAskedAndTakesThePostDelay) {
    paste(s.screen.desktop, t, 100, 80);
    // Half of the 40 x 30 template added to its corner: 100 + 20 and 80 + 15. Relative to the
    // window at 10, 20 it would be 110, 75.
    const Point at{120, 95};  // screen coordinates of the centre

    const SearchParams five{.timeout = Seconds{5}};
    EXPECT_EQ(wait_image_or_log(ctx, "t.png", s.regions.region(RegionName::full), five, "x"), at);
    EXPECT_TRUE(raw.events.empty());  // no click without `click`
    // A hit on the first attempt returns without sleeping an interval.
    EXPECT_EQ(s.clock.slept_total(), 0.0);

    WaitStep click;
    click.click = true;
    EXPECT_EQ(wait_image_or_log(ctx, "t.png", s.regions.region(RegionName::full), five, "x", click),
              at);
    // After the click the pointer moves to 15, 25, which is the window's origin plus 5 on each
    // axis.
    EXPECT_EQ(raw.whats(), (std::vector<std::string>{"move 120 95", "down", "up", "move 15 25"}));
    EXPECT_NEAR(s.clock.slept_total(), 0.7, 1e-9);  // the click alone: no post delay

    raw.events.clear();
    click.click_double = true;
    click.post_delay = 1.5;
    EXPECT_EQ(
        wait_any_image_or_log(ctx, {"t.png"}, s.regions.region(RegionName::full), five, "x", click),
        at);
    EXPECT_EQ(raw.whats(),
              (std::vector<std::string>{"move 120 95", "down", "up", "down", "up", "move 15 25"}));
    // The double click takes 0.9 s against 0.7 s for the single one, and the post delay of 1.5 s
    // comes on top.
    EXPECT_NEAR(s.clock.slept_total(), 0.7 + 0.9 + 1.5, 1e-9);
}

TEST_F(FlowCommonTest, TransparentWaitNeverUsesTheInvertedTemplate) {
    cv::Mat inverted;
    cv::bitwise_not(t, inverted);
    paste(s.screen.desktop, inverted, 100, 80);
    SearchParams inverted_too{.timeout = Seconds{1}, .invert_mode = true};
    WaitStep step;
    // The control case: with inversion allowed the pasted negative is found, so the later miss
    // comes from `transparent` alone.
    EXPECT_TRUE(wait_image_or_log(ctx, "t.png", std::nullopt, inverted_too, "", step));
    step.transparent = true;
    inverted_too.interval = Seconds{0.4};
    // Forgets the matches traced by the first wait, otherwise the emptiness check below would see
    // them.
    s.trace.matches.clear();
    EXPECT_FALSE(wait_image_or_log(ctx, "t.png", std::nullopt, inverted_too, "未找到", step));
    EXPECT_TRUE(s.trace.matches.empty());  // the transparent wait made the attempts
    EXPECT_EQ(s.log.lines().back(), "未找到");
}

TEST_F(FlowCommonTest, ClickIfFound) {
    // Without a point even the requested 2 s delay is skipped.
    EXPECT_FALSE(click_if_found(ctx, std::nullopt, false, 2.0));
    EXPECT_TRUE(raw.events.empty());
    EXPECT_EQ(s.clock.slept_total(), 0.0);
    EXPECT_TRUE(click_if_found(ctx, Point{50, 60}, false, 2.0));
    EXPECT_EQ(raw.whats(), (std::vector<std::string>{"move 50 60", "down", "up", "move 15 25"}));
    EXPECT_NEAR(s.clock.slept_total(), 2.7, 1e-9);
    EXPECT_TRUE(click_if_found(ctx, Point{50, 60}, true));
    // The double click adds 0.9 s to the earlier 2.7 s; the omitted delay adds nothing.
    EXPECT_NEAR(s.clock.slept_total(), 3.6, 1e-9);
}

}  // namespace
}  // namespace korvane
