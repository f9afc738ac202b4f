#pragma once

// Two workers sharing the steps of one score map: the caller's thread and a helper thread that
// lives as long as the team. Each step is cut into chunks that both claim in turn, so that
// a helper the system schedules late (a busy machine) only leaves more chunks to the caller
// instead of holding it up; a step returns once every chunk of it has ended.

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace korvane::engine {

class StepTeam {
  public:
    // One chunk of a step: the items begin .. end - 1, on worker 0 (the caller) or 1.
    using Chunk = std::function<void(int begin, int end, int worker)>;

    StepTeam();
    ~StepTeam();
    StepTeam(const StepTeam&) = delete;
    StepTeam& operator=(const StepTeam&) = delete;

    // Runs `fn` over the items 0 .. items - 1 in chunks of `chunk` items, on both workers.
    // An exception of a chunk is rethrown here once every chunk has ended.
    void run(int items, int chunk, const Chunk& fn);

  private:
    void help();
    // Claims and runs chunks of the current step until none is left.
    void work(int worker);

    std::mutex mutex_;
    std::condition_variable posted_;
    std::condition_variable ended_;
    const Chunk* job_ = nullptr;  // the current step, null between steps
    int items_ = 0;
    int chunk_ = 1;
    std::atomic<int> next_{0};
    unsigned step_ = 0;  // counts the steps posted
    int helping_ = 0;    // the helper is inside the current step
    bool stopping_ = false;
    std::exception_ptr failed_;
    std::thread helper_;  // last: it starts once the members above exist
};

}  // namespace korvane::engine
