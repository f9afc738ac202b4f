// The frames of a drive: the progress bar drawn again over the last picture, and grabs that
// reuse the last one, must show exactly what a fresh drawing shows.

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "sim/layout.h"
#include "sim/renderer.h"
#include "sim/sim_platform.h"
#include "sim/world.h"
#include "support/clock.h"

namespace korvane::sim {
namespace {

WorldState driving(double progress) {
    WorldState s;
    s.screen = ScreenId::Driving;
    s.drive_time = 30.0;
    s.drive_progress = progress;
    s.cars = {{1, 3, false, false, 0}};
    s.driving_car = 1;
    return s;
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

cv::Mat fresh(const WorldState& s) {
    return render_screen(s, layout_screen(s));
}

TEST(DriveFrames, ProgressRedrawnInPlaceEqualsAFreshDrawing) {
    struct Case {
        double from;
        double to;
    };
    // Forward, backward (a restarted drive), to the end and past it, no move at all.
    for (const Case c :
         {Case{0.0, 0.04}, Case{12.3, 4.0}, Case{29.99, 30.0}, Case{30.0, 45.0}, Case{7.5, 7.5}}) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        cv::Mat picture = fresh(driving(c.from));
        ASSERT_TRUE(redraw_drive_progress(picture, driving(c.from), driving(c.to)));
        EXPECT_TRUE(same_pixels(picture, fresh(driving(c.to))));
    }
}

TEST(DriveFrames, AnyOtherChangeNeedsAFreshDrawing) {
    const WorldState drawn = driving(3.0);
    WorldState popup = driving(4.0);
    popup.popup = true;
    WorldState paused = driving(3.0);
    paused.screen = ScreenId::DrivePause;
    WorldState other_car = driving(4.0);
    other_car.cars[0].mastery = 1;
    for (const WorldState& now : {popup, paused, other_car}) {
        cv::Mat picture = fresh(drawn);
        const cv::Mat before = picture.clone();
        EXPECT_FALSE(redraw_drive_progress(picture, drawn, now));
        EXPECT_TRUE(same_pixels(picture, before));
    }
    // Only the driving screen has a progress bar.
    WorldState results = driving(3.0);
    results.screen = ScreenId::Results;
    cv::Mat picture = fresh(results);
    EXPECT_FALSE(redraw_drive_progress(picture, results, results));
}

std::vector<std::uint8_t> as_rgb(const cv::Mat& bgr) {
    std::vector<std::uint8_t> out;
    for (int y = 0; y < bgr.rows; ++y) {
        for (int x = 0; x < bgr.cols; ++x) {
            const cv::Vec3b p = bgr.at<cv::Vec3b>(y, x);
            out.insert(out.end(), {p[2], p[1], p[0]});
        }
    }
    return out;
}

// The world's frames and grabs through a drive, a minimised window (which changes no
// picture) and its restore: every grab shows the desktop as it is at that moment.
TEST(DriveFrames, GrabsFollowTheDriveAndTheWindow) {
    VirtualClock clock;
    Scenario scenario;
    scenario.drive_time = 30.0;
    World world(scenario, clock);
    SimPlatform sim(world, clock);
    world.show_state(driving(0.0));
    world.key_down("w");
    world.key_down("up");
    const platform::Rect strip{0, 40, 1920, 80};  // the progress bar's rows
    std::vector<std::uint8_t> last;
    for (int step = 0; step < 4; ++step) {
        clock.advance(0.3);
        const WorldState now = world.state();
        ASSERT_EQ(now.screen, ScreenId::Driving);
        const cv::Mat expected = fresh(now);
        EXPECT_TRUE(same_pixels(world.picture(), expected));
        const auto grab = sim.screen.grab_virtual(strip);
        ASSERT_TRUE(grab);
        EXPECT_EQ(grab->data, as_rgb(expected(cv::Rect(0, 40, 1920, 80))));
        EXPECT_NE(grab->data, last);
        last = grab->data;
        EXPECT_EQ(sim.screen.grab_virtual(strip)->data, last);  // the same moment again
    }
    world.key_up("w");
    world.minimise();
    const auto hidden = sim.screen.grab_virtual(strip);
    ASSERT_TRUE(hidden);
    EXPECT_NE(hidden->data, last);
    world.show_window(kGameWindow, platform::kSwRestore);
    EXPECT_EQ(sim.screen.grab_virtual(strip)->data, last);
    // A grab reaching past the game's window is composed from the desktop; the game's part
    // is the same frame.
    const auto wide = sim.screen.grab_virtual(platform::Rect{0, -40, 1920, 160});
    ASSERT_TRUE(wide);
    const std::vector<std::uint8_t> tail(wide->data.end() - static_cast<long>(last.size()),
                                         wide->data.end());
    EXPECT_EQ(tail, last);
}

}  // namespace
}  // namespace korvane::sim
