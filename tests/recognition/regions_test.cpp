/*
 * Checks how a window frame is divided into named regions, how a grab of one becomes a BGR image,
 * and the small transforms applied afterwards. Regions holds the table as a snapshot that updates
 * replace, and labels are found by comparing rectangles with it. A capture tries the virtual
 * grabber, then the primary one, pads short buffers with black, looks for an all-black frame and
 * applies the masks last. Capture failures come back in the result's error text.
 */
#include "recognition/regions.h"

#include <gtest/gtest.h>

#include "recognition_fakes.h"
#include "testsupport/recording_log.h"

namespace korvane {
namespace {

using korvane::testing::MatScreen;

// Halves and quarters are cut down to whole pixels. For the frame at (100, 50), right starts at
// 100 + 960 = 1060 and centre at 100 + 480 = 580. For the 1281 x 721 frame, half is 640 x 360, so
// bottom_right starts at -1280 + 640 = -640 and the odd last column and row belong to neither
// half. The vehicle_list rows fit fractions of the frame cut down the same way: 2560 * 0.26 =
// 665.6 gives 665.
TEST(Regions, TablesForFrames) {
    struct Case {
        Region frame;
        RegionName name;
        Region expected;
    } cases[] = {
        {{100, 50, 1920, 1080}, RegionName::full, {100, 50, 1920, 1080}},
        {{100, 50, 1920, 1080}, RegionName::top_left, {100, 50, 960, 540}},
        {{100, 50, 1920, 1080}, RegionName::top_right, {1060, 50, 960, 540}},
        {{100, 50, 1920, 1080}, RegionName::bottom_left, {100, 590, 960, 540}},
        {{100, 50, 1920, 1080}, RegionName::bottom_right, {1060, 590, 960, 540}},
        {{100, 50, 1920, 1080}, RegionName::top, {100, 50, 1920, 540}},
        {{100, 50, 1920, 1080}, RegionName::bottom, {100, 590, 1920, 540}},
        {{100, 50, 1920, 1080}, RegionName::left, {100, 50, 960, 1080}},
        {{100, 50, 1920, 1080}, RegionName::right, {1060, 50, 960, 1080}},
        {{100, 50, 1920, 1080}, RegionName::centre, {580, 320, 960, 540}},
        {{100, 50, 1920, 1080}, RegionName::vehicle_list, {100, 568, 499, 453}},
        {{0, 0, 2560, 1440}, RegionName::vehicle_list, {0, 691, 665, 604}},
        {{-1280, 0, 1281, 721}, RegionName::bottom_right, {-640, 360, 640, 360}},
        {{-1280, 0, 1281, 721}, RegionName::centre, {-960, 180, 640, 360}},
        {{-1280, 0, 1281, 721}, RegionName::left, {-1280, 0, 640, 721}},
        {{0, 0, 1920, 0}, RegionName::bottom, {0, 0, 1920, 0}},
    };
    for (const Case& c : cases) {
        const RegionsSnapshot s =
            build_regions(c.frame.x, c.frame.y, c.frame.width, c.frame.height);
        EXPECT_EQ(s.at(c.name), c.expected) << region_text(c.name) << " of " << c.frame.width;
    }
}

TEST(Regions, TableOrderAndWindowMeasures) {
    const RegionsSnapshot s = build_regions(100, 50, 1920, 1080);
    // The display names in table order, as logs and diagnostic labels show them.
    const char* const texts[] = {"全界面", "左上", "右上", "左下", "右下",        "上",
                                 "下",     "左",   "右",   "中间", "车辆菜单列表"};
    // Walks the enum by index, so the order of its values has to match the table and these texts;
    // inserting a region in the middle shifts every later name.
    for (std::size_t i = 0; i < kRegionCount; ++i) {
        EXPECT_EQ(region_text(static_cast<RegionName>(i)), texts[i]);
    }
    // The vehicle list is the last entry of the table.
    EXPECT_EQ(s.at(RegionName::vehicle_list), s.regions[kRegionCount - 1]);
    EXPECT_EQ(s.match_window_info.x, 100);
    EXPECT_EQ(s.match_window_info.y, 50);
    EXPECT_EQ(s.match_window_info.width, 1920);
    EXPECT_EQ(s.match_window_info.height, 1080);
    // The aspect is rounded to four decimals: 1920 / 1080 = 1.77777... becomes 1.7778.
    EXPECT_EQ(s.match_window_info.aspect, 1.7778);
    // A height of zero gives 0.0 instead of a division by zero.
    EXPECT_EQ(build_regions(0, 0, 1920, 0).match_window_info.aspect, 0.0);
    EXPECT_EQ(build_regions(0, 0, 1281, 721).match_window_info.aspect, 1.7767);
}

TEST(Regions, InitFramesThePrimaryMonitorAndUpdatesReplaceTheSnapshot) {
    MatScreen screen;
    screen.primary = {2560, 1440};
    Regions regions(screen);
    // Before the first init or update there is no table and no origin, which callers have to allow
    // for.
    EXPECT_EQ(regions.snapshot(), nullptr);
    EXPECT_FALSE(regions.game_origin());
    regions.init_regions();
    EXPECT_EQ(regions.region(RegionName::full), (Region{0, 0, 2560, 1440}));
    // Keeps hold of the old table across the update: a reader in the middle of its work must not
    // see rectangles of two different windows.
    const auto before = regions.snapshot();
    regions.update_regions_by_window(300, 200, 1280, 720);
    EXPECT_EQ(before->at(RegionName::full), (Region{0, 0, 2560, 1440}));  // old snapshot unchanged
    // The right half starts at 300 + 1280 / 2 = 940.
    EXPECT_EQ(regions.region(RegionName::right), (Region{940, 200, 640, 720}));
    EXPECT_EQ(regions.game_origin(), (platform::Point{300, 200}));
}

TEST(Regions, LabelsOfSearchedRegions) {
    MatScreen screen;
    Regions regions(screen);
    // No region means the full one, and this label needs no table.
    EXPECT_EQ(regions.region_label(std::nullopt), "全界面");
    EXPECT_EQ(regions.region_label(Region{0, 0, 960, 540}), "custom");  // no table yet
    regions.update_regions_by_window(0, 0, 1920, 1080);
    EXPECT_EQ(regions.region_label(Region{0, 0, 960, 540}), "左上");
    EXPECT_EQ(regions.region_label(Region{0, 0, 1920, 1080}), "全界面");
    // The comparison is exact: one pixel more in width and the name is lost.
    EXPECT_EQ(regions.region_label(Region{0, 0, 961, 540}), "custom");
    // Two names with equal rectangles: the first in table order wins.
    regions.update_regions_by_window(0, 0, 1920, 1);
    // With a height of 1, half is 0, so top and bottom are both {0, 0, 1920, 0}.
    EXPECT_EQ(regions.region_label(Region{0, 0, 1920, 0}), "上");
}

// Each pixel tells its own position: blue is x % 251 + 1, green is y % 251 + 1. Adding 1 and the
// fixed red of 200 keep every pixel from being black, so black in a capture can only come from
// padding.
cv::Mat gradient_desktop(int w, int h) {
    cv::Mat m(h, w, CV_8UC3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            m.at<cv::Vec3b>(y, x) =
                cv::Vec3b(static_cast<uchar>(x % 251 + 1), static_cast<uchar>(y % 251 + 1), 200);
        }
    }
    return m;
}

TEST(Capture, DeliversBgrPixelsOfTheRegion) {
    MatScreen screen(gradient_desktop(400, 300));
    Regions regions(screen);
    CaptureResult c = regions.capture_region(Region{10, 20, 50, 40});
    ASSERT_TRUE(c.ok()) << c.error;
    ASSERT_EQ(c.image.type(), CV_8UC3);
    EXPECT_EQ(c.image.size(), cv::Size(50, 40));
    // Desktop pixel (10, 20) gives blue 11 and green 21; swapped channels would put 200 first.
    EXPECT_EQ(c.image.at<cv::Vec3b>(0, 0), cv::Vec3b(11, 21, 200));
    // The last pixel is desktop (59, 59), hence 60 and 60.
    EXPECT_EQ(c.image.at<cv::Vec3b>(39, 49), cv::Vec3b(60, 60, 200));

    // Without a region the whole virtual desktop is captured.
    CaptureResult whole = regions.capture_region();
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole.image.size(), cv::Size(400, 300));
}

