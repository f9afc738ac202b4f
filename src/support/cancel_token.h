#pragma once

// The run's cancellation flag. A run claims it at its start; a stop clears it, and every
// blocking step of the run polls it and returns as soon as it is clear. The run's watchdog
// can also cut short only the step under way (the task fails into its recovery and the run
// goes on), and the steps report counted progress on it. Thread-safe.
//
// A step that must not overlap the stop (sending a key press, logging a line of the run)
// holds the flag while it acts: the stop waits for the holders to finish, and anything that
// asks after the stop is refused. So nothing of the run follows the stop sequence.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace korvane {

class CancelToken {
  public:
    // Keeps the flag set while it lives; false (and holding nothing) when the run had
    // already stopped. Held for one short action, never across a wait, and never nested.
    class Hold {
      public:
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() {
            if (lock_.owns_lock()) {
                t_held = previous_;
            }
        }
        explicit operator bool() const { return lock_.owns_lock(); }

      private:
        friend class CancelToken;
        Hold() = default;
        Hold(const CancelToken& token, std::shared_lock<std::shared_mutex> lock)
            : lock_(std::move(lock)), previous_(std::exchange(t_held, &token)) {}
        std::shared_lock<std::shared_mutex> lock_;
        const CancelToken* previous_ = nullptr;
    };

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
    // Clears the flag; true only for the caller that cleared it. Waits for the current
    // holders; from its return on every hold() is refused.
    bool stop() {
        if (t_held == this) {
            // Stopped from inside the holder's own action (a fake input that stops the run
            // while a press goes out): waiting for itself would never end.
            return running_.exchange(false);
        }
        std::unique_lock<std::shared_mutex> lock(gate_);
        return running_.exchange(false);
    }
    [[nodiscard]] Hold hold() const {
        std::shared_lock<std::shared_mutex> lock(gate_);
        if (!running_.load()) {
            return Hold();
        }
        return Hold(*this, std::move(lock));
    }

    // Cuts the step under way short: running() is false until clear_step_cut().
    void cut_step() { step_cut_.store(true); }
    // Ends a cut; true when the step had been cut.
    bool clear_step_cut() { return step_cut_.exchange(false); }

    // A step reports counted progress (a race, a purchase, a skill cell, the main menu).
    void note_progress() const { progress_.fetch_add(1); }
    [[nodiscard]] std::uint64_t progress() const { return progress_.load(); }

  private:
    // The token whose hold the calling thread has (holds are never nested).
    static inline thread_local const CancelToken* t_held = nullptr;

    std::atomic<bool> running_{false};
    std::atomic<bool> step_cut_{false};
    mutable std::atomic<std::uint64_t> progress_{0};
    mutable std::shared_mutex gate_;
};

}  // namespace korvane
