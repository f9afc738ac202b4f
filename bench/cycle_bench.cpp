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
//   peak_rss_mib=<m> (the whole process, start-up included)
//
// The cycle itself is bench/cycle_runner.h.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cycle_runner.h"

namespace korvane {
namespace {

bench::CycleOptions parse(int argc, char** argv) {
    bench::CycleOptions o;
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
            int w = 0;
            int h = 0;
            std::sscanf(argv[++i], "%dx%d", &w, &h);
            o.client_size = {w, h};
        } else if (arg == "--drive-time" && has_value) {
            o.drive_time = std::atof(argv[++i]);
        } else if (arg == "--smart-page") {
            o.smart_page = true;
        } else if (arg == "--still-frames") {
            o.live_frames = false;
        } else {
            std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
            std::exit(2);
        }
    }
    return o;
}

int run(const bench::CycleOptions& o) {
    const bench::CycleResult r = bench::run_cycle(o);
    std::printf("cycle_cpu_seconds=%.1f\n", r.cpu_seconds);
    std::printf("cycle_virtual_seconds=%.0f\n", r.virtual_seconds);
    std::printf("races=%d bought=%d walked=%d ending=%s\n", r.races, r.bought, r.walked,
                r.ending.c_str());
    std::printf("peak_rss_mib=%.0f\n", bench::peak_rss_mib());
    if (!r.as_set) {
        std::fprintf(stderr, "the cycle did not play out as set\n");
        return 1;
    }
    return 0;
}

}  // namespace
}  // namespace korvane

int main(int argc, char** argv) {
    return korvane::run(korvane::parse(argc, argv));
}
