// Cost of the simulated game: drawing one frame, grabbing a changed, a driving and an
// unchanged frame the way the bot captures it, and one world step.
//
//   bench_sim_bench [--benchmark_filter=...]
//
// Read the CPU column (process CPU time, OpenCV's worker threads included): the machine is
// shared, so wall time may include waiting for a core.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "recognition/regions.h"
#include "sim/factory_templates.h"
#include "sim/layout.h"
#include "sim/renderer.h"
#include "sim/sim_platform.h"
#include "sim/world.h"
#include "support/clock.h"

namespace {

using namespace korvane;
using namespace korvane::sim;

// A full car-list page (twelve cards with badges and tags) at 1920 x 1080, drawn from its
// state; the sprites are drawn once before timing, as a running game has them cached.
void BM_RenderCarListPage(benchmark::State& state) {
    WorldState s = *showcase_state("newCC.png");
    s.list_cursor = 0;
    if (s.screen != ScreenId::CarList) {
        state.SkipWithError("the newCC.png showcase is not a car list");
        return;
    }
    render_screen(s, layout_screen(s));
    for (auto _ : state) {
        cv::Mat img = render_screen(s, layout_screen(s));
        benchmark::DoNotOptimize(img.data);
    }
}
BENCHMARK(BM_RenderCarListPage)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// The driving screen (the one the race's driving loop grabs over and over), its progress bar
// moving between frames.
void BM_RenderDrivingFrame(benchmark::State& state) {
    WorldState s = base_state(ScreenId::Driving);
    s.drive_time = 1000.0;
    render_screen(s, layout_screen(s));
    for (auto _ : state) {
        s.drive_progress = s.drive_progress >= s.drive_time ? 0.0 : s.drive_progress + 0.3;
        cv::Mat img = render_screen(s, layout_screen(s));
        benchmark::DoNotOptimize(img.data);
    }
}
BENCHMARK(BM_RenderDrivingFrame)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// A screen drawn with its background not kept: the walk goes round more screens than the
// background cache keeps, so every frame draws its background afresh (the cost of a miss).
void BM_RenderScreenUncachedBackground(benchmark::State& state) {
    const RenderCacheStats stats = render_cache_stats();
    const std::size_t picture = std::size_t{kRenderWidth} * kRenderHeight * 3;
    const int walk = static_cast<int>(stats.background_budget / picture) + 1;
    std::vector<WorldState> states;
    for (int i = 0; i < walk; ++i) {
        WorldState s = base_state(ScreenId::PauseMenu);
        s.menu_tab = i;  // backgrounds are kept per tab, so each tab is a background
        states.push_back(s);
    }
    const std::vector<Element> none;
    std::size_t at = 0;
    for (auto _ : state) {
        cv::Mat img = render_screen(states[at], none);
        at = (at + 1) % states.size();
        benchmark::DoNotOptimize(img.data);
    }
    state.counters["drawn"] =
        static_cast<double>(render_cache_stats().backgrounds_drawn - stats.backgrounds_drawn);
}
BENCHMARK(BM_RenderScreenUncachedBackground)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

// A whole-window capture as the bot takes it (Regions::capture_region over the sim
// platform: render, scale to the client size, grab, convert to BGR), the menu tab changing
// before every capture so that each one draws a new picture. Arguments: client width and
// height.
void BM_CaptureChangedFrame(benchmark::State& state) {
    VirtualClock clock;
    Scenario sc;
    sc.client_size = {static_cast<int>(state.range(0)), static_cast<int>(state.range(1))};
    World world(sc, clock);
    SimPlatform sim(world, clock);
    Regions regions(sim.screen);
    regions.update_regions_by_window(0, 0, sc.client_size.width, sc.client_size.height);
    const OptRegion whole = regions.region(RegionName::full);
    world.tap("esc");
    bool forward = true;
    int bad = 0;
    for (auto _ : state) {
        world.tap(forward ? "pagedown" : "pageup");
        forward = !forward;
        CaptureResult c = regions.capture_region(whole);
        bad += c.ok() && c.image.cols == sc.client_size.width ? 0 : 1;
        benchmark::DoNotOptimize(c.image.data);
    }
    if (bad > 0) {
        state.SkipWithError("a capture failed or had the wrong size");
    }
}
BENCHMARK(BM_CaptureChangedFrame)
    ->Args({1920, 1080})
    ->Args({1600, 900})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

// Whole-window captures 0.3 s of virtual time apart, after `prepare` has set the world up;
// `check` says whether the world is still as the case needs it at the end.
void time_whole_window_captures(benchmark::State& state, const std::function<void(World&)>& prepare,
                                const std::function<bool(World&)>& check) {
    VirtualClock clock;
    World world(Scenario{}, clock);
    SimPlatform sim(world, clock);
    Regions regions(sim.screen);
    regions.update_regions_by_window(0, 0, 1920, 1080);
    const OptRegion whole = regions.region(RegionName::full);
    prepare(world);
    (void)regions.capture_region(whole);  // draws the sprites, as a running game has them
    int bad = 0;
    for (auto _ : state) {
        clock.advance(0.3);
        CaptureResult c = regions.capture_region(whole);
        bad += c.ok() ? 0 : 1;
        benchmark::DoNotOptimize(c.image.data);
    }
    if (bad > 0 || !check(world)) {
        state.SkipWithError("a capture failed or the screen changed");
    }
}

// The race's captures while driving: the throttle held, so that every capture shows the
// progress bar moved on.
void BM_CaptureDrivingFrame(benchmark::State& state) {
    time_whole_window_captures(
        state,
        [](World& world) {
            WorldState driving = base_state(ScreenId::Driving);
            driving.drive_time = 1e9;
            world.show_state(driving);
            world.key_down("w");
            world.key_down("up");
        },
        [](World& world) { return world.truth().screen == ScreenId::Driving; });
}
BENCHMARK(BM_CaptureDrivingFrame)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// A menu polled while nothing changes (waiting for a screen): captures of the same picture.
void BM_CaptureUnchangedFrame(benchmark::State& state) {
    time_whole_window_captures(
        state, [](World& world) { world.tap("esc"); }, [](World&) { return true; });
}
BENCHMARK(BM_CaptureUnchangedFrame)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// One world step: a key press (down and up records through the platform, focus and scan
// code checks, the menu changing tab) and the time moving on. No picture is drawn.
void BM_WorldStep(benchmark::State& state) {
    VirtualClock clock;
    World world(Scenario{}, clock);
    SimPlatform sim(world, clock);
    auto record = [](std::uint16_t scan, bool key_up) {
        platform::InputRecord r;
        r.ki.wScan = scan;
        r.ki.dwFlags = key_up ? 0x000B : 0x0009;  // scan code, extended, key up
        return r;
    };
    const std::uint16_t page_down = 0xD1;
    const std::uint16_t page_up = 0xC9;
    world.tap("esc");
    bool forward = true;
    for (auto _ : state) {
        const std::uint16_t scan = forward ? page_down : page_up;
        forward = !forward;
        sim.input.send_input(record(scan, false));
        sim.input.send_input(record(scan, true));
        clock.advance(0.1);
        world.update();
    }
    int tab_changes = 0;
    for (const std::string& e : world.truth().events) {
        tab_changes += e.rfind("tab ", 0) == 0 ? 1 : 0;
    }
    if (tab_changes == 0) {
        state.SkipWithError("the page records did not reach the game's menu");
    }
}
BENCHMARK(BM_WorldStep)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
