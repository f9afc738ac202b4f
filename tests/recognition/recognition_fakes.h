#pragma once

// Fakes shared by the recognition tests: a desktop served from a cv::Mat, a recording trace and a
// recording calibration view.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "diagnostics/trace.h"
#include "platform/platform.h"
#include "support/log_sink.h"
#include "testsupport/desktop_grab.h"
#include "testsupport/recording_log.h"

namespace korvane::testing {

// A virtual desktop whose pixels are `desktop` (BGR), with its top-left corner at `origin`.
// Pixels outside it read black. Grabs are delivered in RGB order, as a real grabber does.
class MatScreen : public platform::Screen {
  public:
    MatScreen() = default;
    explicit MatScreen(cv::Mat image, platform::Point at = {0, 0})
        : desktop(std::move(image)), origin(at) {}

    std::optional<platform::ImageBuffer> grab_virtual(
        const std::optional<platform::Rect>& rect) override {
        ++virtual_grabs;
        if (before_grab) {
            before_grab();
        }
        if (fail_virtual) {
            return std::nullopt;
        }
        return grab(rect.value_or(platform::Rect{origin.x, origin.y, desktop.cols, desktop.rows}));
    }
    platform::ImageBuffer grab_primary(const std::optional<platform::Rect>& rect) override {
        ++primary_grabs;
        if (fail_primary) {
            throw platform::PlatformError("primary grab failed");
        }
        return grab(rect.value_or(platform::Rect{0, 0, primary.width, primary.height}));
    }
    platform::Size primary_size() override { return primary; }

    int grabs() const { return virtual_grabs + primary_grabs; }

    cv::Mat desktop = cv::Mat(1080, 1920, CV_8UC3, cv::Scalar(0, 0, 0));
    platform::Point origin{0, 0};
    platform::Size primary{1920, 1080};
    bool fail_virtual = false;
    bool fail_primary = false;
    int virtual_grabs = 0;
    int primary_grabs = 0;
    std::function<void()> before_grab;

  private:
    platform::ImageBuffer grab(const platform::Rect& r) const {
        return grab_from_desktop(desktop, origin, r);
    }
};

class RecordingTrace : public TraceSink {
  public:
    void record_diagnostic_log(const std::string&, const std::string&,
                               const std::string&) override {}
    void record_diagnostic_match(const MatchEvent& event) override { matches.push_back(event); }
    std::optional<std::string> capture_diagnostic_snapshot(
        const SnapshotRequest& request) override {
        snapshots.push_back(request);
        return std::string("snap.png");
    }
    std::vector<MatchEvent> matches;
    std::vector<SnapshotRequest> snapshots;
};

}  // namespace korvane::testing
