/*
 * Builds the objects a matcher test needs in declaration order, since the recognition members take
 * earlier ones as constructor arguments. A test then writes templates with put_image, pastes
 * pixels onto the screen's desktop, calls the matcher and reads what log and trace recorded.
 */
#pragma once

// A complete recognition stack over a desktop served from a cv::Mat, in virtual time, with
// reference images written to a temporary application folder.

#include <filesystem>
#include <memory>
#include <string>

#include "imaging/image_codec.h"
#include "recognition/calibration.h"
#include "recognition/image_matcher.h"
#include "recognition/regions.h"
#include "recognition/template_store.h"
#include "recognition_fakes.h"
#include "settings/app_resources.h"
#include "support/clock.h"
#include "testsupport/temp_dir.h"

namespace korvane::testing {

// Uniform noise, the texture that correlates with nothing but itself.
inline cv::Mat noise(int w, int h, int seed, int channels = 3) {
    cv::Mat m(h, w, CV_8UC(channels));
    // The fixed seed makes the pixels repeatable: equal size, seed and channels give equal noise.
    cv::RNG rng(static_cast<std::uint64_t>(seed));
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

// Copies `img` (BGR) onto `desk` with its top-left corner at (x, y).
inline void paste(cv::Mat& desk, const cv::Mat& img, int x, int y) {
    // Writes through to desk only while the types match; otherwise copyTo would reallocate the
    // temporary header. The rectangle must lie inside desk.
    img.copyTo(desk(cv::Rect(x, y, img.cols, img.rows)));
}

inline cv::Mat resized(const cv::Mat& img, double scale) {
    cv::Mat out;
    cv::resize(img, out, cv::Size(), scale, scale, cv::INTER_AREA);
    return out;
}

struct RecognitionStack {
    explicit RecognitionStack(int width = 1920, int height = 1080)
        : screen(cv::Mat(height, width, CV_8UC3, cv::Scalar(90, 90, 90))) {
        std::filesystem::create_directories(images);
        screen.primary = {width, height};
        // Frames the primary monitor, so its size has to be set first.
        regions.init_regions();
    }

    void put_image(const std::string& name, const cv::Mat& img) {
        ASSERT_TRUE(imaging::write_png_file(images / name, img)) << name;
    }

    TempDir tmp;
    std::filesystem::path images = tmp / "app" / "images" / "1080p";
    VirtualClock clock;
    RecordingLog log;
    RecordingTrace trace;
    CancelToken running{true};
    MatScreen screen;
    Regions regions{screen};
    AppResources resources{tmp / "app", tmp / "internal"};
    // Breaks a cycle: the template store asks calibration for scales, and calibration is built
    // from the store. The lambda must not run while this is null.
    Calibration* calibration_ptr = nullptr;
    TemplateStore templates{resources, log,
                            [this] { return calibration_ptr->get_scales_to_try(false); }};
    struct RecordingView : CalibrationView {
        void show_calibration(const std::string& status, const std::string& colour,
                              const std::string& detail) override {
            shown.push_back(status + "|" + colour + "|" + detail);
        }
        std::vector<std::string> shown;
    } view;
    Calibration calibration{regions, templates, clock, log, view};
    Matcher matcher{regions, templates, calibration, clock, log, trace, running};
    // Sets the pointer once calibration exists; the comma expression then yields 0 for the member.
    int wired = (calibration_ptr = &calibration, 0);
};

}  // namespace korvane::testing
