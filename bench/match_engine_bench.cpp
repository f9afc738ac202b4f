// The match engine against the reference path (cv::matchTemplate) on 1080p synthetic screens:
// gray, colour and alpha-masked fast-ladder misses, and a hit at the first scale.
//
// Run without arguments it measures every case in alternating rounds (reference, engine,
// reference, ...) and prints two lines per case, on the case's screen and on live frames (the
// screen with fresh noise, 0-3 on every byte, for every round, as a running game changes
// every pixel of every frame):
//   case=<name> reference_ms=<m> engine_ms=<m> ratio=<r>
//   case=<name>_live reference_ms=<m> engine_ms=<m> ratio=<r>
// with the medians of the rounds and the median of the per-round ratios (--rounds=N, N >= 5;
// --case=<name> for one case and its twin). Times are the process's CPU time (every thread:
// the engine's two workers add up), since the machine is shared; --time=wall for wall time.
// The spread of each case's rounds goes to stderr. With --benchmark_*
// arguments it runs the same searches as Google Benchmark cases instead, and the floor of a
// hit's search: floor_forward_transform_1080p and floor_correlation_1080p, one thread.
// --case takes a comma-separated list (run in that order); --verbose prints every round to
// stderr; --allocator=warm|cold below. The engine's searches ask for the decision only, as the
// bot's matcher does when no diagnostic trace records (a miss is then proved from bounds over
// blocks of windows); --misses=best makes them compute every score map as the reference does.
//
// Conditions, the same for every case whatever ran before it:
// - The allocator's thresholds are fixed at start (glibc). glibc otherwise raises them as
//   large blocks are freed, so a 1080p gray cv::matchTemplate mapped and faulted in its
//   buffers afresh on every call when run alone (about two thirds of its time) but reused its
//   memory once an earlier case's masked searches had raised the thresholds: the same search
//   measured 2-3x faster in the full run than alone.
//   --allocator=warm (the default): blocks up to 32 MiB come from the heap and the heap is
//   never trimmed, so the reference reuses its memory from call to call, as the engine's
//   buffer pool does for the engine; the ratios are those of the computations.
//   --allocator=cold: every block from 128 KiB on is mapped afresh and unmapped when freed, as
//   a fresh process's calls get it here (and as a large block of the Windows heap is).
// - OpenCV keeps its default thread count (printed to stderr), the one a plain caller gets;
//   the engine runs on the case's workers.

#include <benchmark/benchmark.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__unix__)
#include <sys/resource.h>
#endif

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/fft2d.h"
#include "engine/match_engine.h"
#include "support/clock.h"

namespace korvane {
namespace {

// The fast ladder of a 1920-pixel-wide frame with no calibration.
const std::vector<double> kFastLadder = {1.0,   1.2,   1.188, 1.212, 0.99,  1.01, 0.75, 0.742,
                                         0.758, 0.995, 1.005, 0.985, 1.015, 0.97, 1.03, 0.95};

cv::Mat make_screen(cv::Size size, std::uint64_t seed) {
    cv::RNG rng(seed);
    cv::Mat screen(size, CV_8UC3);
    for (int y = 0; y < size.height; ++y) {
        const double f = static_cast<double>(y) / size.height;
        screen.row(y).setTo(cv::Scalar(40 + 60 * f, 30 + 40 * f, 20 + 90 * f));
    }
    for (int i = 0; i < 40; ++i) {
        const int w = rng.uniform(60, 500);
        const int h = rng.uniform(30, 200);
        const cv::Rect r(rng.uniform(0, size.width - w), rng.uniform(0, size.height - h), w, h);
        cv::rectangle(screen, r,
                      cv::Scalar(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255)),
                      cv::FILLED);
    }
    for (int i = 0; i < 60; ++i) {
        const cv::Point org(rng.uniform(0, size.width - 200), rng.uniform(30, size.height));
        cv::putText(screen, "EVENT 12 START", org, cv::FONT_HERSHEY_SIMPLEX, 0.8,
                    cv::Scalar(230, 230, 230), 2);
    }
    cv::Mat noise(size, CV_8UC3);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 4);
    screen += noise;
    return screen;
}

