#pragma once

// One headless run of the pipeline against the simulated game in virtual time, from the race
// task to the run's end, with the controls a case sets: what the cycle suites assert on.

#include <functional>
#include <sstream>
#include <string>

#include "app/headless_ui.h"
#include "app/korvane_bot.h"
#include "sim/sim_platform.h"
#include "sim/world.h"
#include "support/clock.h"
#include "testsupport/source_tree.h"
#include "testsupport/temp_dir.h"

namespace korvane::testing {

struct HeadlessCycle {
    RunEnding ending{};
    sim::GroundTruth truth;      // the world when the run had ended
    int cars_before = 0;         // copies in the garage before the run
    int total_bought = 0;        // the run's own count
    bool ends_after_cj = false;  // the purchase limit's flag at the end
    std::string printed;         // everything the headless window printed
};

inline HeadlessCycle run_headless_cycle(const sim::Scenario& scenario,
                                        const std::function<void(ControlValues&)>& set_controls) {
    HeadlessCycle result;
    TempDir app_dir;
    VirtualClock clock;
    sim::World world(scenario, clock);
    sim::SimPlatform sim_platform(world, clock);
    platform::Platform bundle = sim_platform.bundle();
    std::ostringstream out;
    std::ostringstream console;
    HeadlessUi ui(clock, out, false);
    ui.start();
    result.cars_before = static_cast<int>(world.truth().cars.size());
    {
        KorvaneBot bot(bundle, ui, app_dir / "app", source_resources(), console);
        bot.wait_background_init();
        bot.controls.update(set_controls);
        ui.call_and_wait([&] { bot.start_pipeline("race"); });
        bot.run.join_worker();

        result.truth = world.truth();
        result.ending = bot.run.last_run_ending();
        result.total_bought = bot.run.counters.total_bought();
        result.ends_after_cj = bot.run.counters.ends_after_cj();
        ui.call_and_wait([&] { result.printed = out.str(); });
        bot.shutdown();
    }
    ui.quit();
    return result;
}

}  // namespace korvane::testing
