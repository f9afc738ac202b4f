#pragma once

// The window of `korvane --headless`: an event-loop thread plays the UI thread. It prints
// every log line as the log box would show it, and one status line (run state, task,
// progress, global loop, task time, total time) whenever the state, task, progress or loop
// changes. Message boxes are printed and answered with OK: whoever starts a headless run
// has chosen to.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/widget_window.h"
#include "support/clock.h"

namespace korvane {

class HeadlessUi final : public WidgetWindow {
  public:
    // `tick_in_real_time`: wake the loop several times a second so timers fire on time (with
    // a real clock). Under virtual time timers fire when the loop next wakes for posted work,
    // since a waiting loop must not move virtual time on.
    HeadlessUi(Clock& clock, std::ostream& out, bool tick_in_real_time);
    // Quits (see quit()).
    ~HeadlessUi() override;

    // Starts the event-loop thread.
    void start();
    // Runs every call posted so far (and what they post), then ends the loop; later posts
    // are dropped.
    void quit();
    // Runs `fn` on the UI thread and returns when it has run (not from the UI thread).
    void call_and_wait(std::function<void()> fn);

    void ui_call(std::function<void()> fn) override;
    void ui_call_later(int delay_ms, std::function<void()> fn) override;
    void log_box_append(const std::string& text, std::size_t lines_removed) override;
    int show_message_box(const std::string& title, const std::string& text,
                         unsigned flags) override;
    // A run's notice: one printed line, that no desktop notice is shown.
    void show_desktop_notice(const std::string& title, const std::string& text) override;

    // The status line for the current label values.
    std::string status_line() const;

  private:
    // The labels are all the headless window has of the main window's widgets.
    void set_label_text(std::string_view name, const std::string& text) override;

    struct Timer {
        double due;
        std::function<void()> fn;
    };
    void loop();
    void tick_loop();
    void print_status_if_changed();

    Clock& clock_;
    std::ostream& out_;
    bool tick_in_real_time_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<Timer> timers_;
    bool quitting_ = false;
    bool accepting_ = true;
    std::thread loop_thread_;
    std::thread tick_thread_;

    // Touched on the UI thread only.
    std::map<std::string, std::string> labels_;
    bool status_dirty_ = false;
};

}  // namespace korvane
