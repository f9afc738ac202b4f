// A long soak against the simulated game in virtual time: the bot (KorvaneBot, headless)
// plays N races of a short drive in one run (or, with --cycle, L global loops of the three
// tasks: R races, B purchases and C super wheelspins each), and a sampler reads the process's
// resident memory, open files and threads every `--every` races. At the end it gives a PASS
// or FAIL verdict on each of: memory flat (growth below 5 % from race 100, or the first tenth
// of a shorter soak, or with --cycle the first sample after the first loop, to the last), open
// files and threads not grown from there, and the run's counters equal to what the game saw (races
// finished, cars bought, cars walked, no key held).
//
//   bench_soak_bench [--races N] [--drive-time S] [--every K] [--csv FILE] [--png FILE]
//   bench_soak_bench --cycle [--loops L] [--races R] [--buys B] [--cjs C] [--drive-time S]
//                    [--every K] [--csv FILE] [--png FILE]
//
// Defaults: 1000 races of 2 s of throttle, a sample every 20 races; with --cycle 10 loops of
// 10 races, 5 purchases and 5 super wheelspins, a sample every 5 races. Prints one line per
// sample (races, rss_mb, open_files, threads), the verdicts and a summary; exits 1 when a
// verdict is FAIL. The CSV and the PNG (the curve of resident memory, with open files and
// threads) are written when asked for. Linux only (it reads /proc/self).

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/korvane_bot.h"
#include "flows/flow_cj.h"
#include "headless/headless_run.h"
#include "sim/catalogue.h"
#include "sim/world.h"
#include "support/clock.h"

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
};

double rss_mb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atof(line.c_str() + 6) / 1024.0;
        }
    }
    return 0.0;
}

int thread_count() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::atoi(line.c_str() + 8);
        }
    }
    return 0;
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
    return Sample{races, rss_mb(), open_files(), thread_count()};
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
    cv::imwrite(file, img);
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
        std::printf("races=%d rss_mb=%.1f open_files=%d threads=%d\n", s.races, s.rss_mb,
                    s.open_files, s.threads);
        std::fflush(stdout);
        const std::lock_guard<std::mutex> lock(samples_mutex);
        samples.push_back(s);
    };
    double cpu_start = 0.0;
    double cpu = 0.0;
    params.before_start = [&](KorvaneBot&) {
        add_sample(0);
        cpu_start = cpu_seconds();
    };
    // The sampler looks at the game's count of finished races every half second of real
    // time and samples at each multiple of `every`.
    params.watch = [&](sim::World& world, const std::atomic<bool>& ended) {
        RealClock real_clock;
        int next = o.every;
        while (!ended.load()) {
            const int finished = world.truth().races_finished;
            if (finished >= next) {
                add_sample(finished);
                next = (finished / o.every + 1) * o.every;
            }
            real_clock.sleep(0.5);
        }
    };
    params.after_end = [&](KorvaneBot&, sim::World& world) {
        cpu = cpu_seconds() - cpu_start;
        add_sample(world.truth().races_finished);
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
    // Growth from race 100 (or the first tenth of a shorter soak) to the end.
    // A cycle's first loop loads the purchase and wheelspin screens' images for the first
    // time: its growth is measured from the first sample after that loop.
    const int from_races =
        o.cycle && o.loops > 1 ? o.races + 1 : std::min(100, std::max(1, races / 10));
    Sample from = samples.empty() ? Sample{} : samples.front();
    for (const Sample& s : samples) {
        if (s.races >= from_races) {
            from = s;
            break;
        }
    }
    const double growth = from.rss_mb > 0.0 ? (last.rss_mb - from.rss_mb) / from.rss_mb : 0.0;
    std::printf("soak=%s races=%d bought=%d walked=%d ending=%s\n", o.cycle ? "cycle" : "races",
                truth.races_finished, truth.cars_bought, walked, run_ending_name(run.ending));
    std::printf("cpu_seconds=%.0f virtual_seconds=%.0f\n", cpu, run.virtual_seconds);
    bool pass = true;
    pass &=
        verdict("memory", growth < 0.05,
                text_of("rss %.1f MB at race %d -> %.1f MB at race %d, growth %.2f%% (limit 5%%)",
                        from.rss_mb, from.races, last.rss_mb, last.races, growth * 100.0));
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
        csv << "races,rss_mb,open_files,threads\n";
        for (const Sample& s : samples) {
            csv << s.races << "," << s.rss_mb << "," << s.open_files << "," << s.threads << "\n";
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
