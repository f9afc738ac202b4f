// Recognition costs: gray misses over the fast and the full ladder, the calibration anchors,
// colour and alpha-masked searches, capture with gray conversion, and the template file
// cache. Misses are the expensive case: a hit stops at its first scale.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <opencv2/imgproc.hpp>

#include "diagnostics/debug_image.h"
#include "diagnostics/trace.h"
#include "platform/recording/recording_platform.h"
#include "recognition/calibration.h"
#include "recognition/image_matcher.h"
#include "recognition/regions.h"
#include "recognition/template_store.h"
#include "settings/app_resources.h"
#include "support/clock.h"
#include "support/log_sink.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Both arguments are dropped unread, so no console or file output from the matcher falls inside a
// timed loop.
class QuietLog : public LogSink {
  public:
    void log(std::string_view, std::string_view) override {}
};

// The seed alone decides the pixels, so the same arguments give the same image on every run. The
// upper bound of fill is exclusive: 256 lets every byte value from 0 to 255 occur.
cv::Mat noise(int w, int h, int seed, int channels = 3) {
    cv::Mat m(h, w, CV_8UC(channels));
    cv::RNG rng(static_cast<std::uint64_t>(seed));
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

// A UI-like desktop: flat panels with some text-like noise strips.
cv::Mat ui_frame(int w, int h) {
    cv::Mat m(h, w, CV_8UC3, cv::Scalar(40, 40, 40));
    cv::RNG rng(7);
    for (int i = 0; i < 40; ++i) {
        // The margins keep each panel inside the frame: at w = 1920, x is at most 1619 and the
        // width at most 299, so a panel ends by 1918. The frame must be wider than 300 and taller
        // than 80 pixels for these ranges to hold.
        const int x = rng.uniform(0, w - 300), y = rng.uniform(0, h - 80);
        cv::rectangle(m, cv::Rect(x, y, rng.uniform(60, 300), rng.uniform(20, 80)),
                      cv::Scalar(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255)),
                      cv::FILLED);
    }
    // Seed 8 is used by none of the templates, so the strip is not a copy of one of them.
    cv::Mat strip = noise(w, 20, 8);
    strip.copyTo(m(cv::Rect(0, h / 2, w, 20)));
    return m;
}

// Serves a fixed BGR frame as the desktop.
class FrameScreen : public platform::Screen {
  public:
    explicit FrameScreen(cv::Mat frame) : frame_(std::move(frame)) {}
    std::optional<platform::ImageBuffer> grab_virtual(
        const std::optional<platform::Rect>& rect) override {
        // Without a rectangle the whole frame is served. A given one is not clipped: if it reaches
        // outside the frame, taking the sub-matrix below throws.
        const platform::Rect r = rect.value_or(platform::Rect{0, 0, frame_.cols, frame_.rows});
        platform::ImageBuffer out;
        out.width = r.width;
        out.height = r.height;
        out.order = platform::PixelOrder::RGB;
        out.stride = r.width * 3;
        out.data.resize(static_cast<std::size_t>(out.stride) * r.height);
        // dst is only a header over out.data. Its size and type already match what cvtColor
        // produces, so the conversion writes straight into the returned buffer instead of
        // allocating another.
        cv::Mat dst(r.height, r.width, CV_8UC3, out.data.data(), out.stride);
        cv::cvtColor(frame_(cv::Rect(r.x, r.y, r.width, r.height)), dst, cv::COLOR_BGR2RGB);
        return out;
    }
    platform::ImageBuffer grab_primary(const std::optional<platform::Rect>& rect) override {
        // grab_virtual above either returns a filled buffer or throws, so the optional is never
        // empty here.
        return *grab_virtual(rect);
    }
    platform::Size primary_size() override { return {frame_.cols, frame_.rows}; }

  private:
    cv::Mat frame_;
};

