#pragma once

// The run's cancellation flag. A run claims it at its start; a stop clears it, and every
// blocking step of the run polls it and returns as soon as it is clear. Thread-safe.

#include <atomic>

namespace korvane {

class CancelToken {
  public:
    CancelToken() = default;
    explicit CancelToken(bool running) : running_(running) {}
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    // True while the run may go on.
    [[nodiscard]] bool running() const { return running_.load(); }
    // Claims the flag for a new run; false when a run already holds it.
    [[nodiscard]] bool try_start() {
        bool expected = false;
        return running_.compare_exchange_strong(expected, true);
    }
    // Sets the flag whether or not it was set (a run driven without the pipeline).
    void start() { running_.store(true); }
    // Clears the flag; true only for the caller that cleared it.
    bool stop() { return running_.exchange(false); }

  private:
    std::atomic<bool> running_{false};
};

}  // namespace korvane
