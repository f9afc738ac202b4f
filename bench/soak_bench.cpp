// A long soak of the race task against the simulated game in virtual time: the bot
// (KorvaneBot, headless) plays N races of a short drive in one run, and a sampler reads the
// process's resident memory, open files and threads every `--every` races. At the end it
// checks that memory stayed flat (growth below 5 % from race 100, or the first tenth, to the
// last), that open files and threads did not grow, and that the run's race counter equals
// the races the game saw finished.
//
//   bench_soak_bench [--races N] [--drive-time S] [--every K] [--csv FILE] [--png FILE]
//
// Defaults: 1000 races of 2 s of throttle, a sample every 20 races. Prints one line per
// sample (races, rss_mb, open_files, threads) and a summary; the CSV and the PNG (the curve
// of resident memory, with open files and threads) are written when asked for. Linux only
// (it reads /proc/self).

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/headless_ui.h"
#include "app/korvane_bot.h"
#include "sim/sim_platform.h"
#include "sim/world.h"
#include "support/clock.h"
#include "testsupport/source_tree.h"
#include "testsupport/temp_dir.h"

namespace korvane {
namespace {

struct Options {
    int races = 1000;
    double drive_time = 2.0;
    int every = 20;
    std::string csv;
    std::string png;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--races" && has_value) {
            o.races = std::atoi(argv[++i]);
        } else if (arg == "--drive-time" && has_value) {
            o.drive_time = std::atof(argv[++i]);
        } else if (arg == "--every" && has_value) {
            o.every = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--csv" && has_value) {
            o.csv = argv[++i];
        } else if (arg == "--png" && has_value) {
            o.png = argv[++i];
        } else {
            std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
            std::exit(2);
        }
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

int run(const Options& o) {
    testing::TempDir app_dir;
    VirtualClock clock;
    RealClock real_clock;
    sim::Scenario scenario;
    scenario.drive_time = o.drive_time;
    sim::World world(scenario, clock);
    sim::SimPlatform sim_platform(world, clock);
    platform::Platform bundle = sim_platform.bundle();
    std::ostringstream console;
    // The run's printed lines are dropped: a soak of a thousand races would otherwise keep
    // them all in memory and measure the buffer.
    std::ofstream sink("/dev/null");
    HeadlessUi ui(clock, sink, false);
    ui.start();
    int status = 0;
    std::vector<Sample> samples;
    {
        KorvaneBot bot(bundle, ui, app_dir / "app", testing::source_resources(), console);
        bot.wait_background_init();
        bot.controls.update([&](ControlValues& v) {
            v.entry_race = std::to_string(o.races);
            v.entry_global_loop = "1";
            v.entry_share = "123456789";
            v.var_chk1 = false;  // races only
        });
        samples.push_back(sample_now(0));
        std::atomic<bool> done{false};
        // The sampler looks at the game's count of finished races every half second of real
        // time and samples at each multiple of `every`.
        std::thread sampler([&] {
            int next = o.every;
            while (!done.load()) {
                const int finished = world.truth().races_finished;
                if (finished >= next) {
                    samples.push_back(sample_now(finished));
                    std::printf("races=%d rss_mb=%.1f open_files=%d threads=%d\n",
                                samples.back().races, samples.back().rss_mb,
                                samples.back().open_files, samples.back().threads);
                    std::fflush(stdout);
                    next = (finished / o.every + 1) * o.every;
                }
                real_clock.sleep(0.5);
            }
        });
        const double cpu_start = cpu_seconds();
        const double virtual_start = clock.now();
        ui.call_and_wait([&] { bot.start_pipeline("race"); });
        bot.run.join_worker();
        done.store(true);
        sampler.join();
        const double cpu = cpu_seconds() - cpu_start;
        const sim::GroundTruth truth = world.truth();
        const int counted = bot.run.counters.done(TaskKind::race);
        samples.push_back(sample_now(truth.races_finished));

        // Growth from race 100 (or the first tenth of a shorter soak) to the end.
        const int from_races = std::min(100, std::max(1, o.races / 10));
        const Sample* from = nullptr;
        for (const Sample& s : samples) {
            if (s.races >= from_races) {
                from = &s;
                break;
            }
        }
        const Sample& last = samples.back();
        const double growth = from ? (last.rss_mb - from->rss_mb) / from->rss_mb : 0.0;
        std::printf("soak_races=%d counted=%d held_keys=%zu ending=%s\n", truth.races_finished,
                    counted, truth.keys_held.size(), run_ending_name(bot.run.last_run_ending()));
        std::printf("rss_growth_from_race_%d=%.2f%% (%.1f -> %.1f MB)\n", from ? from->races : 0,
                    growth * 100.0, from ? from->rss_mb : 0.0, last.rss_mb);
        std::printf("open_files %d -> %d, threads %d -> %d\n", from ? from->open_files : 0,
                    last.open_files, from ? from->threads : 0, last.threads);
        std::printf("cpu_seconds=%.0f virtual_seconds=%.0f\n", cpu, clock.now() - virtual_start);
        if (truth.races_finished != o.races || counted != truth.races_finished ||
            !truth.keys_held.empty()) {
            std::fprintf(stderr, "the counters differ from the game's\n");
            status = 1;
        }
        if (from && (growth >= 0.05 || last.open_files > from->open_files ||
                     last.threads > from->threads)) {
            std::fprintf(stderr, "resources grew during the soak\n");
            status = 1;
        }
        bot.shutdown();
    }
    ui.quit();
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
    return status;
}

}  // namespace
}  // namespace korvane

int main(int argc, char** argv) {
    return korvane::run(korvane::parse(argc, argv));
}
