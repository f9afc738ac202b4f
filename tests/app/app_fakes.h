#pragma once

// Recording stand-ins for the log channel and the window, for the app tests. The test thread
// plays the UI thread: posted calls wait until run_posted(). The window records the run
// status notifications it is given, in order.

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/log_sink.h"
#include "support/ui_port.h"
#include "testsupport/recording_log.h"

namespace korvane {

// How the notifications read in a failed assertion.
inline void PrintTo(RunState state, std::ostream* os) {
    *os << (state == RunState::running ? "RunState::running" : "RunState::idle");
}
inline void PrintTo(const TaskProgress& p, std::ostream* os) {
    *os << "TaskProgress{" << p.current << ", " << p.maximum << "}";
}
inline void PrintTo(const LoopProgress& l, std::ostream* os) {
    *os << "LoopProgress{" << l.current << ", " << l.total << "}";
}
inline void PrintTo(const RunClocks& c, std::ostream* os) {
    *os << "RunClocks{task " << c.task_seconds << ", total " << c.total_seconds << ", race "
        << c.race_seconds << ", buy " << c.buy_seconds << ", cj " << c.cj_seconds << "}";
}

}  // namespace korvane

namespace korvane::app_test {

using testing::RecordingLog;

// The run status notifications, recorded in one sequence.
struct TaskShown {
    std::string task;
    bool operator==(const TaskShown&) const = default;
};
using UiNotice = std::variant<RunState, TaskShown, TaskProgress, LoopProgress, RunClocks>;

inline void PrintTo(const TaskShown& shown, std::ostream* os) {
    *os << "TaskShown{" << shown.task << "}";
}

class RecordingUi : public UiPort {
  public:
    void ui_call(std::function<void()> fn) override {
        if (immediate) {
            // One call at a time, as on a UI thread: the bot's background start-up logs
            // from its own thread while the test's thread posts too.
            std::lock_guard<std::recursive_mutex> lock(immediate_mutex_);
            fn();
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(fn));
    }
    // Posted calls run at once on the posting thread, one at a time.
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

    void show_after_run_countdown(const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        countdown_texts.push_back(text);
    }
    void set_after_run_cancel(std::function<void()> cancel) override {
        std::lock_guard<std::mutex> lock(mutex_);
        after_run_cancel = std::move(cancel);
    }
    void request_close() override { ++close_requests; }
    // The after-run banner's texts in order, its click handler, the close requests.
    std::vector<std::string> countdown_texts;
    std::function<void()> after_run_cancel;
    int close_requests = 0;

    void show_run_state(RunState state) override { record(state); }
    void show_task(const std::string& task) override { record(TaskShown{task}); }
    void show_task_progress(const TaskProgress& progress) override { record(progress); }
    void show_loop_progress(const LoopProgress& loop) override { record(loop); }
    void show_run_clocks(const RunClocks& clocks) override { record(clocks); }
    void show_entry_problem(std::string_view entry, const std::string& reason) override {
        std::lock_guard<std::mutex> lock(mutex_);
        entry_problems_[std::string(entry)] = reason;
    }
    // What is shown beside each entry now ("" when cleared, none when never touched).
    std::optional<std::string> entry_problem(const std::string& entry) const {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = entry_problems_.find(entry);
        if (it == entry_problems_.end()) {
            return std::nullopt;
        }
        return it->second;
    }
    int show_message_box(const std::string& title, const std::string& text,
                         unsigned flags) override {
        std::lock_guard<std::mutex> lock(mutex_);
        boxes.push_back({title, text, flags});
        return message_box_answer;
    }

    // Every notification so far, in order.
    std::vector<UiNotice> notices() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return notices_;
    }
    // The last notification of type T; none when there was none.
    template <class T>
    std::optional<T> last() const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = notices_.rbegin(); it != notices_.rend(); ++it) {
            if (const T* notice = std::get_if<T>(&*it)) {
                return *notice;
            }
        }
        return std::nullopt;
    }

    struct Box {
        std::string title, text;
        unsigned flags;
    };
    std::vector<Box> boxes;
    int message_box_answer = 1;
    int last_timer_delay = 0;

  private:
    template <class T>
    void record(T notice) {
        std::lock_guard<std::mutex> lock(mutex_);
        notices_.emplace_back(std::move(notice));
    }

    mutable std::mutex mutex_;
    std::recursive_mutex immediate_mutex_;
    std::vector<UiNotice> notices_;
    std::map<std::string, std::string> entry_problems_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::pair<int, std::function<void()>>> timers_;
};

}  // namespace korvane::app_test
