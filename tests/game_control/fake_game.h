#pragma once

// A tiny stand-in for the game: a stack of pictures shown in a client area of the desktop.
// ESC closes the top picture when it allows it; a left click inside a picture's click
// target closes it too. It serves captures of the desktop and takes the input records, and
// keeps the ground truth of what it received.

#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "diagnostics/trace.h"
#include "platform/platform.h"
#include "testsupport/desktop_grab.h"

namespace korvane::testing {

// Uniform noise: a texture that correlates with nothing but itself.
inline cv::Mat noise(int w, int h, int seed) {
    cv::Mat m(h, w, CV_8UC3);
    cv::RNG rng(static_cast<std::uint64_t>(seed));
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

struct Picture {
    std::string label;
    cv::Mat image;  // the client area's size, BGR
    bool esc_closes = true;
    std::optional<cv::Rect> click_target;  // in client coordinates
};

class FakeGame : public platform::Screen, public platform::Input {
  public:
    FakeGame(platform::Rect client, platform::Rect desktop) : client_(client), desktop_(desktop) {}

    // A plain picture of the client area's size.
    cv::Mat blank() const {
        return cv::Mat(client_.height, client_.width, CV_8UC3, cv::Scalar(90, 90, 90));
    }
    void push(Picture picture) {
        std::lock_guard<std::mutex> lock(mutex_);
        stack_.push_back(std::move(picture));
    }
    std::string top() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return stack_.empty() ? "" : stack_.back().label;
    }
    // What the game received, in order: "esc", "click X Y" (desktop coordinates).
    std::vector<std::string> received() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    int keys_pressed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return keys_down_;
    }
    int keys_released() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return keys_up_;
    }
    int grabs() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return grabs_;
    }

    // Called after each ESC reaches the game / before each capture (test hooks).
    std::function<void(int esc_count)> on_esc;
    std::function<void(int grab_count)> on_grab;

    // --- Screen
    std::optional<platform::ImageBuffer> grab_virtual(
        const std::optional<platform::Rect>& rect) override {
        int count;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            count = ++grabs_;
        }
        if (on_grab) {
            on_grab(count);
        }
        return render(rect.value_or(desktop_));
    }
    platform::ImageBuffer grab_primary(const std::optional<platform::Rect>& rect) override {
        return render(rect.value_or(desktop_));
    }
    platform::Size primary_size() override { return {desktop_.width, desktop_.height}; }

    // --- Input
    void send_input(const platform::InputRecord& record) override {
        int escs = -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (record.type == platform::InputRecord::kKeyboard) {
                const bool up = (record.ki.dwFlags & 0x0002) != 0;
                (up ? keys_up_ : keys_down_)++;
                if (!up && record.ki.wScan == 0x01) {
                    received_.push_back("esc");
                    escs = ++escs_;
                    if (!stack_.empty() && stack_.back().esc_closes) {
                        stack_.pop_back();
                    }
                }
            } else {
                pointer_.x =
                    desktop_.x + static_cast<int>(std::lround(
                                     record.mi.dx * static_cast<double>(desktop_.width) / 65535.0));
                pointer_.y = desktop_.y +
                             static_cast<int>(std::lround(
                                 record.mi.dy * static_cast<double>(desktop_.height) / 65535.0));
            }
        }
        if (escs > 0 && on_esc) {
            on_esc(escs);
        }
    }
    int system_metric(int index) override {
        switch (index) {
            case platform::kSmXVirtualScreen:
                return desktop_.x;
            case platform::kSmYVirtualScreen:
                return desktop_.y;
            case platform::kSmCxVirtualScreen:
                return desktop_.width;
            case platform::kSmCyVirtualScreen:
                return desktop_.height;
            default:
                return 0;
        }
    }
    void left_button_down() override {}
    void left_button_up() override {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back("click " + std::to_string(pointer_.x) + " " +
                            std::to_string(pointer_.y));
        if (!stack_.empty() && stack_.back().click_target &&
            stack_.back().click_target->contains(
                cv::Point(pointer_.x - client_.x, pointer_.y - client_.y))) {
            stack_.pop_back();
        }
    }

  private:
    platform::ImageBuffer render(const platform::Rect& r) const {
        cv::Mat desk(desktop_.height, desktop_.width, CV_8UC3, cv::Scalar(0, 0, 0));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const cv::Mat shown = stack_.empty() ? blank() : stack_.back().image;
            shown.copyTo(desk(cv::Rect(client_.x - desktop_.x, client_.y - desktop_.y,
                                       client_.width, client_.height)));
        }
        return grab_from_desktop(desk, platform::Point{desktop_.x, desktop_.y}, r);
    }

    platform::Rect client_;
    platform::Rect desktop_;
    mutable std::mutex mutex_;
    std::vector<Picture> stack_;
    std::vector<std::string> received_;
    platform::Point pointer_;
    int escs_ = 0;
    int keys_down_ = 0;
    int keys_up_ = 0;
    int grabs_ = 0;
};

// Counts the searches the matcher reports.
class CountingTrace : public TraceSink {
  public:
    void record_diagnostic_log(const std::string&, const std::string&,
                               const std::string&) override {}
    void record_diagnostic_match(const MatchEvent& event) override {
        std::lock_guard<std::mutex> lock(mutex_);
        searches.push_back(event.name + (event.hit ? " hit" : " miss"));
    }
    std::optional<std::string> capture_diagnostic_snapshot(const SnapshotRequest&) override {
        return std::nullopt;
    }
    std::vector<std::string> searches;

  private:
    std::mutex mutex_;
};

}  // namespace korvane::testing
