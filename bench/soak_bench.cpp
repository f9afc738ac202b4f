// A long soak against the simulated game in virtual time: the bot (KorvaneBot, headless)
// plays N races of a short drive in one run (or, with --cycle, L global loops of the three
// tasks: R races, B purchases and C super wheelspins each), and a sampler reads the process's
// resident memory, open files, threads, the engine's mappings and the C allocator's heap every
// `--every` races. The run is cut into ten windows of races (with --cycle, one window per
// loop, from its first purchase to the next loop's), and the peak resident set of each
// window is read and reset as it ends. At the end it gives a PASS or FAIL verdict on each of:
// memory flat (the last window's peak grown by less than 5 % from the second's: the first
// loads every screen's images), the run's peak within --peak-cap MB (250 by default), open
// files and threads not grown from the first sample after the first window, and the run's
// counters equal to what the game saw (races finished, cars bought, cars walked, no key
// held).
//
//   bench_soak_bench [--races N] [--drive-time S] [--every K] [--peak-cap MB] [--csv FILE]
//                    [--png FILE]
//   bench_soak_bench --cycle [--loops L] [--races R] [--buys B] [--cjs C] [--drive-time S]
//                    [--every K] [--peak-cap MB] [--csv FILE] [--png FILE]
//
// Defaults: 1000 races of 2 s of throttle, a sample every 20 races; with --cycle 10 loops of
// 10 races, 5 purchases and 5 super wheelspins, a sample every 5 races. Memory is in MB
// (10^6 bytes). Prints one line per sample (races, rss_mb, open_files, threads, pool_mb,
// heap_mb, heap_free_mb) and per window (its peak), the verdicts and a summary; exits 1 when
// a verdict is FAIL. The CSV and the PNG (the curve of resident memory, with open files and
// threads) are written when asked for. Linux only (it reads /proc/self).

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "app/korvane_bot.h"
#include "engine/detail/buffer_pool.h"
#include "flows/flow_cj.h"
#include "headless/headless_run.h"
#include "imaging/image_codec.h"
#include "sim/catalogue.h"
#include "sim/world.h"
#include "support/clock.h"
#include "support/file_system.h"

namespace korvane {
namespace {

struct Options {
    bool cycle = false;
    int loops = 10;
    int races = 1000;  // per loop with --cycle
    int buys = 5;
    int cjs = 5;
    double drive_time = 2.0;
    int every = 20;
    double peak_cap_mb = 250.0;
    std::string csv;
    std::string png;
};

Options parse(int argc, char** argv) {
    Options o;
    bool races_given = false;
    bool every_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--cycle") {
            o.cycle = true;
        } else if (arg == "--loops" && has_value) {
            o.loops = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--races" && has_value) {
            o.races = std::atoi(argv[++i]);
            races_given = true;
        } else if (arg == "--buys" && has_value) {
            o.buys = std::atoi(argv[++i]);
        } else if (arg == "--cjs" && has_value) {
            o.cjs = std::atoi(argv[++i]);
        } else if (arg == "--drive-time" && has_value) {
            o.drive_time = std::atof(argv[++i]);
        } else if (arg == "--every" && has_value) {
            o.every = std::max(1, std::atoi(argv[++i]));
            every_given = true;
        } else if (arg == "--peak-cap" && has_value) {
            o.peak_cap_mb = std::atof(argv[++i]);
        } else if (arg == "--csv" && has_value) {
            o.csv = argv[++i];
        } else if (arg == "--png" && has_value) {
            o.png = argv[++i];
        } else {
            std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
            std::exit(2);
        }
    }
    if (o.cycle && !races_given) {
        o.races = 10;
    }
    if (o.cycle && !every_given) {
        o.every = 5;
    }
    if (!o.cycle) {
        o.loops = 1;
        o.buys = 0;
        o.cjs = 0;
    }
    return o;
}

struct Sample {
    int races = 0;
    double rss_mb = 0.0;
    int open_files = 0;
    int threads = 0;
    // Where the resident memory is: the engine's mappings (kept and in use), and what the
    // C allocator has from the system (its arenas and its own mappings) and holds free in it.
    double pool_mb = 0.0;
    double heap_mb = 0.0;
    double heap_free_mb = 0.0;
};

constexpr double kMB = 1e6;

// The number of a field of /proc/self/status (VmRSS and VmHWM are in kB); 0 when missing.
double status_value(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':') {
            return std::atof(line.c_str() + length + 1);
        }
    }
    return 0.0;
}

double rss_mb() {
    return status_value("VmRSS") * 1024.0 / kMB;
}

