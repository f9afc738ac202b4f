// Cost of the simulated game: drawing one frame and one world step.

#include <benchmark/benchmark.h>

#include "sim/factory_templates.h"
#include "sim/layout.h"
#include "sim/renderer.h"
#include "sim/sim_platform.h"
#include "sim/world.h"
#include "support/clock.h"

namespace {

using namespace korvane;
using namespace korvane::sim;

// A full car-list page (twelve cards with badges and tags), drawn from its state.
void BM_RenderCarListPage(benchmark::State& state) {
    WorldState s = *showcase_state("newCC.png");
    s.list_cursor = 0;
    render_screen(s, layout_screen(s));  // sprites drawn once
    for (auto _ : state) {
        cv::Mat img = render_screen(s, layout_screen(s));
        benchmark::DoNotOptimize(img.data);
    }
}
BENCHMARK(BM_RenderCarListPage)->Unit(benchmark::kMillisecond);

// A frame as the bot grabs it from a 1600 x 900 window, the menu tab changing before every
// grab so that each one draws, scales and converts a new picture.
void BM_GrabChangingFrame(benchmark::State& state) {
    VirtualClock clock;
    Scenario sc;
    sc.client_size = {1600, 900};
    World world(sc, clock);
    SimPlatform sim(world, clock);
    world.tap("esc");
    bool forward = true;
    for (auto _ : state) {
        world.tap(forward ? "pagedown" : "pageup");
        forward = !forward;
        auto img = sim.screen.grab_virtual(platform::Rect{0, 0, 1600, 900});
        benchmark::DoNotOptimize(img);
    }
}
BENCHMARK(BM_GrabChangingFrame)->Unit(benchmark::kMillisecond);

// One world step: a key record through the platform and the time moving on.
void BM_WorldStep(benchmark::State& state) {
    VirtualClock clock;
    World world(Scenario{}, clock);
    SimPlatform sim(world, clock);
    platform::InputRecord down;
    down.ki.wScan = 0xD1;
    down.ki.dwFlags = 0x0009;
    platform::InputRecord up = down;
    up.ki.dwFlags = 0x000B;
    world.tap("esc");
    for (auto _ : state) {
        sim.input.send_input(down);
        sim.input.send_input(up);
        clock.advance(0.1);
        world.update();
    }
}
BENCHMARK(BM_WorldStep)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