TEST(Capture, PastTheDesktopEdgeKeepsTheSizeWithBlackBeyond) {
    MatScreen screen(gradient_desktop(400, 300));
    Regions regions(screen);
    CaptureResult c = regions.capture_region(Region{380, 290, 40, 30});
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.image.size(), cv::Size(40, 30));
    // The last real column: x = 380 + 19 = 399 gives 399 % 251 + 1 = 149, and y = 290 gives 40.
    // One column further is past the edge.
    EXPECT_EQ(c.image.at<cv::Vec3b>(0, 19), cv::Vec3b(149, 40, 200));
    EXPECT_EQ(c.image.at<cv::Vec3b>(0, 20), cv::Vec3b(0, 0, 0));
    // Row 10 is desktop y = 300, the first row below the desktop.
    EXPECT_EQ(c.image.at<cv::Vec3b>(10, 0), cv::Vec3b(0, 0, 0));
}

// A grab smaller than the region asked for: its pixels in the top left corner, black
// beyond them, whatever the memory held before.
TEST(Capture, BufferShorterOrNarrowerThanTheRegionIsPaddedWithBlack) {
    struct Case {
        int buffer_w, buffer_h, width, height;
    };
    // An exact fit, too narrow, too short, and both at once.
    const Case cases[] = {{30, 20, 30, 20}, {20, 20, 30, 20}, {30, 10, 30, 20}, {12, 7, 30, 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.buffer_w << "x" << c.buffer_h);
        platform::ImageBuffer buffer =
            platform::ImageBuffer::blank(c.buffer_w, c.buffer_h, platform::PixelOrder::RGB);
        for (std::size_t i = 0; i < buffer.data.size(); ++i) {
            // Bytes repeat as red 10, green 20, blue 30, so the converted pixel must read (30, 20,
            // 10).
            buffer.data[i] = static_cast<std::uint8_t>(i % 3 == 0 ? 10 : i % 3 == 1 ? 20 : 30);
        }
        // Freed memory of the same size, full of bright pixels, for the result to land in.
        { cv::Mat stale(c.height, c.width, CV_8UC3, cv::Scalar(255, 255, 255)); }
        const cv::Mat out = buffer_to_bgr(buffer, c.width, c.height);
        cv::Mat expected(c.height, c.width, CV_8UC3, cv::Scalar(0, 0, 0));
        expected(cv::Rect(0, 0, c.buffer_w, c.buffer_h)).setTo(cv::Scalar(30, 20, 10));
        // The largest difference of any channel is 0, so the images are equal, padding included.
        EXPECT_EQ(cv::norm(out, expected, cv::NORM_INF), 0.0);
    }
}

