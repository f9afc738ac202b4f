// The GDI grab of a 1920 x 1080 rectangle (the game's picture), one grab per iteration,
// repeated 100 times after a warm-up; the median is the figure to read. The second case
// changes the size on every grab, so the DIB section is made anew each time: the gap between
// the two is what reusing the canvas saves.

#include <benchmark/benchmark.h>

#include "platform/win32/win32_screen.h"

namespace {

using korvane::platform::Rect;
using korvane::platform::win32::Win32Screen;

constexpr int kWarmUpGrabs = 10;

void BM_Capture1920x1080(benchmark::State& state) {
    static Win32Screen screen;
    const Rect rect{0, 0, 1920, 1080};
    for (int i = 0; i < kWarmUpGrabs; ++i) {
        benchmark::DoNotOptimize(screen.grab_virtual(rect));
    }
    for (auto _ : state) {
        auto image = screen.grab_virtual(rect);
        if (!image) {
            state.SkipWithError("the grab failed");
            break;
        }
        benchmark::DoNotOptimize(image->data.data());
    }
    state.counters["dib_sections"] = screen.dib_allocations();
}
BENCHMARK(BM_Capture1920x1080)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(100)
    ->ReportAggregatesOnly(true);

void BM_Capture1920x1080NewCanvasEachGrab(benchmark::State& state) {
    static Win32Screen screen;
    int width = 1920;
    for (int i = 0; i < kWarmUpGrabs; ++i) {
        benchmark::DoNotOptimize(screen.grab_virtual(Rect{0, 0, width, 1080}));
        width = width == 1920 ? 1919 : 1920;
    }
    for (auto _ : state) {
        auto image = screen.grab_virtual(Rect{0, 0, width, 1080});
        width = width == 1920 ? 1919 : 1920;
        if (!image) {
            state.SkipWithError("the grab failed");
            break;
        }
        benchmark::DoNotOptimize(image->data.data());
    }
    state.counters["dib_sections"] = screen.dib_allocations();
}
BENCHMARK(BM_Capture1920x1080NewCanvasEachGrab)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(100)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
