/*
 * Lets the tests decide when UI work happens and see what reached the window and the trace. Work
 * passed to ui_call() is queued under a lock from any thread, and run_posted() later runs it on
 * the test's own thread, where it reaches the recording setters. FakeTrace records at once, on
 * whichever thread logs. The public vectors are read without a lock, so tests join their threads
 * first.
 */
#pragma once

// Recording stand-ins for the window and the trace, for the log channel tests.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "diagnostics/trace.h"
#include "support/ui_port.h"

namespace korvane::log_test {

// Posted calls wait until run_posted(), on the thread that calls it; the setters record.
class FakeUi : public UiPort {
  public:
    void ui_call(std::function<void()> fn) override {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(fn));
    }
    std::size_t pending() {
        std::lock_guard<std::mutex> lock(mutex_);
        return queue_.size();
    }
    void run_posted() {
        std::vector<std::function<void()>> batch;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Swapping the queue out lets the calls run without the lock held. A call that posts
            // again would otherwise deadlock on the mutex; its new work waits for the next
            // run_posted().
            batch.swap(queue_);
        }
        for (auto& fn : batch) {
            fn();
        }
    }
    // Takes no lock: it relies on being reached from posted calls, which run on one thread.
    void log_box_append(const std::string& text, std::size_t lines_removed) override {
        appended.push_back(text);
        removed.push_back(lines_removed);
    }
    void show_log_panel(LogPanelState state) override {
        calls.push_back(state == LogPanelState::expanded ? "log panel expanded"
                                                         : "log panel collapsed");
    }
    std::optional<UiWindowSize> window_size() override { return size; }
    void set_window_size(int width, int height) override {
        calls.push_back("size " + std::to_string(width) + "x" + std::to_string(height));
        // Storing the size makes a later window_size() see the change, as with a real window.
        size = UiWindowSize{width, height};
    }
    void set_min_window_size(int width, int height) override {
        calls.push_back("min " + std::to_string(width) + "x" + std::to_string(height));
    }

    std::vector<std::string> appended;
    std::vector<std::size_t> removed;
    std::vector<std::string> calls;
    // Empty means there is no window; a test sets it to simulate one.
    std::optional<UiWindowSize> size;

  private:
    std::mutex mutex_;
    std::vector<std::function<void()>> queue_;
};

struct TraceLine {
    std::string level;
    std::string message;
    std::string ts;
    std::thread::id thread;
    bool operator==(const TraceLine&) const = default;
};

class FakeTrace : public TraceSink {
  public:
    void record_diagnostic_log(const std::string& level, const std::string& message,
                               const std::string& ts) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // The thread id is taken here, inside the call, so a test can prove which thread delivered
        // the line.
        lines.push_back({level, message, ts, std::this_thread::get_id()});
    }
    void record_diagnostic_match(const MatchEvent&) override {}
    std::optional<std::string> capture_diagnostic_snapshot(const SnapshotRequest&) override {
        return std::nullopt;
    }
    std::vector<TraceLine> lines;

  private:
    std::mutex mutex_;
};

}  // namespace korvane::log_test
