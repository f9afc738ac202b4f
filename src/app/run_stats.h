#pragma once

// The run clocks (when the run started, the active task and the time each task has taken)
// and what the run status display is told: the run state, the active task and its progress,
// and the clocks once a second.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "support/cancel_token.h"
#include "support/clock.h"
#include "support/ui_port.h"

namespace korvane {

inline constexpr const char* kTaskRace = "循环跑图";
inline constexpr const char* kTaskBuy = "批量买车";
inline constexpr const char* kTaskCj = "超级抽奖";
inline constexpr const char* kTaskInitial = "初始化";

// Seconds as HH:MM:SS (negative counts as 0, fractions dropped, hours may take more digits),
// as the run status display shows its clocks.
std::string format_elapsed(double seconds);

// A copy of the run clocks.
struct RunClockState {
    double start_time = 0.0;
    std::string active_task_name = kTaskInitial;
    std::optional<double> active_task_started_at;
    std::map<std::string, double> task_time_totals;
};

class RunStats {
  public:
    // `is_running` is the run flag; it must outlive this object, as must `clock` and `ui`.
    RunStats(Clock& clock, UiPort& ui, const CancelToken& is_running);

    void reset_run_stats();
    void finalize_active_task_time();
    // Any thread. An empty name leaves the task unchanged; a maximum of 0 or less leaves the
    // progress unchanged.
    void update_running_ui(const std::string& task_name = {}, std::int64_t current = 0,
                           std::int64_t maximum = 0);
    // UI thread: shows the run clocks and re-arms itself every 1000 ms while the run lasts.
    void update_timer();
    // UI thread: tells the window that the run started or ended.
    void update_running_state(RunState state);

    RunClockState snapshot() const;

  private:
    void timer_tick(std::uint64_t generation);
    void finalize_locked(double now);

    Clock& clock_;
    UiPort& ui_;
    const CancelToken& is_running_;

    mutable std::mutex mutex_;  // guards the clocks
    RunClockState state_;
    // Each started timer chain carries the number it was started with; an older chain ends
    // at its next tick, so a stop followed by a quick start never leaves two chains running.
    std::atomic<std::uint64_t> timer_generation_{0};
};

}  // namespace korvane
