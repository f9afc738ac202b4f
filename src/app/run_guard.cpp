/*
 * Turns the stop and stall settings into limits and judges, from the times and progress counts
 * handed in, whether a run has stalled or reached its stop time. read_guard_limits yields plain
 * values that arm and enter_task copy into the guard, and check compares them with the latest
 * reading. The guard reads no clock and starts no thread, so a verdict comes only when check is
 * called. One mutex covers its whole state, so these calls may come from different threads.
 */
#include "app/run_guard.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "support/time_format.h"

namespace korvane {

namespace {

// A number of minutes from the settings: none when absent, not a number or not above 0.
std::optional<double> positive_minutes(const Settings& settings, std::string_view key,
                                       double fallback) {
    const double minutes = settings.get_number(key, fallback);
    // NaN fails the <= comparison, so without the finite test it would pass as a valid length.
    if (!std::isfinite(minutes) || minutes <= 0.0) {
        return std::nullopt;
    }
    return minutes;
}

}  // namespace

GuardLimits read_guard_limits(const Settings& settings, double run_started_at) {
    GuardLimits limits;
    if (auto minutes = positive_minutes(settings, "watchdog_stall_minutes", kDefaultStallMinutes)) {
        limits.stall_seconds = *minutes * 60.0;
    }
    if (auto minutes = positive_minutes(settings, "schedule_stop_after_minutes", 0.0)) {
        limits.stop_at = run_started_at + *minutes * 60.0;
    }
    const std::string at_text = settings.get_text("schedule_stop_at", "");
    if (!at_text.empty()) {
        const auto at = parse_time_of_day(at_text);
        // Text that cannot be parsed and a time with no next occurrence both end in the warning
        // below.
        const auto when =
            at ? next_local_time_of_day(run_started_at, at->hour, at->minute) : std::nullopt;
        if (when) {
            // With a start at 1000, 2 minutes give 1120; a time of day falling at 1060 brings the
            // stop forward to 1060.
            limits.stop_at = limits.stop_at ? std::min(*limits.stop_at, *when) : *when;
        } else {
            settings.warn_once("schedule_stop_at",
                               fmt::format("[Schedule] 定时停止时间 \"{}\" 无法识别 (应为 HH:MM)，"
                                           "已忽略。",
                                           at_text));
        }
    }
    return limits;
}

std::string schedule_caption(const Settings& settings) {
    std::string parts;
    if (auto minutes = positive_minutes(settings, "schedule_stop_after_minutes", 0.0)) {
        parts = fmt::format("{:g} 分钟后", *minutes);
    }
    if (auto at = parse_time_of_day(settings.get_text("schedule_stop_at", ""))) {
        if (!parts.empty()) {
            parts += " / ";
        }
        parts += fmt::format("{:02}:{:02}", at->hour, at->minute);
    }
    return parts.empty() ? std::string() : "定时: " + parts + " 停止";
}

void RunGuard::arm(double now, std::uint64_t progress, GuardLimits limits) {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
    in_task_ = false;
    schedule_reported_ = false;
    stall_reported_ = false;
    limits_ = limits;
    last_progress_ = progress;
    last_progress_at_ = now;
}

void RunGuard::disarm() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
    in_task_ = false;
}

void RunGuard::enter_task(double now, std::uint64_t progress, GuardLimits limits) {
    std::lock_guard<std::mutex> lock(mutex_);
    in_task_ = true;
    stall_reported_ = false;
    // The stop time was fixed at the run's start; only a newly set one is taken.
    if (!schedule_reported_) {
        limits_.stop_at = limits.stop_at;
    }
    limits_.stall_seconds = limits.stall_seconds;
    // The stall window starts afresh here, so time spent between tasks is not held against the new
    // one.
    last_progress_ = progress;
    last_progress_at_ = now;
}

void RunGuard::leave_task() {
    std::lock_guard<std::mutex> lock(mutex_);
    in_task_ = false;
}

GuardVerdict RunGuard::check(double now, std::uint64_t progress) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!armed_) {
        return GuardVerdict::none;
    }
    // Tested before progress, so a run that is still advancing is stopped too. New progress seen
    // in the same call is picked up by the next one.
    if (limits_.stop_at && !schedule_reported_ && now >= *limits_.stop_at) {
        schedule_reported_ = true;
        return GuardVerdict::schedule_reached;
    }
    // Any change of the count, even a decrease, restarts the window and lets a later stall be
    // reported again.
    if (progress != last_progress_) {
        last_progress_ = progress;
        last_progress_at_ = now;
        stall_reported_ = false;
        return GuardVerdict::none;
    }
    // With a limit of 900 seconds and the last change at 1000, the first check at or after 1900
    // reports the stall.
    if (in_task_ && limits_.stall_seconds && !stall_reported_ &&
        now - last_progress_at_ >= *limits_.stall_seconds) {
        stall_reported_ = true;
        return GuardVerdict::stalled;
    }
    return GuardVerdict::none;
}

}  // namespace korvane
