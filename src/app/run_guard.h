#pragma once

// What keeps an unattended run from going on for ever: the stall watchdog (no counted
// progress for a set time fails the task under way into its recovery) and the schedule (the
// run stops after a set time, or at a time of day). The limits come from the settings; the
// guard itself only keeps time, and the run control acts on its verdicts.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "settings/config.h"
#include "settings/time_of_day.h"

namespace korvane {

struct GuardLimits {
    // No counted progress for this long fails the task (none: no watchdog).
    std::optional<double> stall_seconds;
    // The run stops here, in epoch seconds (none: no schedule).
    std::optional<double> stop_at;
};

// The limits for a run that started at `run_started_at`: settings "watchdog_stall_minutes"
// (default 15, 0 turns it off), "schedule_stop_after_minutes" (0 or absent: none) and
// "schedule_stop_at" ("HH:MM", the next such time after the start; empty: none). The earlier
// of the two schedule times holds. A schedule time that cannot be read is warned about once.
[[nodiscard]] GuardLimits read_guard_limits(const Settings& settings, double run_started_at);

// The schedule as the guard bar shows it ("" when there is none), e.g. "定时: 120 分钟后 /
// 06:30 停止".
[[nodiscard]] std::string schedule_caption(const Settings& settings);

enum class GuardVerdict {
    none,
    stalled,           // the task under way has made no counted progress for too long
    schedule_reached,  // the run's stop time has come
};

class RunGuard {
  public:
    // A run starts: `progress` is its progress count now.
    void arm(double now, std::uint64_t progress, GuardLimits limits);
    void disarm();
    // A task starts (limits read again) or ends; the watchdog watches only inside a task.
    void enter_task(double now, std::uint64_t progress, GuardLimits limits);
    void leave_task();

    // Looks at the time. Each stall and the schedule are reported once.
    [[nodiscard]] GuardVerdict check(double now, std::uint64_t progress);

  private:
    std::mutex mutex_;
    bool armed_ = false;
    bool in_task_ = false;
    bool schedule_reported_ = false;
    bool stall_reported_ = false;
    GuardLimits limits_;
    std::uint64_t last_progress_ = 0;
    double last_progress_at_ = 0.0;
};

}  // namespace korvane
