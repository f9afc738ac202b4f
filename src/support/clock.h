#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace korvane {

// The one source of time and the one way to wait. Nothing else in Korvane reads the
// system clock or sleeps, so the whole bot can run in virtual time.
class Clock {
  public:
    virtual ~Clock() = default;
    // Seconds since the Unix epoch.
    virtual double now() const = 0;
    // Blocks the calling thread for `seconds` (nothing happens for 0 or less).
    virtual void sleep(double seconds) = 0;
};

class RealClock final : public Clock {
  public:
    double now() const override;
    void sleep(double seconds) override;
};

// Virtual time: a sleep returns at once and moves time forward by its length. A single
// worker therefore sees every wait take exactly as long as asked, and a long run takes only
// CPU time. Thread-safe; several sleeping threads each move time forward.
class VirtualClock final : public Clock {
  public:
    // 2026-01-01 00:00:00 UTC by default, a plausible "now" for anything that prints dates.
    explicit VirtualClock(double start = 1767225600.0);
    double now() const override;
    void sleep(double seconds) override;
    // Moves time forward by `seconds` (tests).
    void advance(double seconds);
    // Sets the time; never moves it backwards.
    void set(double epoch_seconds);
    // Total seconds all threads have asked to sleep (tests use it to check waits).
    double slept_total() const;

  private:
    mutable std::mutex mutex_;
    double now_;
    double slept_total_ = 0.0;
};

// A clock that tells a watcher after every sleep that ends: the run's watchdog and its
// schedule look at the time there, so they see virtual time move exactly as the run does.
class WatchedClock final : public Clock {
  public:
    explicit WatchedClock(Clock& base) : base_(base) {}
    // Set once, before any thread sleeps on this clock.
    void set_watcher(std::function<void()> watcher) { watcher_ = std::move(watcher); }
    double now() const override { return base_.now(); }
    void sleep(double seconds) override;

  private:
    Clock& base_;
    std::function<void()> watcher_;
};

}  // namespace korvane
