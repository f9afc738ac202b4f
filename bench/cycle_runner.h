#pragma once

// One cycle of the three tasks against the simulated game in virtual time, as the cycle
// benchmarks run it: the bot (KorvaneBot, headless) runs the pipeline from the race task with
// one global loop of R races, B purchases and C super wheelspins. The game's garage is the
// simulated game's default one: 14 used copies of the consumable car on the first page of its
// maker, the bought copies after them; the game starts with the skill points the wheelspins
// need beyond what the races earn.

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "app/korvane_bot.h"
#include "flows/flow_cj.h"
#include "headless/headless_run.h"
#include "sim/catalogue.h"

namespace korvane::bench {

struct CycleOptions {
    int races = 99;
    int buys = 30;
    int cjs = 30;
    bool smart_page = false;
    double drive_time = 30.0;
    // The desktop and the game's window on it.
    std::vector<platform::Rect> monitors{{0, 0, 1920, 1080}};
    platform::Point window_position{0, 0};
    platform::Size client_size{1920, 1080};
    // How the game's picture reaches the screen.
    double blur_sigma = 0.0;
    double brightness_gain = 1.0;
    double brightness_offset = 0.0;
    // A running game's frames (no two grabs the same); false: the still pictures.
    bool live_frames = true;
};

struct CycleResult {
    double cpu_seconds = 0.0;  // from the start of the run to its end, every thread
    double virtual_seconds = 0.0;
    int races = 0;
    int bought = 0;
    int walked = 0;  // copies of the consumable car with exactly the path's mastery cells
    std::string ending;
    // Whether the world's ground truth shows the cycle played out as set.
    bool as_set = false;
};

inline double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The peak resident set of this process so far, in MiB.
inline double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

inline CycleResult run_cycle(const CycleOptions& o) {
    sim::Scenario scenario;
    scenario.monitors = o.monitors;
    scenario.window_position = o.window_position;
    scenario.client_size = o.client_size;
    scenario.blur_sigma = o.blur_sigma;
    scenario.brightness_gain = o.brightness_gain;
    scenario.brightness_offset = o.brightness_offset;
    scenario.live_frames = o.live_frames;
    scenario.credits = static_cast<long>(o.buys + 1) * sim::kConsumablePrice;
    scenario.drive_time = o.drive_time;
    // The races earn two points each; the wheelspins need six per car.
    scenario.skill_points = std::max(0, 6 * o.cjs - 2 * o.races);
    CycleResult result;
    double cpu_start = 0.0;
    testing::HeadlessRunParams params;
    params.scenario = scenario;
    params.before_start = [&](KorvaneBot& bot) {
        bot.settings.set_value("smart_page", o.smart_page);
        cpu_start = process_cpu_seconds();
    };
    params.set_controls = [&](ControlValues& v) {
        v.entry_race = std::to_string(o.races);
        v.entry_car = std::to_string(o.buys);
        v.entry_cj = std::to_string(o.cjs);
        v.entry_global_loop = "1";
        v.entry_share = "123456789";
        v.var_smart_page = o.smart_page;
    };
    params.after_end = [&](KorvaneBot&, sim::World&) {
        result.cpu_seconds = process_cpu_seconds() - cpu_start;
    };
    const testing::HeadlessRun run = testing::run_headless(params);
    result.virtual_seconds = run.virtual_seconds;
    const std::uint16_t path = mastery_cells_of_path({"right", "up", "up", "up", "left"});
    for (const auto& car : run.truth.cars) {
        result.walked += car.model == sim::consumable_model() && car.mastery == path;
    }
    result.races = run.truth.races_finished;
    result.bought = run.truth.cars_bought;
    result.ending = run_ending_name(run.ending);
    result.as_set = run.truth.races_finished == o.races && run.truth.cars_bought == o.buys &&
                    result.walked == o.cjs;
    return result;
}

}  // namespace korvane::bench
