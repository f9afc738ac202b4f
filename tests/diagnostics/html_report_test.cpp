// report.html: one self-contained page beside the text report, with the timeline, the
// snapshots with the boxes of their searches drawn in, and a score plot per reference image;
// and the page as headless Chromium renders it.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "diagnostics/html_report.h"
#include "diagnostics/trace_fixture.h"
#include "imaging/image_codec.h"
#include "support/file_system.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

std::string base64_decode(std::string_view text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (const char c : text) {
        const auto i = alphabet.find(c);
        if (i == std::string::npos) {
            break;
        }
        value = (value << 6) | static_cast<unsigned>(i);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

TEST(HtmlReport, Base64AndEscaping) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\x00\x10", 3), "/wAQ"}};
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(base64_encode(in), out);
    }
    EXPECT_EQ(html_escape("<a href=\"x\">'&'</a>"),
              "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

// A session with a hit and a miss at the moment of a snapshot, finished.
class HtmlReportTest : public testing::TraceTest {
  protected:
    fs::path run_session() {
        const fs::path images = app_dir.path() / "images" / "1080p";
        fs::create_directories(images);
        testing::write_file(images / "VEI.png", png(cv::Mat(40, 80, CV_8UC3, cv::Scalar(9))));
        testing::write_file(images / "eventlab.png", png(cv::Mat(60, 120, CV_8UC3, cv::Scalar(9))));
        EXPECT_TRUE(trace->start_diagnostic_trace_session("pipeline:race", true));
        MatchEvent hit;
        hit.kind = "find_image_gray";
        hit.name = "VEI.png";
        hit.template_name = "VEI.png";
        hit.region_name = "下";
        hit.threshold = 0.7;
        hit.effective_threshold = 0.75;
        hit.hit = true;
        hit.score = 0.9;
        hit.scale = 1.0;
        hit.position = platform::Point{200, 100};
        trace->record_diagnostic_match(hit);
        MatchEvent miss = hit;
        miss.name = "eventlab.png";
        miss.template_name = "eventlab.png";
        miss.hit = false;
        miss.score = 0.41;
        miss.position = platform::Point{400, 250};
        trace->record_diagnostic_match(miss);
        // A 1280 x 720 capture of a region at (100, 50): boxes sit at position - origin.
        cv::Mat picture(720, 1280, CV_8UC3, cv::Scalar(90, 60, 30));
        SnapshotRequest request;
        request.name = "miss_eventlab_png";
        request.region = platform::Rect{100, 50, 1280, 720};
        request.image_bgr = picture;
        request.reason = "关键模板未命中: eventlab.png";
        EXPECT_TRUE(trace->capture_diagnostic_snapshot(request).has_value());
        log.log("跑图 1/1: 找赛事起点...", "");
        const fs::path dir = trace->diagnostic_trace()->report_dir;
        trace->finish_diagnostic_trace_session();
        return dir;
    }

    static std::string png(const cv::Mat& image) {
        const std::optional<std::vector<unsigned char>> bytes = imaging::encode_png(image);
        EXPECT_TRUE(bytes.has_value());
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    }
};

TEST_F(HtmlReportTest, PageIsSelfContainedWithBoxesDrawnOnTheCapture) {
    const fs::path dir = run_session();
    const std::string page = testing::read_file(dir / "report.html");
    for (const char* part :
         {"<!DOCTYPE html>", "id=\"timeline\"", "<svg class=\"timeline\"", "miss_eventlab_png",
          "命中 VEI.png 0.900 / 0.750", "未命中 eventlab.png 0.410 / 0.750",
          "跑图 1/1: 找赛事起点...", "关键模板未命中: eventlab.png"}) {
        EXPECT_NE(page.find(part), std::string::npos) << part;
    }
    for (const char* absent : {"<script", "http:", "https:", "src=\"file", "<link"}) {
        EXPECT_EQ(page.find(absent), std::string::npos) << absent;
    }
    // JPEG where the image codecs have it, PNG otherwise (the Windows build has PNG only).
    std::string marker = "data:image/jpeg;base64,";
    auto at = page.find(marker);
    if (at == std::string::npos) {
        marker = "data:image/png;base64,";
        at = page.find(marker);
    }
    ASSERT_NE(at, std::string::npos);
    const std::string jpeg = base64_decode(std::string_view(page).substr(at + marker.size()));
    const cv::Mat shown = imaging::decode(jpeg, imaging::DecodeMode::Color);
    ASSERT_EQ(shown.cols, kReportPictureSide);  // downscaled from 1280
    ASSERT_EQ(shown.rows, 360);
    // The hit's box: centre (200, 100) - (100, 50), 80 x 40, halved: top edge at y = 15.
    const cv::Vec3b hit_edge = shown.at<cv::Vec3b>(15, 50);
    EXPECT_GT(hit_edge[1], 150);
    EXPECT_LT(hit_edge[2], 90);
    // The miss's box: centre (300, 200), 120 x 60, halved: top edge at y = 85.
    const cv::Vec3b miss_edge = shown.at<cv::Vec3b>(85, 150);
    EXPECT_GT(miss_edge[2], 150);
    EXPECT_LT(miss_edge[1], 90);
    // Far from the boxes the picture is as captured.
    const cv::Vec3b plain = shown.at<cv::Vec3b>(300, 600);
    EXPECT_NEAR(plain[0], 90, 6);
    EXPECT_LT(page.size(), 200u * 1024u);
}

// Opens the page in headless Chromium, takes a screenshot and checks that the timeline and
// the capture's boxes are drawn and that the page logged no error. Skipped where Chromium is
// not installed (scripts/setup installs it).
TEST_F(HtmlReportTest, RendersInHeadlessChromium) {
#ifdef _WIN32
    GTEST_SKIP() << "the browser check runs on the Linux build";
#endif
    std::string browser;
    for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (fs::exists(candidate)) {
            browser = candidate;
        }
    }
    if (browser.empty()) {
        GTEST_SKIP() << "chromium is not installed";
    }
    const fs::path dir = run_session();
    const fs::path shot = dir / "report-screenshot.png";
    const fs::path log_file = dir / "chromium.log";
    const std::string command =
        browser +
        " --headless --no-sandbox --disable-gpu --hide-scrollbars --no-first-run"
        " --user-data-dir=\"" +
        path_to_utf8(dir / "profile") + "\" --enable-logging=stderr --v=0 --window-size=1100,1000" +
        " --screenshot=\"" + path_to_utf8(shot) + "\" \"file://" +
        path_to_utf8(dir / "report.html") + "\" > \"" + path_to_utf8(log_file) + "\" 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << testing::read_file(log_file);
    const std::string log_text = testing::read_file(log_file);
    EXPECT_EQ(log_text.find("Uncaught"), std::string::npos) << log_text;
    EXPECT_EQ(log_text.find("ERROR:CONSOLE"), std::string::npos) << log_text;
    const cv::Mat image = imaging::read_image_file(shot, imaging::DecodeMode::Color);
    ASSERT_FALSE(image.empty());
    // A horizontal run of box-coloured pixels: the edges of the boxes (the timeline's ticks
    // are vertical and one pixel wide).
    auto longest_run = [&](auto is_colour) {
        int best = 0;
        for (int y = 0; y < image.rows; ++y) {
            int run = 0;
            for (int x = 0; x < image.cols; ++x) {
                run = is_colour(image.at<cv::Vec3b>(y, x)) ? run + 1 : 0;
                best = std::max(best, run);
            }
        }
        return best;
    };
    EXPECT_GE(longest_run([](const cv::Vec3b& p) { return p[1] > 150 && p[0] < 90 && p[2] < 90; }),
              30);
    EXPECT_GE(longest_run([](const cv::Vec3b& p) { return p[2] > 150 && p[0] < 90 && p[1] < 90; }),
              50);
    // The timeline's dark strip with its ticks.
    int ticks = 0;
    for (int y = 0; y < image.rows; ++y) {
        for (int x = 0; x < image.cols; ++x) {
            const cv::Vec3b p = image.at<cv::Vec3b>(y, x);
            ticks += p[2] > 200 && p[1] > 50 && p[1] < 90 && p[0] > 40 && p[0] < 80;
        }
    }
    EXPECT_GT(ticks, 10);
    if (const char* keep = std::getenv("KORVANE_REPORT_SCREENSHOT")) {
        fs::copy_file(shot, path_from_utf8(keep), fs::copy_options::overwrite_existing);
    }
}

}  // namespace
}  // namespace korvane
