#pragma once

// The log channel: every component's one way to report. A message gets a level and a local
// time stamp, goes to the diagnostic trace on the calling thread and to the log box on the
// UI thread.

#include <atomic>
#include <string>
#include <string_view>

#include "diagnostics/log_box.h"
#include "diagnostics/trace.h"
#include "support/cancel_token.h"
#include "support/clock.h"
#include "support/log_sink.h"
#include "support/ui_port.h"

namespace korvane {

// The level of a message: the given one upper-cased, else inferred from the text ("ERROR",
// "WARN", "DEBUG" or "INFO").
std::string infer_log_level(std::string_view message, std::string_view level = {});

// "[HH:MM:SS] message" for INFO, "[HH:MM:SS] [LEVEL] message" for every other level;
// `hms` is the local time as HH:MM:SS.
std::string format_log_line(std::string_view hms, std::string_view level, std::string_view message);

// Marks the calling thread as the worker of the run that `is_running` guards, while it lives:
// the thread's lines are dropped once that run has stopped, so a stop from outside (F8, a
// stop button, closing the window) is the run's last line. The worker leaves the scope before
// it runs the stop sequence itself.
class RunLogScope {
  public:
    explicit RunLogScope(const CancelToken& is_running);
    // Logs as no run's worker while it lives (the stop sequence's own line is always kept).
    struct Outside {
        Outside();
        ~Outside();
        Outside(const Outside&) = delete;
        Outside& operator=(const Outside&) = delete;

      private:
        const CancelToken* previous_;
    };
    ~RunLogScope();
    RunLogScope(const RunLogScope&) = delete;
    RunLogScope& operator=(const RunLogScope&) = delete;

  private:
    const CancelToken* previous_;
};

class Log final : public LogSink {
  public:
    // `clock` and `ui` must outlive this object, and so must every call this object has
    // posted through `ui`.
    Log(const Clock& clock, UiPort& ui) : clock_(clock), ui_(ui) {}

    // The trace that receives every line (none: lines go to the box only). The sink must
    // stay alive as long as it is set.
    void set_trace(TraceSink* trace) { trace_.store(trace); }

    // Any thread; returns at once.
    void log(std::string_view message, std::string_view level = {}) override;

    // The box model; UI thread only.
    const LogBox& log_box() const { return box_; }

  private:
    void write_line(std::string_view message, std::string_view level);

    const Clock& clock_;
    UiPort& ui_;
    std::atomic<TraceSink*> trace_{nullptr};
    LogBox box_;  // touched only by calls posted to the UI thread
};

}  // namespace korvane
