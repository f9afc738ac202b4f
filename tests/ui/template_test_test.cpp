// The F3 template test on a picture that shows three tagged new-car cards: three finds, the
// pointer on each in turn, the fourth search a miss, and never a press or a click.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "imaging/image_codec.h"
#include "window_rig.h"

namespace korvane {
namespace {

using testing::WindowRig;

// The simulated game's screen with copies of a card pasted at desktop points.
class PastedScreen final : public platform::Screen {
  public:
    // The wrapped screen is kept by reference and must outlive this object; the rig declares its
    // simulator before the wrapper, so the wrapper is destroyed first. The card and the points are
    // held by value. The card has to be an 8-bit three-channel BGR picture, since paste() reads
    // its pixels as cv::Vec3b.
    PastedScreen(platform::Screen& inner, cv::Mat card, std::vector<platform::Point> at)
        : inner_(inner), card_(std::move(card)), at_(std::move(at)) {}

    std::optional<platform::ImageBuffer> grab_virtual(
        const std::optional<platform::Rect>& rect) override {
        // A grab that yields no picture is passed on as it is, with nothing to paste onto.
        auto image = inner_.grab_virtual(rect);
        if (image) {
            // The corner of the captured rectangle is the origin, so a partial grab shows the
            // cards where a full one would: a card at (300, 250) in a grab starting at (100, 50)
            // lands at (200, 200).
            paste(*image, rect ? platform::Point{rect->x, rect->y} : platform::Point{0, 0});
        }
        return image;
    }
    platform::ImageBuffer grab_primary(const std::optional<platform::Rect>& rect) override {
        platform::ImageBuffer image = inner_.grab_primary(rect);
        paste(image, rect ? platform::Point{rect->x, rect->y} : platform::Point{0, 0});
        return image;
    }
    platform::Size primary_size() override { return inner_.primary_size(); }

  private:
    void paste(platform::ImageBuffer& image, platform::Point origin) const {
        const int channels = image.channels();
        for (const platform::Point& p : at_) {
            for (int y = 0; y < card_.rows; ++y) {
                const int iy = p.y - origin.y + y;
                // Rows and columns beyond the picture are skipped one at a time, so a card cut by
                // the grab's edge still shows its inner part and no write leaves the buffer.
                if (iy < 0 || iy >= image.height) {
                    continue;
                }
                for (int x = 0; x < card_.cols; ++x) {
                    const int ix = p.x - origin.x + x;
                    if (ix < 0 || ix >= image.width) {
                        continue;
                    }
                    const cv::Vec3b bgr = card_.at<cv::Vec3b>(y, x);
                    // Rows are addressed through the stride, not through width times channels,
                    // because a row may carry padding. A channel beyond the first three keeps its
                    // value.
                    std::uint8_t* px = image.data.data() + iy * image.stride + ix * channels;
                    if (image.order == platform::PixelOrder::RGB) {
                        px[0] = bgr[2];
                        px[1] = bgr[1];
                        px[2] = bgr[0];
                    } else {
                        px[0] = bgr[0];
                        px[1] = bgr[1];
                        px[2] = bgr[2];
                    }
                }
            }
        }
    }

    platform::Screen& inner_;
    cv::Mat card_;
    std::vector<platform::Point> at_;
};

TEST(UiOffscreen, TemplateTestPointsAtEachTaggedCardAndNeverPresses) {
    const cv::Mat card =
        imaging::read_image_file(std::string(KORVANE_TEST_RESOURCES) + "/images/1080p/newCC.png",
                                 imaging::DecodeMode::Color);
    ASSERT_FALSE(card.empty());
    testing::WindowRigOptions options;
    // The game window away from the desktop's corner: masks are placed within it.
    options.scenario.window_position = {100, 50};
    const std::vector<platform::Point> corners = {{300, 250}, {900, 250}, {300, 650}};
    // The factory runs inside the WindowRig constructor, while the captured locals are alive;
    // PastedScreen then holds its own card and points.
    options.wrap_screen = [&](platform::Screen& inner) {
        return std::make_unique<PastedScreen>(inner, card, corners);
    };
    WindowRig rig(options);
    // Whatever start-up did to the simulated game is left out of the check for presses at the end.
    const std::size_t events_before = rig.world->truth().events.size();
    rig.bot->start_test_find_image();
    // A second F3 while the test runs is refused.
    rig.bot->start_test_find_image();
    // The worker must have ended and the running flag must be down. Pumping also lets the log
    // lines reach the box before it is read.
    ASSERT_TRUE(rig.pump_until(
        [&] { return !rig.bot->run.worker_active() && !rig.bot->run.is_running.running(); }));
    const std::string log = rig.log_text();
    EXPECT_NE(log.find("已有任务正在运行，无法执行 F3 测图。"), std::string::npos);
    std::size_t finds = 0;
    // Stepping one byte past a match finds the next one without counting the same line twice.
    for (std::size_t at = log.find("F3测试：找到第"); at != std::string::npos;
         at = log.find("F3测试：找到第", at + 1)) {
        ++finds;
    }
    EXPECT_EQ(finds, 3u) << log;
    EXPECT_NE(log.find("第 4 次查找：未找到新的目标，测试结束。"), std::string::npos);
    EXPECT_NE(log.find("F3 测试完成，共找到 3 个目标。"), std::string::npos);
    EXPECT_EQ(log.find("重复目标"), std::string::npos);
    // The pointer rests on the last card found.
    const platform::Point pointer = rig.world->truth().pointer;
    // The finds may come in an order other than that of the list, so the centre of any card will
    // do, with 3 pixels of slack on each axis for rounding in the match.
    const bool on_a_card = std::any_of(corners.begin(), corners.end(), [&](platform::Point c) {
        return std::abs(pointer.x - (c.x + card.cols / 2)) <= 3 &&
               std::abs(pointer.y - (c.y + card.rows / 2)) <= 3;
    });
    EXPECT_TRUE(on_a_card) << pointer.x << "," << pointer.y;
    const auto events = rig.world->truth().events;
    for (std::size_t i = events_before; i < events.size(); ++i) {
        EXPECT_EQ(events[i].find("key down"), std::string::npos) << events[i];
        EXPECT_EQ(events[i].find("mouse down"), std::string::npos) << events[i];
    }
    EXPECT_EQ(rig.label("lbl_run_state").toStdString(), "待机");
}

}  // namespace
}  // namespace korvane
