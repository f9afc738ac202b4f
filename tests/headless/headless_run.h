#pragma once

// One headless run of the bot (KorvaneBot) against the simulated game in virtual time, from
// the race task to the run's end: the harness of the cycle suites, the catalogue suite and
// the cycle and soak benchmarks.

#include <atomic>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "app/korvane_bot.h"
#include "sim/scenario.h"
#include "sim/world.h"

namespace korvane::testing {

struct HeadlessRunParams {
    sim::Scenario scenario;
    // The application folder; empty: a fresh temporary one, removed after the run.
    std::filesystem::path app_dir;
    // Called once the bot has started up, before the controls are set (settings,
    // measurements).
    std::function<void(KorvaneBot&)> before_start;
    // The window's controls before the start.
    std::function<void(ControlValues&)> set_controls;
    // Called once the run's worker has ended, before the bot shuts down.
    std::function<void(KorvaneBot&, sim::World&)> after_end;
    // Called on a thread of its own while the run goes on, until `ended` turns true (a
    // sampler of the process, say).
    std::function<void(sim::World& world, const std::atomic<bool>& ended)> watch;
    // Where the headless window prints; none: kept in memory and returned as `printed`.
    std::ostream* printed_to = nullptr;
};

struct HeadlessRun {
    RunEnding ending{};
    sim::GroundTruth truth;  // the world when the run had ended
    int cars_before = 0;     // copies in the garage before the run
    int total_bought = 0;    // the run's own count
    int global_loop = 0;     // the run's global loop at the end
    // What each task had done in that loop, by the run's own counters.
    int races_counted = 0;
    int buys_counted = 0;
    int cjs_counted = 0;
    bool ends_after_cj = false;    // the purchase limit's flag at the end
    double virtual_seconds = 0.0;  // from the start of the run to its end
    std::string printed;           // everything the headless window printed (see printed_to)
};

[[nodiscard]] HeadlessRun run_headless(const HeadlessRunParams& params);

}  // namespace korvane::testing