// The peak resident set since the last reset (or the start), and the reset: the peak of a
// window of the run, however briefly it lasted, rather than a sample at one instant.
double peak_mb() {
    return status_value("VmHWM") * 1024.0 / kMB;
}

bool reset_peak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

int thread_count() {
    return static_cast<int>(status_value("Threads"));
}

int open_files() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(dir)) {
            count += entry->d_name[0] != '.';
        }
        closedir(dir);
        --count;  // the listing's own descriptor
    }
    return count;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Sample sample_now(int races) {
    const engine::MappingPool& pool = engine::MappingPool::instance();
    const struct mallinfo2 heap = mallinfo2();
    return Sample{races,
                  rss_mb(),
                  open_files(),
                  thread_count(),
                  static_cast<double>(pool.held() + pool.in_use()) / kMB,
                  static_cast<double>(heap.arena + heap.hblkhd) / kMB,
                  static_cast<double>(heap.fordblks) / kMB};
}

// The curve: resident memory over races, open files and threads below it.
void draw_png(const std::vector<Sample>& samples, const std::string& file) {
    const int width = 640;
    const int height = 360;
    const int left = 60;
    const int right = 20;
    const int top = 30;
    const int bottom = 60;
    cv::Mat img(height, width, CV_8UC3, cv::Scalar(255, 255, 255));
    double max_rss = 1.0;
    int max_races = 1;
    for (const Sample& s : samples) {
        max_rss = std::max(max_rss, s.rss_mb);
        max_races = std::max(max_races, s.races);
    }
    max_rss = std::ceil(max_rss / 50.0) * 50.0;
    const int plot_w = width - left - right;
    const int plot_h = height - top - bottom;
    auto at = [&](int races, double mb) {
        return cv::Point(left + static_cast<int>(plot_w * races / static_cast<double>(max_races)),
                         top + plot_h - static_cast<int>(plot_h * mb / max_rss));
    };
    const cv::Scalar axis(60, 60, 60);
    cv::rectangle(img, cv::Point(left, top), cv::Point(left + plot_w, top + plot_h), axis, 1);
    for (int i = 0; i <= 5; ++i) {
        const double mb = max_rss * i / 5.0;
        const cv::Point p = at(0, mb);
        cv::line(img, p, cv::Point(left + plot_w, p.y), cv::Scalar(225, 225, 225), 1);
        cv::putText(img, std::to_string(static_cast<int>(mb)), cv::Point(8, p.y + 4),
                    cv::FONT_HERSHEY_SIMPLEX, 0.4, axis, 1, cv::LINE_AA);
        const int races = max_races * i / 5;
        const cv::Point q = at(races, 0);
        cv::putText(img, std::to_string(races), cv::Point(q.x - 10, top + plot_h + 16),
                    cv::FONT_HERSHEY_SIMPLEX, 0.4, axis, 1, cv::LINE_AA);
    }
    for (std::size_t i = 1; i < samples.size(); ++i) {
        cv::line(img, at(samples[i - 1].races, samples[i - 1].rss_mb),
                 at(samples[i].races, samples[i].rss_mb), cv::Scalar(200, 90, 30), 2, cv::LINE_AA);
    }
    cv::putText(img, "resident memory (MB) over races played", cv::Point(left, 20),
                cv::FONT_HERSHEY_SIMPLEX, 0.5, axis, 1, cv::LINE_AA);
    if (!samples.empty()) {
        const Sample& first = samples.front();
        const Sample& last = samples.back();
        std::ostringstream legend;
        legend << "open files " << first.open_files << " -> " << last.open_files << ", threads "
               << first.threads << " -> " << last.threads << ", rss "
               << static_cast<int>(first.rss_mb) << " -> " << static_cast<int>(last.rss_mb)
               << " MB";
        cv::putText(img, legend.str(), cv::Point(left, height - 18), cv::FONT_HERSHEY_SIMPLEX, 0.45,
                    axis, 1, cv::LINE_AA);
    }
    if (!imaging::write_png_file(path_from_utf8(file), img)) {
        std::fprintf(stderr, "cannot write %s\n", file.c_str());
    }
}

// One verdict line: "PASS name: detail" or "FAIL name: detail".
bool verdict(const char* name, bool pass, const std::string& detail) {
    std::printf("%s %s: %s\n", pass ? "PASS" : "FAIL", name, detail.c_str());
    return pass;
}

std::string text_of(const char* fmt, auto... args) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, fmt, args...);
    return buffer;
}

