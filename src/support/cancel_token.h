#pragma once

// The run's cancellation flag. A run claims it at its start; a stop clears it, and every
// blocking step of the run polls it and returns as soon as it is clear. The run's watchdog
// can also cut short only the step under way (the task fails into its recovery and the run
// goes on), and the steps report counted progress on it. Thread-safe.

#include <atomic>
#include <cstdint>

namespace korvane {

class CancelToken {
  public:
    CancelToken() = default;
    explicit CancelToken(bool running) : running_(running) {}
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    // True while the run, and the step under way, may go on.
    [[nodiscard]] bool running() const { return running_.load() && !step_cut_.load(); }
    // True while the run holds the flag, whether or not its step is being cut short.
    [[nodiscard]] bool claimed() const { return running_.load(); }
    // Claims the flag for a new run; false when a run already holds it.
    [[nodiscard]] bool try_start() {
        bool expected = false;
        if (!running_.compare_exchange_strong(expected, true)) {
            return false;
        }
        step_cut_.store(false);
        return true;
    }
    // Sets the flag whether or not it was set (a run driven without the pipeline).
    void start() {
        step_cut_.store(false);
        running_.store(true);
    }
    // Clears the flag; true only for the caller that cleared it.
    bool stop() { return running_.exchange(false); }

    // Cuts the step under way short: running() is false until clear_step_cut().
    void cut_step() { step_cut_.store(true); }
    // Ends a cut; true when the step had been cut.
    bool clear_step_cut() { return step_cut_.exchange(false); }

    // A step reports counted progress (a race, a purchase, a skill cell, the main menu).
    void note_progress() const { progress_.fetch_add(1); }
    [[nodiscard]] std::uint64_t progress() const { return progress_.load(); }

  private:
    std::atomic<bool> running_{false};
    std::atomic<bool> step_cut_{false};
    mutable std::atomic<std::uint64_t> progress_{0};
};

}  // namespace korvane
