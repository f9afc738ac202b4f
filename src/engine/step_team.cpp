/*
 * Splits a range of items between the calling thread, worker 0, and one helper thread, worker 1,
 * that lives as long as the object. run() publishes the job under the mutex, both threads take
 * chunks from next_ until it passes items_, and run() returns once the helper has let go.
 */
#include "engine/detail/step_team.h"

#include <algorithm>
#include <utility>

namespace korvane::engine {

StepTeam::StepTeam() : helper_([this] { help(); }) {}

StepTeam::~StepTeam() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    posted_.notify_all();
    helper_.join();
}

void StepTeam::run(int items, int chunk, const Chunk& fn) {
    if (items <= 0) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        job_ = &fn;
        items_ = items;
        chunk_ = std::max(1, chunk);
        next_.store(0);
        ++step_;
    }
    posted_.notify_one();
    work(0);
    std::exception_ptr failed;
    {
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [&] { return helping_ == 0; });
        job_ = nullptr;
        failed = std::exchange(failed_, nullptr);
    }
    if (failed) {
        std::rethrow_exception(failed);
    }
}

void StepTeam::help() {
    unsigned seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        // If the helper wakes after run() has cleared job_, it sleeps on; seen keeps it from
        // joining one step twice.
        posted_.wait(lock, [&] { return stopping_ || (job_ != nullptr && step_ != seen); });
        if (stopping_) {
            return;
        }
        seen = step_;
        ++helping_;
        lock.unlock();
        work(1);
        lock.lock();
        if (--helping_ == 0) {
            ended_.notify_all();
        }
    }
}

void StepTeam::work(int worker) {
    for (;;) {
        const int begin = next_.fetch_add(chunk_);
        if (begin >= items_) {
            return;
        }
        // An exception ends only its own chunk; the others still run, and run() rethrows the first
        // one stored.
        try {
            (*job_)(begin, std::min(items_, begin + chunk_), worker);
        } catch (...) {
            std::lock_guard lock(mutex_);
            if (!failed_) {
                failed_ = std::current_exception();
            }
        }
    }
}

}  // namespace korvane::engine