// Members are built in declaration order and hold on to earlier ones, so a member must stay below
// everything it is constructed from. The constructor body then writes the template files that the
// benchmarks name.
struct Stack {
    // The process id keeps two runs at the same time from sharing, and deleting, each other's
    // folder.
    fs::path root =
        fs::temp_directory_path() / ("korvane-recog-bench-" + std::to_string(::getpid()));
    fs::path images = root / "app" / "images" / "1080p";
    RealClock clock;
    QuietLog log;
    NullTrace trace;
    CancelToken running{true};
    FrameScreen screen{ui_frame(1920, 1080)};
    Regions regions{screen};
    AppResources resources{root / "app", root / "internal"};
    Calibration* cal = nullptr;
    // The template store needs scales from the calibration, which itself is constructed with the
    // store. The lambda breaks that cycle by reading cal only when called; cal is null until the
    // constructor body runs, so the scales must not be asked for before then.
    TemplateStore templates{resources, log, [this] { return cal->get_scales_to_try(false); }};
    NullCalibrationView view;
    Calibration calibration{regions, templates, clock, log, view};
    Matcher matcher{regions, templates, calibration, clock, log, trace, running};

    Stack() {
        cal = &calibration;
        fs::create_directories(images);
        regions.init_regions();
        put("t64x64.png", noise(64, 64, 1));
        put("t200x60.png", noise(200, 60, 2));
        put("t400x120.png", noise(400, 120, 3));
        int seed = 10;
        for (const char* anchor : kCalibrationAnchors) {
            // Each anchor gets its own seed and width. The height is 40 plus five times seed
            // modulo 7: seed 10 gives 130 x 55, seed 11 gives 131 x 60.
            put(anchor, noise(120 + seed, 40 + seed % 7 * 5, seed));
            ++seed;
        }
        cv::Mat alpha = noise(64, 64, 4, 4);
        std::vector<cv::Mat> planes;
        cv::split(alpha, planes);
        // The random alpha is replaced by an opaque disc of radius 28 on a transparent ground,
        // leaving the noise in the colour planes only.
        planes[3] = cv::Mat(64, 64, CV_8UC1, cv::Scalar(0));
        cv::circle(planes[3], {32, 32}, 28, cv::Scalar(255), cv::FILLED);
        cv::merge(planes, alpha);
        put("alpha64.png", alpha);
    }
    ~Stack() {
        // With an error code remove_all reports failure instead of throwing, which in a destructor
        // would end the program.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void put(const std::string& name, const cv::Mat& m) {
        if (!write_debug_image(images / name, m)) {
            std::fprintf(stderr, "cannot write %s\n", name.c_str());
        }
    }
};

// Built on the first call and shared by the benchmarks that use it. They call it before their
// loops, so the set-up is not timed; the folder is removed at program exit.
Stack& stack() {
    static Stack s;
    return s;
}

const char* kTemplates[] = {"t64x64.png", "t200x60.png", "t400x120.png"};

// Args: region (0 "全界面", 1 "左下"), template index, fast mode.
void BM_GrayMiss(benchmark::State& state) {
    Stack& s = stack();
    const OptRegion region =
        s.regions.region(state.range(0) == 0 ? RegionName::full : RegionName::bottom_left);
    const std::string name = kTemplates[state.range(1)];
    const bool fast = state.range(2) != 0;
    for (auto _ : state) {
        // The templates are noise that the frame does not contain, so with a threshold of 0.99 the
        // search is meant to miss and go through its whole ladder.
        benchmark::DoNotOptimize(
            s.matcher.find_image_gray(name, region, {.threshold = 0.99, .fast_mode = fast}));
    }
    state.SetLabel(std::string(state.range(0) == 0 ? "全界面 " : "左下 ") + name +
                   (fast ? " fast" : " full"));
}
BENCHMARK(BM_GrayMiss)
    ->ArgsProduct({{0, 1}, {0, 1, 2}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

void BM_AnyGrayAnchors(benchmark::State& state) {
    Stack& s = stack();
    std::vector<std::string> names(std::begin(kCalibrationAnchors), std::end(kCalibrationAnchors));
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.matcher.find_any_image_gray(
            names, std::nullopt, {.threshold = 0.99, .fast_mode = true}));
    }
}
BENCHMARK(BM_AnyGrayAnchors)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ColourMiss(benchmark::State& state) {
    Stack& s = stack();
    // Captured once before the loop, so the timing covers the search without the grab.
    const cv::Mat capture = s.regions.capture_region().image;
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.matcher.find_image_in_screen(
            capture, "t200x60.png", std::nullopt, {.threshold = 0.99, .fast_mode = true}));
    }
}
BENCHMARK(BM_ColourMiss)->Unit(benchmark::kMillisecond)->Iterations(2);