TEST(Capture, MonitorLeftOfThePrimary) {
    // The desktop's corner lies at x = -200, so a region with a negative x reads image column 0.
    MatScreen screen(gradient_desktop(400, 300), {-200, 0});
    Regions regions(screen);
    CaptureResult c = regions.capture_region(Region{-200, 0, 10, 10});
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.image.at<cv::Vec3b>(0, 0), cv::Vec3b(1, 1, 200));
}

// The second grabber is used only after the first has delivered nothing. When it throws too, the
// exception's message becomes the result's error and no image is returned.
TEST(Capture, FallsBackToThePrimaryGrabberAndReportsItsFailure) {
    MatScreen screen(gradient_desktop(400, 300));
    screen.fail_virtual = true;
    Regions regions(screen);
    CaptureResult c = regions.capture_region(Region{0, 0, 5, 5});
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(screen.primary_grabs, 1);
    EXPECT_EQ(c.image.at<cv::Vec3b>(0, 0), cv::Vec3b(1, 1, 200));

    screen.fail_primary = true;
    c = regions.capture_region(Region{0, 0, 5, 5});
    EXPECT_FALSE(c.ok());
    EXPECT_EQ(c.error, "primary grab failed");
    EXPECT_TRUE(c.image.empty());
}

// Only the presence of a message is checked, not its wording.
TEST(Capture, ZeroWidthRegionIsAnError) {
    MatScreen screen;
    Regions regions(screen);
    CaptureResult c = regions.capture_region(Region{0, 0, 0, 10});
    EXPECT_FALSE(c.ok());
    EXPECT_FALSE(c.error.empty());
}

