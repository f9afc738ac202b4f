/*
 * Puts threads to sleep for real, or only adds the requested seconds to a stored time. The
 * simulated clock guards its time and its sum of sleeps with one mutex, and the wrapper calls back
 * after its base has slept.
 */
#include "support/clock.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace korvane {

double RealClock::now() const {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void RealClock::sleep(double seconds) {
    // Negated so that NaN returns here as well; `seconds <= 0.0` would let it through.
    if (!(seconds > 0.0)) {
        return;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void WatchedClock::sleep(double seconds) {
    // The base sleep has returned, and dropped any lock of its own, before the watcher runs.
    base_.sleep(seconds);
    if (watcher_) {
        watcher_();
    }
}

VirtualClock::VirtualClock(double start) : now_(start) {}

double VirtualClock::now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
}

void VirtualClock::sleep(double seconds) {
    if (!(seconds > 0.0)) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += seconds;
    slept_total_ += seconds;
}

void VirtualClock::advance(double seconds) {
    if (!(seconds > 0.0)) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += seconds;
}

void VirtualClock::set(double epoch_seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ = std::max(now_, epoch_seconds);
}

double VirtualClock::slept_total() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slept_total_;
}

}  // namespace korvane
