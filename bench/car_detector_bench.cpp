// The car detector's inference per frame: one 1920 x 1080 car-list screen of the simulated
// game through the trained model (letterbox, network, decoding and NMS), at `ai_imgsz` 960
// and 640, on one OpenCV thread and on two. Each case runs the network a few times before it
// is timed: the first calls are slow from page faults and the network's own allocations.
//
//   build/release/bin/bench_car_detector_bench --benchmark_repetitions=3
//       --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <opencv2/core.hpp>

#include "detection/yolo_model.h"
#include "sim/car_list_samples.h"
#include "testsupport/source_tree.h"

namespace {

using namespace korvane;

std::shared_ptr<YoloModel> model() {
    static const std::shared_ptr<YoloModel> m = [] {
        ModelLoad load = load_yolo_model_file(testing::source_resources() / "models" /
                                              "fh6_car_select_yolo.onnx");
        if (!load.model) {
            std::fprintf(stderr, "cannot load the model: %s\n", load.error.c_str());
            std::exit(1);
        }
        return load.model;
    }();
    return m;
}

cv::Mat full_hd_screen() {
    // A seed whose screen is 1920 x 1080 (the generator picks the window size).
    for (std::uint64_t seed = 7'000'000;; ++seed) {
        sim::CarListSample s = sim::render_car_list_sample(seed);
        if (s.image.cols == 1920 && s.image.rows == 1080) {
            return s.image;
        }
    }
}

void BM_CarDetectorInference(benchmark::State& state) {
    const int imgsz = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const int before = cv::getNumThreads();
    cv::setNumThreads(threads);
    const cv::Mat screen = full_hd_screen();
    PredictParams params;
    params.imgsz = imgsz;
    auto m = model();
    for (int i = 0; i < 3; ++i) {
        benchmark::DoNotOptimize(m->predict(screen, params));
    }
    std::size_t found = 0;
    for (auto _ : state) {
        auto detections = m->predict(screen, params);
        found = detections.size();
        benchmark::DoNotOptimize(detections);
    }
    state.counters["detections"] = static_cast<double>(found);
    cv::setNumThreads(before);
}
BENCHMARK(BM_CarDetectorInference)
    ->ArgNames({"imgsz", "threads"})
    ->Args({960, 1})
    ->Args({960, 2})
    ->Args({640, 1})
    ->Args({640, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
