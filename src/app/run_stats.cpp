/*
 * Keeps the time spent in each task and passes labels, progress and clocks to the window.
 * task_time_totals holds closed stretches only; the one under way runs from active_task_started_at
 * until finalize_locked books it. The timer adds the open stretch for display without storing it.
 * mutex_ guards state_ and is released before the window is called. reset_run_stats zeroes the
 * clocks, so it belongs at the start of a run, before the timer.
 */
#include "app/run_stats.h"

#include <cmath>
#include <exception>

#include <fmt/format.h>

namespace korvane {

namespace {

constexpr const char* kTaskNames[] = {kTaskRace, kTaskBuy, kTaskCj};

bool is_task_name(const std::string& name) {
    for (const char* task : kTaskNames) {
        if (name == task) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string format_elapsed(double seconds) {
    std::int64_t s = 0;
    if (std::isfinite(seconds) && seconds > 0) {
        // Casting a double beyond the int64 range is undefined, so huge values are pinned first.
        // 3725.9 loses its fraction and gives 01:02:05; NaN, infinity and negative values give
        // 00:00:00.
        s = seconds >= 9.2e18 ? INT64_MAX : static_cast<std::int64_t>(seconds);
    }
    return fmt::format("{:02d}:{:02d}:{:02d}", s / 3600, (s % 3600) / 60, s % 60);
}

RunStats::RunStats(Clock& clock, UiPort& ui, const CancelToken& is_running)
    : clock_(clock), ui_(ui), is_running_(is_running) {}

void RunStats::reset_run_stats() {
    const double now = clock_.now();
    std::lock_guard<std::mutex> lock(mutex_);
    state_.start_time = now;
    state_.active_task_name = kTaskInitial;
    state_.active_task_started_at = now;
    state_.task_time_totals.clear();
    for (const char* task : kTaskNames) {
        state_.task_time_totals[task] = 0.0;
    }
}

void RunStats::finalize_active_task_time() {
    const double now = clock_.now();
    std::lock_guard<std::mutex> lock(mutex_);
    finalize_locked(now);
}

void RunStats::finalize_locked(double now) {
    // Only the three task names collect time; a stretch under another label is dropped, though the
    // start still moves to now.
    if (is_task_name(state_.active_task_name) && state_.active_task_started_at) {
        const double stretch = now - *state_.active_task_started_at;
        // A clock that stepped back adds nothing instead of shrinking the total.
        state_.task_time_totals[state_.active_task_name] += stretch > 0 ? stretch : 0.0;
    }
    // Moving the start keeps a stretch from being booked twice: begun at 100, calls at 130 and 150
    // add 30 and then 20.
    state_.active_task_started_at = now;
}

void RunStats::update_running_ui(const std::string& task_name, std::int64_t current,
                                 std::int64_t maximum) {
    try {
        if (!task_name.empty()) {
            const double now = clock_.now();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (task_name != state_.active_task_name) {
                    // The old stretch must be closed before the name changes, or its time would go
                    // to the new task.
                    finalize_locked(now);
                    state_.active_task_name = task_name;
                }
            }
            // A label posted by a run that has stopped meanwhile must not overwrite the idle
            // display, so the posted change applies only while a run is live.
            ui_.ui_call([this, task_name] {
                if (is_running_.claimed()) {
                    ui_.show_task(task_name);
                }
            });
        }
        if (maximum > 0) {
            ui_.ui_call([this, progress = TaskProgress{current, maximum}] {
                if (is_running_.claimed()) {
                    ui_.show_task_progress(progress);
                }
            });
        }
    } catch (const std::exception&) {
        // Display failures never reach the flows.
    }
}

void RunStats::update_timer() {
    // Each call takes a new generation number, so ticks scheduled under an older one end and a
    // single timer chain remains.
    timer_tick(timer_generation_.fetch_add(1) + 1);
}

void RunStats::timer_tick(std::uint64_t generation) {
    if (!is_running_.claimed() || generation != timer_generation_.load()) {
        return;
    }
    try {
        const double now = clock_.now();
        // Working on a copy means the lookups by [] below cannot add entries to the shared totals.
        RunClockState state = snapshot();
        const double total = now - state.start_time;
        const double task = now - state.active_task_started_at.value_or(now);
        double totals[3];
        for (int i = 0; i < 3; ++i) {
            totals[i] = state.task_time_totals[kTaskNames[i]];
            if (state.active_task_name == kTaskNames[i]) {
                // With 60 seconds booked and the task running since 100, a tick at 130 shows 90
                // while the stored total stays 60.
                totals[i] += task;
            }
        }
        ui_.show_run_clocks(RunClocks{task, total, totals[0], totals[1], totals[2]});
    } catch (const std::exception&) {
        // A failed refresh is skipped; the next tick tries again.
    }
    // Placed after the try block so that a failed refresh does not end the chain; the run is
    // tested again because it may have stopped meanwhile.
    if (is_running_.claimed()) {
        ui_.ui_call_later(1000, [this, generation] { timer_tick(generation); });
    }
}

void RunStats::update_running_state(RunState state) {
    try {
        ui_.show_run_state(state);
    } catch (const std::exception&) {
        // Display failures are ignored.
    }
}

RunClockState RunStats::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

}  // namespace korvane
