#pragma once

// The counters and flags of one run: what each task has done in the current global loop,
// the loop itself, the purchases of the whole run against their limit, and the two ways a
// task asks the pipeline to end the run. The pipeline resets them; the task flows count on
// the run worker; the window may read them from any thread.

#include <array>
#include <atomic>
#include <cstddef>
#include <optional>

namespace korvane {

// The three tasks of the cycle, in cycle order.
enum class TaskKind { race, buy, cj };

class RunCounters {
  public:
    // A new run: every counter at zero, no flag set, and the purchase limit in force for it
    // (none: no limit). Call before the worker starts.
    void reset_for_run(std::optional<int> purchase_limit) {
        for (auto& done : done_) {
            done = 0;
        }
        for (auto& done : run_done_) {
            done = 0;
        }
        global_loop_ = 0;
        total_bought_ = 0;
        purchase_limit_ = purchase_limit;
        end_after_cj_ = false;
        invalid_blueprint_ = false;
    }

    // What `task` has done in the current global loop.
    [[nodiscard]] int done(TaskKind task) const { return done_[index(task)].load(); }
    // One more done; returns the new count.
    int count(TaskKind task) {
        ++run_done_[index(task)];
        return ++done_[index(task)];
    }
    // What `task` has done over the whole run (every global loop).
    [[nodiscard]] int run_total(TaskKind task) const { return run_done_[index(task)].load(); }
    // Sets a task's progress (a run resumed part-way, tests).
    void set_done(TaskKind task, int value) { done_[index(task)] = value; }

    [[nodiscard]] int global_loop() const { return global_loop_.load(); }
    // Enters global loop `loop` (1 for the first); the task counters start again.
    void enter_global_loop(int loop) {
        for (auto& done : done_) {
            done = 0;
        }
        global_loop_ = loop;
    }

    // Cars bought over the whole run (every global loop).
    [[nodiscard]] int total_bought() const { return total_bought_.load(); }
    void count_purchase() { ++total_bought_; }
    [[nodiscard]] std::optional<int> purchase_limit() const { return purchase_limit_; }

    // The purchase limit was reached: the run ends after the next super wheelspin.
    void end_after_next_cj() { end_after_cj_ = true; }
    [[nodiscard]] bool ends_after_cj() const { return end_after_cj_.load(); }

    // The race task found its blueprint invalid: the run ends.
    void mark_invalid_blueprint() { invalid_blueprint_ = true; }
    [[nodiscard]] bool invalid_blueprint() const { return invalid_blueprint_.load(); }

  private:
    static std::size_t index(TaskKind task) { return static_cast<std::size_t>(task); }

    std::array<std::atomic<int>, 3> done_{};
    std::array<std::atomic<int>, 3> run_done_{};
    std::atomic<int> global_loop_{0};
    std::atomic<int> total_bought_{0};
    // Set before the worker starts and only read afterwards.
    std::optional<int> purchase_limit_;
    std::atomic<bool> end_after_cj_{false};
    std::atomic<bool> invalid_blueprint_{false};
};

}  // namespace korvane