// The all-black hint: logged the first time a run's capture comes back all black, and only
// then, however many black frames follow; a new run may log it again.
TEST(Capture, AnAllBlackCaptureLogsTheHintOncePerRun) {
    MatScreen screen(cv::Mat(300, 400, CV_8UC3, cv::Scalar(0, 0, 0)));
    korvane::testing::RecordingLog log;
    Regions regions(screen);
    regions.watch_black_captures(&log);
    // Three small captures and the full one below are four black frames, yet they share one line.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(regions.capture_region(Region{0, 0, 50, 40}).ok());
    }
    ASSERT_TRUE(regions.capture_region().ok());
    ASSERT_EQ(log.lines(), (std::vector<std::string>{std::string(kBlackCaptureHint)}));
    EXPECT_EQ(log.levels(), (std::vector<std::string>{"WARN"}));

    // Stands for the start of a new run: the next black frame may log again.
    regions.rearm_black_capture_hint();
    ASSERT_TRUE(regions.capture_region(Region{10, 10, 5, 5}).ok());
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST(Capture, AFrameWithOneLitPixelOrBlackOnlyUnderMasksIsNoBlackFrame) {
    cv::Mat desktop(300, 400, CV_8UC3, cv::Scalar(0, 0, 0));
    // One step of red in the last corner is enough to make the frame count as lit. In the second
    // capture this pixel is at (9, 9), under the 10 x 10 mask, which shows that blackness is
    // judged on the grab before masks are applied.
    desktop.at<cv::Vec3b>(299, 399) = cv::Vec3b(0, 0, 1);
    MatScreen screen(desktop);
    korvane::testing::RecordingLog log;
    Regions regions(screen);
    regions.watch_black_captures(&log);
    ASSERT_TRUE(regions.capture_region().ok());
    // The masks black out the lit pixel; the grab itself was not black.
    ASSERT_TRUE(regions.capture_region(Region{390, 290, 10, 10}, {{0, 0, 10, 10}}).ok());
    EXPECT_TRUE(log.lines().empty());

    // An empty image has no pixels to judge and does not count as black.
    EXPECT_FALSE(is_all_black(cv::Mat()));
    EXPECT_TRUE(is_all_black(cv::Mat(2, 2, CV_8UC3, cv::Scalar(0, 0, 0))));
}

// Without a log to write to, a black capture still succeeds.
TEST(Capture, UnwatchedCapturesLogNothing) {
    MatScreen screen(cv::Mat(30, 40, CV_8UC3, cv::Scalar(0, 0, 0)));
    Regions regions(screen);
    EXPECT_TRUE(regions.capture_region().ok());
}

// Counts the masked (black) pixels of a white 100 x 100 capture.
cv::Mat masked_white(const std::vector<MaskRect>& masks) {
    cv::Mat m(100, 100, CV_8UC3, cv::Scalar(255, 255, 255));
    // The masks are painted into m itself, and the caller compares the whole image.
    apply_masks(m, masks);
    return m;
}

