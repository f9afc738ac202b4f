#pragma once

// Recording stand-ins for the log channel and the window, for the app tests. The test thread
// plays the UI thread: posted calls wait until run_posted().

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/log_sink.h"
#include "support/ui_port.h"
#include "testsupport/recording_log.h"

namespace korvane::app_test {

using testing::RecordingLog;

class RecordingUi : public UiPort {
  public:
    void ui_call(std::function<void()> fn) override {
        if (immediate) {
            fn();
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(fn));
    }
    // Posted calls run at once on the posting thread (single-threaded tests only).
    bool immediate = false;
    void ui_call_later(int delay_ms, std::function<void()> fn) override {
        std::lock_guard<std::mutex> lock(mutex_);
        timers_.emplace_back(delay_ms, std::move(fn));
    }
    // Runs every posted call (and those they post) on the calling thread.
    void run_posted() {
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (queue_.empty()) {
                    return;
                }
                fn = std::move(queue_.front());
                queue_.pop_front();
            }
            fn();
        }
    }
    // Fires the timers armed so far (not those they arm); returns how many fired.
    int fire_timers() {
        std::vector<std::pair<int, std::function<void()>>> due;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            due.swap(timers_);
        }
        for (auto& [delay, fn] : due) {
            last_timer_delay = delay;
            fn();
        }
        return static_cast<int>(due.size());
    }
    int armed_timers() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(timers_.size());
    }

    void set_label_text(std::string_view name, const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        labels[std::string(name)] = text;
        label_history.emplace_back(std::string(name), text);
    }
    void set_button_text(std::string_view name, const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        buttons[std::string(name)] = text;
    }
    void set_label_colours(std::string_view name, const std::string& text_colour,
                           const std::string& background_colour) override {
        std::lock_guard<std::mutex> lock(mutex_);
        label_colours[std::string(name)] = {text_colour, background_colour};
    }
    void set_button_colours(std::string_view name, const std::string& colour,
                            const std::string& hover_colour) override {
        std::lock_guard<std::mutex> lock(mutex_);
        button_colours[std::string(name)] = {colour, hover_colour};
    }
    void set_button_enabled(std::string_view name, bool enabled) override {
        std::lock_guard<std::mutex> lock(mutex_);
        button_enabled[std::string(name)] = enabled;
    }
    int show_message_box(const std::string& title, const std::string& text,
                         unsigned flags) override {
        std::lock_guard<std::mutex> lock(mutex_);
        boxes.push_back({title, text, flags});
        return message_box_answer;
    }

    std::string label(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = labels.find(name);
        return it == labels.end() ? std::string("<unset>") : it->second;
    }

    struct Box {
        std::string title, text;
        unsigned flags;
    };
    std::map<std::string, std::string> labels;
    std::vector<std::pair<std::string, std::string>> label_history;
    std::map<std::string, std::string> buttons;
    std::map<std::string, std::pair<std::string, std::string>> label_colours;
    std::map<std::string, std::pair<std::string, std::string>> button_colours;
    std::map<std::string, bool> button_enabled;
    std::vector<Box> boxes;
    int message_box_answer = 1;
    int last_timer_delay = 0;

  private:
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::pair<int, std::function<void()>>> timers_;
};

}  // namespace korvane::app_test