std::vector<LadderEntry> ladder_of(const cv::Mat& templ, const cv::Mat& mask, std::size_t scales) {
    std::vector<LadderEntry> ladder;
    for (std::size_t i = 0; i < scales && i < kFastLadder.size(); ++i) {
        const double s = kFastLadder[i];
        LadderEntry e;
        if (s == 1.0) {
            e.templ = templ;
            e.mask = mask;
        } else {
            cv::resize(templ, e.templ, {}, s, s, cv::INTER_AREA);
            if (!mask.empty()) {
                cv::resize(mask, e.mask, {}, s, s, cv::INTER_AREA);
            }
        }
        ladder.push_back(e);
    }
    return ladder;
}

struct Case {
    std::string name;
    cv::Mat image;
    std::vector<LadderEntry> ladder;
    double threshold = 0.8;
    int workers = 2;
    bool expect_hit = false;
};

std::vector<Case> make_cases() {
    const cv::Mat screen = make_screen({1920, 1080}, 1);
    cv::Mat gray;
    cv::cvtColor(screen, gray, cv::COLOR_BGR2GRAY);
    const cv::Rect cut(800, 500, 200, 60);
    // A picture that is not on the screen (a blurred random texture): every scale is a miss.
    cv::Mat miss_colour(cut.size(), CV_8UC3);
    cv::RNG(99).fill(miss_colour, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(miss_colour, miss_colour, {9, 9}, 3);
    cv::Mat miss_gray;
    cv::cvtColor(miss_colour, miss_gray, cv::COLOR_BGR2GRAY);
    cv::Mat alpha(cut.size(), CV_8UC1, cv::Scalar(255));
    cv::ellipse(alpha, {100, 30}, {60, 18}, 0, 0, 360, cv::Scalar(0), cv::FILLED);

    std::vector<Case> cases;
    cases.push_back({"gray_fast_miss_1080p", gray, ladder_of(miss_gray, {}, 16), 0.8, 2, false});
    cases.push_back(
        {"gray_fast_miss_1080p_one_core", gray, ladder_of(miss_gray, {}, 16), 0.8, 1, false});
    cases.push_back(
        {"colour_fast_miss_1080p", screen, ladder_of(miss_colour, {}, 16), 0.8, 2, false});
    // The reference takes seconds per masked colour scale: four scales of the ladder.
    cases.push_back({"masked_colour_miss_1080p_4_scales", screen, ladder_of(miss_colour, alpha, 4),
                     0.7, 2, false});
    cases.push_back(
        {"gray_first_scale_hit_1080p", gray, ladder_of(gray(cut).clone(), {}, 16), 0.8, 2, true});
    // The same hit on one worker: against the transform floor below, what the second worker
    // brings.
    cases.push_back({"gray_first_scale_hit_1080p_one_core", gray,
                     ladder_of(gray(cut).clone(), {}, 16), 0.8, 1, true});
    return cases;
}

// What the engine's searches report of a miss: only the decision by default, as the bot's
// matcher asks when no diagnostic trace records the misses' best scores (--misses=best for
// the full score maps). The reference always computes every score map.
MissReport g_engine_misses = MissReport::decision_only;

LadderOutcome run(const Case& c, MatchBackend backend) {
    PreparedImage prepared(c.image, MatchOptions{backend, c.workers});
    return prepared.search(c.ladder, c.threshold,
                           backend == MatchBackend::engine ? g_engine_misses : MissReport::best);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The cases named in `only` (comma-separated, in that order), or every case when it is empty.
std::vector<Case> selected_cases(const std::string& only) {
    std::vector<Case> all = make_cases();
    if (only.empty()) {
        return all;
    }
    std::vector<Case> chosen;
    std::size_t begin = 0;
    while (begin <= only.size()) {
        const std::size_t end = std::min(only.find(',', begin), only.size());
        const std::string name = only.substr(begin, end - begin);
        for (const Case& c : all) {
            if (c.name == name) {
                chosen.push_back(c);
            }
        }
        begin = end + 1;
    }
    return chosen;
}

enum class AllocatorState { warm, cold };

// Fixes the allocator's thresholds (see the top of this file).
void fix_allocator_thresholds(AllocatorState state) {
#if defined(__GLIBC__)
    if (state == AllocatorState::warm) {
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
    } else {
        mallopt(M_MMAP_THRESHOLD, 128 << 10);
        mallopt(M_TRIM_THRESHOLD, 128 << 10);
    }
#else
    (void)state;
#endif
}

// Live frames: the case's screen with fresh noise (0-3 added to every byte, saturating) for
// every round, so that no two searches see the same pixels, as in a running game. Made before
// the round's clocks start. A stand-in for the simulated game's own live frames.
cv::Mat live_frame(const cv::Mat& image, std::uint64_t round) {
    cv::Mat noise(image.size(), image.type());
    cv::RNG(0x5EED0000 + round).fill(noise, cv::RNG::UNIFORM, 0, 4);
    cv::Mat out;
    cv::add(image, noise, out);
    return out;
}

// Process CPU time (every thread) in seconds: the machine is shared with other work, and a
// search's CPU is what it takes from the game. Wall time where the platform gives no CPU
// clock here.
double process_seconds(const Clock& clock) {
#if defined(__unix__)
    (void)clock;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
#else
    return clock.now();
#endif
}

enum class TimeBase { cpu, wall };

struct Rounds {
    std::vector<double> ref_ms, engine_ms, ratios;
};

// Alternating rounds of one case, each on the frame `frame_of` gives for the round.
Rounds measure(const Case& c, int rounds, TimeBase base, bool verbose, const std::string& label,
               const std::function<cv::Mat(int)>& frame_of, int& failures) {
    RealClock clock;
    auto now = [&] { return base == TimeBase::cpu ? process_seconds(clock) : clock.now(); };
    Rounds out;
    for (int r = 0; r < rounds; ++r) {
        Case round = c;
        round.image = frame_of(r);
        double t0 = now();
        const LadderOutcome ref = run(round, MatchBackend::reference);
        const double ref_t = (now() - t0) * 1000.0;
        t0 = now();
        const LadderOutcome eng = run(round, MatchBackend::engine);
        const double eng_t = (now() - t0) * 1000.0;
        if (ref.hit != c.expect_hit || eng.hit != c.expect_hit ||
            (ref.hit && (ref.index != eng.index || ref.location != eng.location))) {
            std::fprintf(stderr, "case=%s outcome differs: reference %d/%d engine %d/%d\n",
                         label.c_str(), ref.hit, ref.index, eng.hit, eng.index);
            ++failures;
        }
        out.ref_ms.push_back(ref_t);
        out.engine_ms.push_back(eng_t);
        out.ratios.push_back(ref_t / eng_t);
        if (verbose) {
            std::fprintf(stderr, "case=%s round=%d reference_ms=%.1f engine_ms=%.1f\n",
                         label.c_str(), r, ref_t, eng_t);
        }
    }
    return out;
}

void print_case(const std::string& name, const Rounds& r) {
    std::printf("case=%s reference_ms=%.1f engine_ms=%.1f ratio=%.2f\n", name.c_str(),
                median(r.ref_ms), median(r.engine_ms), median(r.ratios));
    std::fflush(stdout);
    // The spread of the rounds, beside the medians.
    const auto [rmin, rmax] = std::minmax_element(r.ratios.begin(), r.ratios.end());
    const auto [emin, emax] = std::minmax_element(r.engine_ms.begin(), r.engine_ms.end());
    std::fprintf(stderr, "# %s: ratio %.2f..%.2f, engine_ms %.1f..%.1f over %zu rounds\n",
                 name.c_str(), *rmin, *rmax, *emin, *emax, r.ratios.size());
}

int alternating_rounds(int rounds, const std::string& only, bool verbose, TimeBase base) {
    std::fprintf(stderr, "opencv_threads=%d time=%s engine_misses=%s\n", cv::getNumThreads(),
                 base == TimeBase::cpu ? "process_cpu" : "wall",
                 g_engine_misses == MissReport::best ? "best" : "decision_only");
    int failures = 0;
    for (const Case& c : selected_cases(only)) {
        const Rounds still = measure(
            c, rounds, base, verbose, c.name, [&](int) { return c.image; }, failures);
        print_case(c.name, still);
        const std::string live = c.name + "_live";
        const Rounds moving = measure(
            c, rounds, base, verbose, live,
            [&](int r) { return live_frame(c.image, static_cast<std::uint64_t>(r)); }, failures);
        print_case(live, moving);
    }
    return failures == 0 ? 0 : 1;
}

// The floor of a search that ends in a hit: one forward transform of the capture (what any
// search of a new capture costs), and one template's spectral correlation of it (the inverse
// transform a score map needs), on one thread.
void register_transform_floor() {
    static const cv::Mat gray = [] {
        cv::Mat g;
        cv::cvtColor(make_screen({1920, 1080}, 1), g, cv::COLOR_BGR2GRAY);
        cv::Mat f;
        g.convertTo(f, CV_32F, 1.0, -128.0);
        return f;
    }();
    static const fft::RealFft2d<float> fft(fft::fft_size(gray.cols, true),
                                           fft::fft_size(gray.rows, false));
    static std::vector<float> spectrum(fft.spectrum_elems(fft.height()) + 16);
    static std::vector<float> templ_rows(fft.spectrum_elems(fft::RealFft2d<float>::lane_rows(60)) +
                                         16);
    static std::vector<float> scratch(fft.scratch_elems(gray.rows) + 16);
    static std::vector<float> work(fft.work_elems() + 16);
    static cv::Mat out(gray.size(), CV_32F);
    auto aligned = [](std::vector<float>& v) {
        const auto p = reinterpret_cast<std::uintptr_t>(v.data());
        return v.data() + ((32 - p % 32) % 32) / sizeof(float);
    };
    benchmark::RegisterBenchmark("floor_forward_transform_1080p", [aligned](benchmark::State& st) {
        for (auto _ : st) {
            fft.forward(gray.ptr<float>(), static_cast<std::ptrdiff_t>(gray.step1()), gray.rows,
                        gray.cols, aligned(spectrum), aligned(work));
        }
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("floor_correlation_1080p", [aligned](benchmark::State& st) {
        const cv::Mat templ = gray(cv::Rect(800, 500, 200, 60)).clone();
        fft.forward(gray.ptr<float>(), static_cast<std::ptrdiff_t>(gray.step1()), gray.rows,
                    gray.cols, aligned(spectrum), aligned(work));
        fft.forward_rows(templ.ptr<float>(), static_cast<std::ptrdiff_t>(templ.step1()), templ.rows,
                         templ.cols, aligned(templ_rows), aligned(work));
        const float* image[1] = {aligned(spectrum)};
        const float* tspec[1] = {aligned(templ_rows)};
        for (auto _ : st) {
            fft.correlate(image, tspec, 1, templ.rows, gray.rows - 59, gray.cols - 199,
                          out.ptr<float>(), static_cast<std::ptrdiff_t>(out.step1()),
                          aligned(scratch));
        }
    })->Unit(benchmark::kMillisecond);
}

void register_benchmarks() {
    register_transform_floor();
    static const std::vector<Case> cases = make_cases();
    for (const Case& c : cases) {
        for (MatchBackend b : {MatchBackend::reference, MatchBackend::engine}) {
            const std::string name =
                c.name + (b == MatchBackend::engine ? "/engine" : "/reference");
            benchmark::RegisterBenchmark(name.c_str(),
                                         [&c, b](benchmark::State& state) {
                                             for (auto _ : state) {
                                                 benchmark::DoNotOptimize(run(c, b));
                                             }
                                         })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
}

}  // namespace
}  // namespace korvane

int main(int argc, char** argv) {
    bool google = false;
    int rounds = 5;
    std::string only;
    bool verbose = false;
    auto allocator = korvane::AllocatorState::warm;
    auto base = korvane::TimeBase::cpu;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--case=", 7) == 0) {
            only = argv[i] + 7;
        }
        if (std::strcmp(argv[i], "--verbose") == 0) {
            verbose = true;
        }
        if (std::strcmp(argv[i], "--allocator=cold") == 0) {
            allocator = korvane::AllocatorState::cold;
        }
        if (std::strcmp(argv[i], "--time=wall") == 0) {
            base = korvane::TimeBase::wall;
        }
        if (std::strcmp(argv[i], "--misses=best") == 0) {
            korvane::g_engine_misses = korvane::MissReport::best;
        }
        if (std::strncmp(argv[i], "--benchmark", 11) == 0) {
            google = true;
        } else if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
            rounds = std::max(5, std::atoi(argv[i] + 9));
        }
    }
    korvane::fix_allocator_thresholds(allocator);
    if (!google) {
        return korvane::alternating_rounds(rounds, only, verbose, base);
    }
    korvane::register_benchmarks();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