// A mask holds two corners, not a corner and a size, and is clipped to the image: {90.9, 95.5,
// 500, 500} starts at (90, 95) and ends at 100, leaving 10 x 5. Equal or swapped corners paint
// nothing. A mask with too few numbers or a NaN is skipped without stopping those after it. The
// 1e300 case needs clamping before the conversion to int, which is undefined for a double out of
// range.
TEST(Capture, MaskClipping) {
    struct Case {
        std::vector<MaskRect> masks;
        cv::Rect black;  // the one black rectangle expected (empty: none)
    } cases[] = {
        {{{-20, -20, 30, 40}}, {0, 0, 30, 40}},
        {{{90.9, 95.5, 500, 500}}, {90, 95, 10, 5}},
        {{{200, 200, 300, 300}}, {}},
        {{{50, 10, 50, 20}}, {}},
        {{{60, 10, 40, 20}}, {}},
        {{{1, 2, 3}, {10, 10, 20, 20}}, {10, 10, 10, 10}},  // malformed one skipped
        {{{std::nan(""), 0, 5, 5}, {0, 0, 5, 5}}, {0, 0, 5, 5}},
        {{{-1e300, -1e300, 1e300, 2}}, {0, 0, 100, 2}},
    };
    for (const Case& c : cases) {
        cv::Mat m = masked_white(c.masks);
        cv::Mat expected(100, 100, CV_8UC3, cv::Scalar(255, 255, 255));
        // An empty rectangle stands for an untouched white image.
        if (c.black.area() > 0) {
            expected(c.black).setTo(cv::Scalar(0, 0, 0));
        }
        EXPECT_EQ(cv::norm(m, expected, cv::NORM_INF), 0.0) << c.black;
    }
}

TEST(Capture, MasksAreRelativeToTheRegion) {
    MatScreen screen(cv::Mat(100, 200, CV_8UC3, cv::Scalar(255, 255, 255)));
    Regions regions(screen);
    regions.update_regions_by_window(0, 0, 200, 100);
    const std::vector<MaskRect> masks{{0, 0, 10, 10}};
    CaptureResult full = regions.capture_region(regions.region(RegionName::full), masks);
    // The same mask moves with the region: here it covers desktop columns 100 to 109, which stay
    // white in the full capture.
    CaptureResult right = regions.capture_region(regions.region(RegionName::right), masks);
    ASSERT_TRUE(full.ok() && right.ok());
    EXPECT_EQ(full.image.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(full.image.at<cv::Vec3b>(0, 100), cv::Vec3b(255, 255, 255));
    EXPECT_EQ(right.image.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));           // desktop x = 100
    // Masks are painted on the captured copy, so later grabs still see the real pixels.
    EXPECT_EQ(screen.desktop.at<cv::Vec3b>(0, 0), cv::Vec3b(255, 255, 255));  // never touched
}

TEST(Transforms, GrayEdgeAndCentreCrop) {
    cv::Mat img(10, 20, CV_8UC3, cv::Scalar(0, 0, 0));
    img(cv::Rect(10, 0, 10, 10)).setTo(cv::Scalar(255, 255, 255));
    cv::Mat gray = to_gray_image(img);
    EXPECT_EQ(gray.type(), CV_8UC1);
    EXPECT_EQ(gray.at<uchar>(0, 15), 255);
    cv::Mat edges = to_edge_image(img);
    EXPECT_EQ(edges.type(), CV_8UC1);
    EXPECT_GT(cv::countNonZero(edges), 0);
    // Column 2 is far from the black and white border at column 10, so no edge may appear there.
    EXPECT_EQ(edges.at<uchar>(5, 2), 0);

    cv::Mat crop = crop_center_ratio(gray);
    EXPECT_EQ(crop.size(), cv::Size(12, 6));  // int(20 * 0.6), int(10 * 0.6)
    // The crop is centred: (20 - 12) / 2 = 4 columns and (10 - 6) / 2 = 2 rows are cut off in
    // front.
    EXPECT_EQ(crop.at<uchar>(0, 0), gray.at<uchar>(2, 4));
    // 10 * 0.55 = 5.5 is cut down to 5 rows, and the odd remainder of 5 leaves 2 rows in front and
    // 3 behind.
    EXPECT_EQ(crop_center_ratio(gray, 0.55).size(), cv::Size(11, 5));
    EXPECT_EQ(crop_center_ratio(gray, 0.55).at<uchar>(0, 0), gray.at<uchar>(2, 4));
    // A ratio above 1 is held to the full image, while 0 gives an empty one.
    EXPECT_EQ(crop_center_ratio(gray, 1.5).size(), cv::Size(20, 10));
    EXPECT_TRUE(crop_center_ratio(gray, 0.0).empty());
}

}  // namespace
}  // namespace korvane
