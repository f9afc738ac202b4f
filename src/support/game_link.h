#pragma once

// Whether the game window a run works on is still there. The game lookup arms it with a
// probe of the window it found; every frame grab asks it first. The first probe that finds
// the window gone marks the link lost and runs the loss handler once (it releases every
// key): from then on input is held back and every wait ends at once, so the run's task fails
// straight into its recovery instead of driving into whatever window now has the focus.
// The next successful lookup arms it again. Thread-safe.

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>

namespace korvane {

class GameLink {
  public:
    // True while the window the probe looks at is there.
    using Probe = std::function<bool()>;

    // Called once per loss, on the thread whose grab found it.
    void set_on_lost(std::function<void()> on_lost) {
        std::lock_guard<std::mutex> lock(mutex_);
        on_lost_ = std::move(on_lost);
    }

    // Watches a freshly found window; the link is no longer lost.
    void arm(Probe probe) {
        std::lock_guard<std::mutex> lock(mutex_);
        probe_ = std::move(probe);
        lost_.store(false);
    }
    // Stops watching (a lookup is under way); the link is no longer lost.
    void disarm() {
        std::lock_guard<std::mutex> lock(mutex_);
        probe_ = nullptr;
        lost_.store(false);
    }

    // Probes the window when armed. False when the link is (now) lost.
    [[nodiscard]] bool check() {
        std::function<void()> handler;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (lost_.load()) {
                return false;
            }
            if (!probe_ || probe_()) {
                return true;
            }
            lost_.store(true);
            handler = on_lost_;
        }
        if (handler) {
            handler();
        }
        return false;
    }

    [[nodiscard]] bool lost() const { return lost_.load(); }

  private:
    std::mutex mutex_;  // guards probe_ and on_lost_
    Probe probe_;
    std::function<void()> on_lost_;
    std::atomic<bool> lost_{false};
};

}  // namespace korvane
