#pragma once

// Recording stand-ins for the log channel and the window, for the settings tests.

#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/log_sink.h"
#include "support/ui_port.h"
#include "testsupport/recording_log.h"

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

}  // namespace korvane::settings_test
