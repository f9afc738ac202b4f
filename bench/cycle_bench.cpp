// The CPU time of a whole cycle of the three tasks against the simulated game, in virtual
// time: the bot (KorvaneBot, headless) runs the pipeline from the race task with one global
// loop of R races, B purchases and C super wheelspins, and the process CPU time (every
// thread: the bot's worker, the match engine's workers, the game's rendering) is measured
// from the start of the run to its end.
//
//   bench_cycle_bench [--races R] [--buys B] [--cjs C] [--client WxH] [--drive-time S]
//                     [--smart-page]
//
// Defaults: 99 races of 30 s of throttle, 30 purchases, 30 super wheelspins, a 1920 x 1080
// window, smart paging off; the game starts with the skill points the wheelspins need beyond
// what the races earn. Prints one line per figure on stdout:
//
//   cycle_cpu_seconds=<s>   cycle_virtual_seconds=<s>   races=<n> bought=<n> walked=<n>
//
// The game's garage is the simulated game's default one: 14 used copies of the consumable car
// on the first page of its maker, the bought copies after them.

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "app/headless_ui.h"
#include "app/korvane_bot.h"
#include "flows/flow_cj.h"
#include "sim/catalogue.h"
#include "sim/sim_platform.h"
#include "sim/world.h"
#include "support/clock.h"
#include "testsupport/source_tree.h"
#include "testsupport/temp_dir.h"

namespace korvane {
namespace {

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Options {
    int races = 99;
    int buys = 30;
    int cjs = 30;
    int width = 1920;
    int height = 1080;
    bool smart_page = false;
    double drive_time = 30.0;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--races" && has_value) {
            o.races = std::atoi(argv[++i]);
        } else if (arg == "--buys" && has_value) {
            o.buys = std::atoi(argv[++i]);
        } else if (arg == "--cjs" && has_value) {
            o.cjs = std::atoi(argv[++i]);
        } else if (arg == "--client" && has_value) {
            std::sscanf(argv[++i], "%dx%d", &o.width, &o.height);
        } else if (arg == "--drive-time" && has_value) {
            o.drive_time = std::atof(argv[++i]);
        } else if (arg == "--smart-page") {
            o.smart_page = true;
        } else {
            std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
            std::exit(2);
        }
    }
    return o;
}

int run(const Options& o) {
    testing::TempDir app_dir;
    VirtualClock clock;
    sim::Scenario scenario;
    scenario.client_size = {o.width, o.height};
    scenario.credits = static_cast<long>(o.buys + 1) * sim::kConsumablePrice;
    scenario.drive_time = o.drive_time;
    // The races earn two points each; the wheelspins need six per car.
    scenario.skill_points = std::max(0, 6 * o.cjs - 2 * o.races);
    sim::World world(scenario, clock);
    sim::SimPlatform sim_platform(world, clock);
    platform::Platform bundle = sim_platform.bundle();
    std::ostringstream out;
    std::ostringstream console;
    HeadlessUi ui(clock, out, false);
    ui.start();
    int status = 0;
    {
        KorvaneBot bot(bundle, ui, app_dir / "app", testing::source_resources(), console);
        bot.wait_background_init();
        bot.settings.set_value("smart_page", o.smart_page);
        bot.controls.update([&](ControlValues& v) {
            v.entry_race = std::to_string(o.races);
            v.entry_car = std::to_string(o.buys);
            v.entry_cj = std::to_string(o.cjs);
            v.entry_global_loop = "1";
            v.entry_share = "123456789";
            v.var_smart_page = o.smart_page;
        });
        const double cpu_start = cpu_seconds();
        const double virtual_start = clock.now();
        ui.call_and_wait([&] { bot.start_pipeline("race"); });
        bot.run.join_worker();
        const double cpu = cpu_seconds() - cpu_start;
        const sim::GroundTruth truth = world.truth();
        const std::uint16_t path = mastery_cells_of_path({"right", "up", "up", "up", "left"});
        int walked = 0;
        for (const auto& car : truth.cars) {
            walked += car.model == sim::consumable_model() && car.mastery == path;
        }
        std::printf("cycle_cpu_seconds=%.1f\n", cpu);
        std::printf("cycle_virtual_seconds=%.0f\n", clock.now() - virtual_start);
        std::printf("races=%d bought=%d walked=%d ending=%s\n", truth.races_finished,
                    truth.cars_bought, walked, run_ending_name(bot.run.last_run_ending()));
        if (truth.races_finished != o.races || truth.cars_bought != o.buys || walked != o.cjs) {
            std::fprintf(stderr, "the cycle did not play out as set\n");
            status = 1;
        }
        bot.shutdown();
    }
    ui.quit();
    return status;
}

}  // namespace
}  // namespace korvane

int main(int argc, char** argv) {
    return korvane::run(korvane::parse(argc, argv));
}
