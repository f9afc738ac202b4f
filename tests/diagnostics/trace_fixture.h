#pragma once

// Shared set-up of the diagnostic trace tests: a virtual clock at 2026-01-01 00:00:00 in a
// fixed UTC zone, a log sink that hands every line back to the trace as the log channel
// does, and a trace over a temporary application folder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "diagnostics/trace_session.h"
#include "support/clock.h"
#include "support/log_sink.h"
#include "support/time_format.h"
#include "testsupport/environment.h"
#include "testsupport/temp_dir.h"

namespace korvane::testing {

// Stands in for the log channel: records each line and forwards it to the trace with the
// level (INFO when none) and the local time, on the calling thread.
class ForwardingLog final : public LogSink {
  public:
    explicit ForwardingLog(Clock& clock) : clock_(clock) {}

    void log(std::string_view message, std::string_view level) override {
        const std::string level_text = level.empty() ? "INFO" : std::string(level);
        {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(level_text, std::string(message));
        }
        if (trace != nullptr) {
            trace->record_diagnostic_log(level_text, std::string(message),
                                         format_local_time(clock_.now(), "%Y-%m-%d %H:%M:%S"));
        }
    }

    std::vector<std::pair<std::string, std::string>> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    DiagnosticTrace* trace = nullptr;

  private:
    Clock& clock_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> lines_;
};

class TraceTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { korvane::testing::use_time_zone("UTC0"); }

    // Builds the trace; the default providers give no window and no calibration.
    void make_trace(std::string line_end = "\n",
                    DiagnosticTrace::InfoProvider window_info = nullptr,
                    DiagnosticTrace::InfoProvider calibration = nullptr) {
        trace = std::make_unique<DiagnosticTrace>(
            app_dir.path(), clock, log,
            [this](std::optional<platform::Rect> region) {
                captured_regions.push_back(region);
                return next_capture.clone();
            },
            std::move(window_info), std::move(calibration), std::move(line_end));
        log.trace = trace.get();
    }

    void SetUp() override { make_trace(); }
    void TearDown() override { log.trace = nullptr; }

  public:
    static cv::Mat small_image(int seed = 0) {
        cv::Mat image(3, 4, CV_8UC3);
        for (int y = 0; y < image.rows; ++y) {
            for (int x = 0; x < image.cols; ++x) {
                image.at<cv::Vec3b>(y, x) =
                    cv::Vec3b(static_cast<uchar>(10 * x + seed), static_cast<uchar>(20 * y + seed),
                              static_cast<uchar>(seed));
            }
        }
        return image;
    }

  protected:
    std::filesystem::path diagnostics_dir() const {
        return app_dir.path() / "debug" / "diagnostics";
    }

    TempDir app_dir;
    VirtualClock clock;
    ForwardingLog log{clock};
    std::unique_ptr<DiagnosticTrace> trace;
    cv::Mat next_capture = small_image(7);
    std::vector<std::optional<platform::Rect>> captured_regions;
};

// Fills the markers of a golden text: "{DIR}" with `dir` as plain text, "{JDIR}" with `dir`
// as it stands inside a JSON string, "{SEP}" and "{JSEP}" with the system's path separator
// in the same two forms.
inline std::string with_dir(std::string text, const std::string& dir) {
    const auto in_json = [](const std::string& plain) {
        const std::string quoted = nlohmann::json(plain).dump();
        return quoted.substr(1, quoted.size() - 2);
    };
    const std::string separator(1, static_cast<char>(std::filesystem::path::preferred_separator));
    const std::pair<std::string, std::string> markers[] = {{"{DIR}", dir},
                                                           {"{JDIR}", in_json(dir)},
                                                           {"{SEP}", separator},
                                                           {"{JSEP}", in_json(separator)}};
    for (const auto& [marker, value] : markers) {
        for (auto pos = text.find(marker); pos != std::string::npos;
             pos = text.find(marker, pos + value.size())) {
            text.replace(pos, marker.size(), value);
        }
    }
    return text;
}

// Every "\n" of `text` written as `line_end`.
inline std::string with_line_end(const std::string& text, const std::string& line_end) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += line_end;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace korvane::testing
