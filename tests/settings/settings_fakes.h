#pragma once

// Recording stand-ins for the log channel and the window, and the settings file's fixture,
// for the settings tests.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "settings/config.h"
#include "support/log_sink.h"
#include "support/ui_port.h"
#include "testsupport/recording_log.h"
#include "testsupport/temp_dir.h"

namespace korvane::settings_test {

using testing::RecordingLog;

// Posted calls wait in a queue until run_posted(); the grid colours and forced switches are
// recorded.
class RecordingUi : public UiPort {
  public:
    void ui_call(std::function<void()> fn) override {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(fn));
    }
    void run_posted() {
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (queue_.empty()) {
                    return;
                }
                fn = std::move(queue_.front());
                queue_.erase(queue_.begin());
            }
            fn();
        }
    }
    void set_skill_grid_colours(const std::array<std::string, 16>& colours) override {
        grids.push_back(colours);
    }
    void force_switch(SettingsSwitch which, bool on) override { switches.emplace_back(which, on); }

    std::vector<std::array<std::string, 16>> grids;
    std::vector<std::pair<SettingsSwitch, bool>> switches;

  private:
    std::mutex mutex_;
    std::vector<std::function<void()>> queue_;
};

// Settings over config.json in a fresh folder, with the recording log and window.
class SettingsFixture : public ::testing::Test {
  protected:
    std::filesystem::path file() const { return tmp_ / "config.json"; }
    // Loads and fills the control values the way the window starts.
    void start() {
        settings_.load_config();
        controls_.set(settings_.initial_control_values());
    }
    std::vector<std::string> take_log() {
        auto lines = log_.lines();
        log_.clear();
        return lines;
    }

    testing::TempDir tmp_;
    RecordingLog log_;
    RecordingUi ui_;
    SharedControlValues controls_;
    Settings settings_{tmp_ / "config.json", log_, ui_, controls_};
};

}  // namespace korvane::settings_test