// Masked matching has no fast path in OpenCV: a 480 x 270 region keeps it measurable.
void BM_AlphaMiss(benchmark::State& state) {
    Stack& s = stack();
    // A sixteenth of the frame's pixels. Its top 20 rows lie on the noise strip, which starts at
    // row 540.
    const Region region{0, 540, 480, 270};
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.matcher.find_image_transparent(
            "alpha64.png", region, {.threshold = 0.99, .fast_mode = true}));
    }
}
BENCHMARK(BM_AlphaMiss)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CaptureAndGray(benchmark::State& state) {
    platform::recording::RecordingScreen screen;
    Regions regions(screen);
    regions.init_regions();
    const OptRegion full = regions.region(RegionName::full);
    for (auto _ : state) {
        // Emptied on every pass so that recorded grabs do not pile up over the iterations.
        screen.grabs.clear();
        CaptureResult c = regions.capture_region(full);
        benchmark::DoNotOptimize(to_gray_image(c.image));
    }
}
BENCHMARK(BM_CaptureAndGray)->Unit(benchmark::kMillisecond);

// Unlike the case above, the grab here also pays for FrameScreen's copy and BGR to RGB conversion
// of a full 1920 x 1080 frame.
void BM_CaptureAndGrayFrame(benchmark::State& state) {
    Stack& s = stack();
    for (auto _ : state) {
        CaptureResult c = s.regions.capture_region(std::nullopt);
        benchmark::DoNotOptimize(to_gray_image(c.image));
    }
}
BENCHMARK(BM_CaptureAndGrayFrame)->Unit(benchmark::kMillisecond);

// A set of 40 images of UI-element sizes over the full ladder.
struct CacheSet {
    Stack& s = stack();
    CacheSet() {
        // Static because each cache benchmark makes its own CacheSet, while the files stay in the
        // shared stack's folder and need writing only once.
        static bool made = false;
        if (!made) {
            for (int i = 0; i < 40; ++i) {
                // Sizes run within 60-359 by 30-119; i = 10 gives 130 x 70. Seeds from 100 on give
                // each image its own noise.
                s.put("set_" + std::to_string(i) + ".png",
                      noise(60 + (i * 37) % 300, 30 + (i * 13) % 90, 100 + i));
            }
            made = true;
        }
    }
};

void BM_BuildTemplateCache(benchmark::State& state) {
    CacheSet set;
    for (auto _ : state) {
        benchmark::DoNotOptimize(set.s.templates.build_template_file_cache());
    }
    // Read after the loop, since the file has to have been built first.
    state.counters["bytes"] =
        static_cast<double>(fs::file_size(set.s.resources.template_cache_file()));
}
BENCHMARK(BM_BuildTemplateCache)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_LoadTemplateCache(benchmark::State& state) {
    CacheSet set;
    // Builds the file untimed, so this case also works when a filter leaves out the build
    // benchmark.
    set.s.templates.build_template_file_cache();
    for (auto _ : state) {
        benchmark::DoNotOptimize(set.s.templates.load_template_file_cache());
    }
}
BENCHMARK(BM_LoadTemplateCache)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace korvane

BENCHMARK_MAIN();
