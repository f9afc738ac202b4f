/*
 * Runs the bot against a simulated game world on a virtual clock, from the start of the race task
 * until its worker ends, then copies the figures out while the bot still exists. The caller's
 * hooks come in a set order: before_start, set_controls, watch alongside the run, after_end. The
 * clock, world and window are declared outside the bot's block, so they outlive the bot that uses
 * them.
 */
#include "headless/headless_run.h"

#include <optional>
#include <sstream>
#include <thread>

#include "app/headless_ui.h"
#include "sim/sim_platform.h"
#include "support/clock.h"
#include "testsupport/source_tree.h"
#include "testsupport/temp_dir.h"

namespace korvane::testing {

HeadlessRun run_headless(const HeadlessRunParams& params) {
    HeadlessRun result;
    // Declared ahead of everything that may use the folder, so it is destroyed last.
    std::optional<TempDir> temp;
    std::filesystem::path app_dir = params.app_dir;
    if (app_dir.empty()) {
        temp.emplace();
        app_dir = *temp / "app";
    }
    VirtualClock clock;
    sim::World world(params.scenario, clock);
    sim::SimPlatform sim_platform(world, clock);
    platform::Platform bundle = sim_platform.bundle();
    std::ostringstream kept;
    std::ostringstream console;
    HeadlessUi ui(clock, params.printed_to ? *params.printed_to : kept, false);
    ui.start();
    result.cars_before = static_cast<int>(world.truth().cars.size());
    {
        KorvaneBot bot(bundle, ui, app_dir, source_resources(), console);
        bot.wait_background_init();
        if (params.before_start) {
            params.before_start(bot);
        }
        if (params.set_controls) {
            bot.controls.update(params.set_controls);
        }
        // The watcher thread holds references to this flag and to the world. It is told to stop
        // and joined before after_end and the truth copy, so neither overlaps with it.
        std::atomic<bool> ended{false};
        std::thread watcher;
        if (params.watch) {
            watcher = std::thread([&] { params.watch(world, ended); });
        }
        const double virtual_start = clock.now();
        ui.call_and_wait([&] { bot.start_pipeline("race"); });
        bot.run.join_worker();
        result.virtual_seconds = clock.now() - virtual_start;
        ended.store(true);
        if (watcher.joinable()) {
            watcher.join();
        }
        if (params.after_end) {
            params.after_end(bot, world);
        }
        result.truth = world.truth();
        result.ending = bot.run.last_run_ending();
        result.total_bought = bot.run.counters.total_bought();
        result.global_loop = bot.run.counters.global_loop();
        result.races_counted = bot.run.counters.done(TaskKind::race);
        result.buys_counted = bot.run.counters.done(TaskKind::buy);
        result.cjs_counted = bot.run.counters.done(TaskKind::cj);
        result.ends_after_cj = bot.run.counters.ends_after_cj();
        if (!params.printed_to) {
            // Read through the window that writes to it; with a caller's stream, `printed` stays
            // empty.
            ui.call_and_wait([&] { result.printed = kept.str(); });
        }
        bot.shutdown();
    }
    ui.quit();
    return result;
}

}  // namespace korvane::testing