int run(const Options& o) {
    const int races = o.races * o.loops;
    const int buys = o.buys * o.loops;
    const int cjs = o.cjs * o.loops;
    testing::HeadlessRunParams params;
    params.scenario.drive_time = o.drive_time;
    params.scenario.live_frames = true;
    if (o.cycle) {
        params.scenario.credits = static_cast<long>(buys + 1) * sim::kConsumablePrice;
        // The races earn two points each; the wheelspins need six per car.
        params.scenario.skill_points = std::max(0, 6 * cjs - 2 * races);
    }
    params.set_controls = [&](ControlValues& v) {
        v.entry_race = std::to_string(o.races);
        v.entry_car = std::to_string(o.buys);
        v.entry_cj = std::to_string(o.cjs);
        v.entry_global_loop = std::to_string(o.loops);
        v.entry_share = "123456789";
        v.var_chk1 = o.cycle;  // without --cycle: races only
    };
    // The run's printed lines are dropped: a soak of a thousand races would otherwise keep
    // them all in memory and measure the buffer.
    std::ofstream sink("/dev/null");
    params.printed_to = &sink;
    std::vector<Sample> samples;
    std::mutex samples_mutex;
    auto add_sample = [&](int finished) {
        const Sample s = sample_now(finished);
        std::printf(
            "races=%d rss_mb=%.1f open_files=%d threads=%d pool_mb=%.1f heap_mb=%.1f "
            "heap_free_mb=%.1f\n",
            s.races, s.rss_mb, s.open_files, s.threads, s.pool_mb, s.heap_mb, s.heap_free_mb);
        std::fflush(stdout);
        const std::lock_guard<std::mutex> lock(samples_mutex);
        samples.push_back(s);
    };
    // The run is cut into windows, and the peak resident set of each is read and reset as
    // the next begins. With --cycle and purchases a window runs from a loop's first purchase
    // to the next loop's (the races come in bursts faster than the sampler looks): each holds
    // one whole loop of the three tasks. Otherwise a window is a tenth of the races (a loop
    // with --cycle), from its first race finished to the next's.
    const bool by_purchases = o.cycle && o.buys > 0;
    const int window = o.cycle ? o.races : std::max(1, races / 10);
    const int per_window = by_purchases ? o.buys : window;
    const int windows = o.cycle ? o.loops : std::max(1, races / window);
    std::vector<double> peaks;
    std::mutex peaks_mutex;
    // The highest resident set the watcher saw in the window, and where the game was then.
    double seen_mb = 0.0;
    sim::World::Progress seen_at;
    Sample seen_sample;
    auto close_window = [&](const sim::World::Progress& at) {
        const double peak = peak_mb();
        const bool reset = reset_peak();
        const std::lock_guard<std::mutex> lock(peaks_mutex);
        peaks.push_back(peak);
        std::printf(
            "window=%zu races=%d bought=%d peak_mb=%.1f%s highest_seen_mb=%.1f on=%s races=%d "
            "bought=%d pool_mb=%.1f heap_mb=%.1f heap_free_mb=%.1f\n",
            peaks.size(), at.races_finished, at.cars_bought, peak,
            reset ? "" : " (the peak could not be reset)", seen_mb,
            sim::screen_name(seen_at.screen), seen_at.races_finished, seen_at.cars_bought,
            seen_sample.pool_mb, seen_sample.heap_mb, seen_sample.heap_free_mb);
        std::fflush(stdout);
        seen_mb = 0.0;
    };
    double cpu_start = 0.0;
    double cpu = 0.0;
    params.before_start = [&](KorvaneBot&) {
        add_sample(0);
        cpu_start = cpu_seconds();
    };
    // The sampler looks at the game's counts and the resident set every 50 ms of real time,
    // samples at each multiple of `every` races and as each window ends.
    params.watch = [&](sim::World& world, const std::atomic<bool>& ended) {
        RealClock real_clock;
        int next = o.every;
        int closed = 0;
        while (!ended.load()) {
            const sim::World::Progress at = world.progress();
            {
                const double now_mb = rss_mb();
                const std::lock_guard<std::mutex> lock(peaks_mutex);
                if (now_mb > seen_mb) {
                    seen_mb = now_mb;
                    seen_at = at;
                    seen_sample = sample_now(at.races_finished);
                }
            }
            const int mark = by_purchases ? at.cars_bought : at.races_finished;
            if (closed + 1 < windows && mark >= (closed + 1) * per_window + 1) {
                close_window(at);
                add_sample(at.races_finished);
                ++closed;
            } else if (at.races_finished >= next) {
                add_sample(at.races_finished);
                next = (at.races_finished / o.every + 1) * o.every;
            }
            real_clock.sleep(0.05);
        }
    };
    params.after_end = [&](KorvaneBot&, sim::World& world) {
        cpu = cpu_seconds() - cpu_start;
        const sim::World::Progress at = world.progress();
        add_sample(at.races_finished);
        close_window(at);
    };
    const testing::HeadlessRun run = testing::run_headless(params);
    const sim::GroundTruth& truth = run.truth;
    // The last sample is taken once the run has ended, before the bot shuts down.
    const Sample last = samples.empty() ? Sample{} : samples.back();

    const std::uint16_t path = mastery_cells_of_path({"right", "up", "up", "up", "left"});
    int walked = 0;
    for (const auto& car : truth.cars) {
        walked += car.model == sim::consumable_model() && car.mastery == path;
    }
    // Files and threads are compared from the first sample after the first window (the first
    // loads every screen's images); memory by the windows' peaks, from the second window's
    // to the last's.
    Sample from = samples.empty() ? Sample{} : samples.front();
    for (const Sample& s : samples) {
        if (s.races >= window + 1) {
            from = s;
            break;
        }
    }
    const double run_peak = peaks.empty() ? 0.0 : *std::max_element(peaks.begin(), peaks.end());
    // With windows from purchase to purchase the last one ends with the run, before another
    // loop's races: the last whole window is the one before it.
    const std::size_t whole = by_purchases && peaks.size() > 2 ? peaks.size() - 1 : peaks.size();
    const double base_peak = whole > 1 ? peaks[1] : run_peak;
    const double last_peak = whole > 0 ? peaks[whole - 1] : 0.0;
    const double growth = base_peak > 0.0 ? (last_peak - base_peak) / base_peak : 0.0;
    std::printf("soak=%s races=%d bought=%d walked=%d ending=%s events=%zu\n",
                o.cycle ? "cycle" : "races", truth.races_finished, truth.cars_bought, walked,
                run_ending_name(run.ending), truth.events.size());
    std::printf("cpu_seconds=%.0f virtual_seconds=%.0f\n", cpu, run.virtual_seconds);
    bool pass = true;
    pass &= verdict("memory", growth < 0.05,
                    text_of("peak %.1f MB in window 2 -> %.1f MB in window %zu, growth %.2f%% "
                            "(limit 5%%)",
                            base_peak, last_peak, whole, growth * 100.0));
    pass &= verdict("peak", run_peak <= o.peak_cap_mb,
                    text_of("%.1f MB at most (limit %.0f MB)", run_peak, o.peak_cap_mb));
    pass &= verdict("open_files", last.open_files <= from.open_files,
                    text_of("%d at race %d -> %d at race %d", from.open_files, from.races,
                            last.open_files, last.races));
    pass &= verdict("threads", last.threads <= from.threads,
                    text_of("%d at race %d -> %d at race %d", from.threads, from.races,
                            last.threads, last.races));
    const bool races_equal =
        truth.races_finished == races && run.races_counted == o.races && run.global_loop == o.loops;
    pass &= verdict("races", races_equal,
                    text_of("game %d, run %d in loop %d of %d (set %d x %d)", truth.races_finished,
                            run.races_counted, run.global_loop, o.loops, o.races, o.loops));
    if (o.cycle) {
        pass &= verdict(
            "purchases",
            truth.cars_bought == buys && run.total_bought == buys && run.buys_counted == o.buys &&
                truth.purchases_refused == 0,
            text_of("game %d (refused %d), run %d (last loop %d), set %d", truth.cars_bought,
                    truth.purchases_refused, run.total_bought, run.buys_counted, buys));
        pass &= verdict("wheelspins", walked == cjs && run.cjs_counted == o.cjs,
                        text_of("cars walked %d, run %d in the last loop, set %d", walked,
                                run.cjs_counted, cjs));
    }
    pass &= verdict("keys", truth.keys_held.empty(),
                    text_of("%zu held at the end", truth.keys_held.size()));
    if (!o.csv.empty()) {
        std::ofstream csv(o.csv);
        csv << "races,rss_mb,open_files,threads,pool_mb,heap_mb,heap_free_mb\n";
        for (const Sample& s : samples) {
            csv << s.races << "," << s.rss_mb << "," << s.open_files << "," << s.threads << ","
                << s.pool_mb << "," << s.heap_mb << "," << s.heap_free_mb << "\n";
        }
    }
    if (!o.png.empty()) {
        draw_png(samples, o.png);
    }
    std::printf("%s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}

}  // namespace
}  // namespace korvane

int main(int argc, char** argv) {
    return korvane::run(korvane::parse(argc, argv));
}
