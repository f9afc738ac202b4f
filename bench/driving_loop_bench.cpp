// The CPU share of the race task's driving loop at 1920 x 1080, in real time.
//
// The race flow itself (logic_race) is run against the simulated game on a RealClock: it
// enters the menu, opens the event, picks the skill car and starts the drive. The measured
// stretch begins when the throttle key goes down (the drive loop starts right after) and
// ends at the first tick `--seconds` later (60 by default), when the run flag is cleared so
// that the loop ends at its next check. The race is set to need far more throttle time than
// that, so it never finishes. Over the stretch the process CPU time (every thread, the
// match engine's workers included) is divided by the real time elapsed:
//
//   driving_loop_cpu_percent=<p>              percent of one core, one decimal (stdout)
//
// The stretch is measured twice, on still frames (the simulated game with `live_frames` off)
// and then on live frames (`live_frames` on: moving scenery, animated backgrounds and noise,
// so that no two frames are alike, as in a running game). The live figure leaves out the CPU
// spent inside the grabs (the game's rendering), so that it is the bot's own share:
//
//   driving_loop_cpu_percent=<p>       static frames, rendering included
//   driving_loop_live_cpu_percent=<p>  live frames, rendering left out (last line)
//
// --frames=static or --frames=live measures one of them only.
// With --reference the same stretch is first measured with the reference matching backend
// (cv::matchTemplate) on static frames and printed as driving_loop_cpu_percent_reference=<p>,
// before the engine's lines. Details of every stretch go to stderr: the checks
// made and the mean CPU time of each kind, the CPU spent inside frame grabs, and the share
// the checks would take at the loop's nominal cadence (the loop overruns its cadence when a
// check takes long, so the measured share also depends on how busy the machine is).
//
// The simulated game runs in this process and draws a new 1080p driving frame for every
// grab (its progress bar moves while the throttle is held), on the flow's own thread. The
// figure therefore includes the game's rendering and is an upper bound for the bot's own
// share; the stderr details give the CPU spent inside the grabs so it can be taken out.

#include <sys/resource.h>

#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics/trace.h"
#include "engine/match_engine.h"
#include "flows/flow_race.h"
#include "flowstack/flow_stack.h"
#include "settings/control_values.h"
#include "sim/sim_platform.h"
#include "sim/world.h"
#include "support/clock.h"
#include "testsupport/direct_ui.h"
#include "testsupport/recording_log.h"
#include "testsupport/temp_dir.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kThrottleScan = 0x11;  // "w"
constexpr std::uint32_t kKeyUpFlag = 0x0002;

// User plus system CPU time of the whole process (RUSAGE_SELF) or of the calling thread
// (RUSAGE_THREAD), in seconds.
double cpu_seconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What a search in the stretch was, by the rectangle it grabbed.
enum SearchKind { kFinishCheck = 0, kVramCheck = 1, kOtherSearch = 2 };

// The measured stretch: opened by the throttle press, closed by the first sleep that ends
// past its length, which also clears the run flag. It also splits the process CPU time by
// search: a search runs from its grab to the next grab or sleep of the flow's thread.
class Stretch {
  public:
    Stretch(Clock& real, double seconds) : real_(real), seconds_(seconds) {}
    // The run flag the stretch clears at its end.
    void stop_at_end(CancelToken& running) { running_ = &running; }

    void open() {
        if (opened_.exchange(true)) {
            return;
        }
        cpu_start_ = cpu_seconds(RUSAGE_SELF);
        real_start_ = real_.now();
        active_ = true;
    }
    // The flow's thread grabbed a frame for a search of this kind.
    void search_began(SearchKind kind) {
        settle();
        pending_ = kind;
        pending_cpu_ = cpu_seconds(RUSAGE_SELF);
        ++searches_[kind];
    }
    // Before every sleep of the flow: the search under way, if any, is over.
    void settle() {
        if (pending_) {
            search_cpu_[*pending_] += cpu_seconds(RUSAGE_SELF) - pending_cpu_;
            pending_.reset();
        }
    }
    // After every sleep of the flow.
    void tick() {
        if (!active_ || real_.now() - real_start_ < seconds_) {
            return;
        }
        cpu_end_ = cpu_seconds(RUSAGE_SELF);
        real_end_ = real_.now();
        active_ = false;
        closed_ = true;
        if (running_ != nullptr) {
            running_->stop();
        }
    }

    bool active() const { return active_; }
    bool closed() const { return closed_; }
    double real_elapsed() const { return real_end_ - real_start_; }
    double cpu_used() const { return cpu_end_ - cpu_start_; }
    int searches(SearchKind kind) const { return searches_[kind]; }
    // Mean process CPU seconds of one search of the kind; 0 when there was none.
    double mean_search_cpu(SearchKind kind) const {
        return searches_[kind] > 0 ? search_cpu_[kind] / searches_[kind] : 0.0;
    }

  private:
    Clock& real_;
    CancelToken* running_ = nullptr;
    double seconds_;
    std::atomic<bool> opened_{false};
    std::atomic<bool> active_{false};
    std::atomic<bool> closed_{false};
    double cpu_start_ = 0.0, real_start_ = 0.0, cpu_end_ = 0.0, real_end_ = 0.0;
    // Touched by the flow's thread only (grabs and sleeps happen there).
    std::optional<SearchKind> pending_;
    double pending_cpu_ = 0.0;
    int searches_[3] = {0, 0, 0};
    double search_cpu_[3] = {0.0, 0.0, 0.0};
};

// Real time for the flow and the game; every sleep may close the stretch.
class StretchClock final : public Clock {
  public:
    StretchClock(Clock& real, Stretch& stretch) : real_(real), stretch_(stretch) {}
    double now() const override { return real_.now(); }
    void sleep(double seconds) override {
        stretch_.settle();
        real_.sleep(seconds);
        stretch_.tick();
    }

  private:
    Clock& real_;
    Stretch& stretch_;
};

// Passes input to the game and opens the stretch at the first throttle press.
class ThrottleWatch final : public platform::Input {
  public:
    ThrottleWatch(platform::Input& inner, Stretch& stretch) : inner_(inner), stretch_(stretch) {}
    void send_input(const platform::InputRecord& record) override {
        inner_.send_input(record);
        if (record.type == platform::InputRecord::kKeyboard && record.ki.wScan == kThrottleScan &&
            (record.ki.dwFlags & kKeyUpFlag) == 0) {
            stretch_.open();
        }
    }
    int system_metric(int index) override { return inner_.system_metric(index); }
    void left_button_down() override { inner_.left_button_down(); }
    void left_button_up() override { inner_.left_button_up(); }

  private:
    platform::Input& inner_;
    Stretch& stretch_;
};

// Passes grabs through; during the stretch tells the stretch which search began and adds up
// the CPU time the grabbing thread spends in the grab itself (the game's rendering, its
// desktop copy and the conversion to the grabber's pixel order).
class GrabWatch final : public platform::Screen {
  public:
    GrabWatch(platform::Screen& inner, Stretch& stretch) : inner_(inner), stretch_(stretch) {}
    std::optional<platform::ImageBuffer> grab_virtual(
        const std::optional<platform::Rect>& rect) override {
        if (!stretch_.active()) {
            return inner_.grab_virtual(rect);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stretch_.search_began(rect && bottom_ && *rect == *bottom_ ? kFinishCheck
                                  : rect && whole_ && *rect == *whole_ ? kVramCheck
                                                                       : kOtherSearch);
        }
        const double t0 = cpu_seconds(RUSAGE_THREAD);
        auto out = inner_.grab_virtual(rect);
        const double spent = cpu_seconds(RUSAGE_THREAD) - t0;
        std::lock_guard<std::mutex> lock(mutex_);
        grab_cpu_ += spent;
        return out;
    }
    platform::ImageBuffer grab_primary(const std::optional<platform::Rect>& rect) override {
        return inner_.grab_primary(rect);
    }
    platform::Size primary_size() override { return inner_.primary_size(); }

    void set_regions(std::optional<platform::Rect> bottom, std::optional<platform::Rect> whole) {
        std::lock_guard<std::mutex> lock(mutex_);
        bottom_ = bottom;
        whole_ = whole;
    }
    double grab_cpu() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return grab_cpu_;
    }

  private:
    platform::Screen& inner_;
    Stretch& stretch_;
    mutable std::mutex mutex_;
    std::optional<platform::Rect> bottom_, whole_;
    double grab_cpu_ = 0.0;
};

enum class Frames { stat, live };

struct StretchResult {
    bool ok = false;
    std::string error;
    double real_seconds = 0.0;
    double cpu_seconds = 0.0;
    double grab_cpu_seconds = 0.0;
    int finish_checks = 0, vram_checks = 0, other_searches = 0;
    double finish_check_cpu = 0.0, vram_check_cpu = 0.0;  // mean seconds of one
    double percent() const { return real_seconds > 0 ? 100.0 * cpu_seconds / real_seconds : 0.0; }
    // Without the CPU spent inside the grabs (the simulated game's rendering, the live noise).
    double bot_percent() const {
        return real_seconds > 0 ? 100.0 * (cpu_seconds - grab_cpu_seconds) / real_seconds : 0.0;
    }
};

// The race flow over the simulated game in real time, wired as the bot wires it.
StretchResult measure_driving_loop(double seconds, Frames frames) {
    testing::TempDir app;
    RealClock real;
    Stretch stretch(real, seconds);
    StretchClock clock(real, stretch);

    sim::Scenario scenario;  // 1920 x 1080 at the desktop's origin
    scenario.drive_time = 1.0e9;
    scenario.live_frames = frames == Frames::live;
    sim::World world(scenario, clock);
    sim::SimPlatform sim_platform(world, clock);
    ThrottleWatch input_watch(sim_platform.input, stretch);
    GrabWatch screen_watch(sim_platform.screen, stretch);

    testing::RecordingLog log;
    NullTrace trace;
    testing::DirectUi ui;
    testing::FlowStack stack({.clock = clock,
                              .screen = screen_watch,
                              .input = input_watch,
                              .windows = sim_platform.windows,
                              .log = log,
                              .trace = trace,
                              .ui = ui,
                              .app_dir = app.path()});
    stretch.stop_at_end(stack.running);
    stack.calibration.init_match_calibration();
    stack.start_up();
    stack.controls.update([&](ControlValues& v) { v.entry_share = scenario.valid_codes.front(); });
    stack.running.start();
    auto tail = [&log] {
        const std::vector<std::string> lines = log.lines();
        std::string out;
        for (std::size_t i = lines.size() > 10 ? lines.size() - 10 : 0; i < lines.size(); ++i) {
            out += "  " + lines[i] + "\n";
        }
        return out;
    };

    StretchResult result;
    if (!stack.game_window.check_and_focus_game()) {
        result.error = "the simulated game window was not found:\n" + tail();
        return result;
    }
    screen_watch.set_regions(stack.regions.region(RegionName::bottom),
                             stack.regions.region(RegionName::full));
    logic_race(stack.bot, 1);
    stack.running.stop();

    const sim::GroundTruth truth = world.truth();
    if (!stretch.closed()) {
        result.error = "the race flow ended before the measured stretch was over:\n" + tail();
        return result;
    }
    if (truth.races_finished != 0 || truth.screen != sim::ScreenId::Driving) {
        result.error =
            "the simulated race did not stay in its drive (screen " + truth.screen_name + ")";
        return result;
    }
    result.ok = true;
    result.real_seconds = stretch.real_elapsed();
    result.cpu_seconds = stretch.cpu_used();
    result.grab_cpu_seconds = screen_watch.grab_cpu();
    result.finish_checks = stretch.searches(kFinishCheck);
    result.vram_checks = stretch.searches(kVramCheck);
    result.other_searches = stretch.searches(kOtherSearch);
    result.finish_check_cpu = stretch.mean_search_cpu(kFinishCheck);
    result.vram_check_cpu = stretch.mean_search_cpu(kVramCheck);
    return result;
}

void describe(const char* backend, const StretchResult& r) {
    const double without_grabs =
        r.real_seconds > 0 ? 100.0 * (r.cpu_seconds - r.grab_cpu_seconds) / r.real_seconds : 0.0;
    const double nominal =
        100.0 * (r.finish_check_cpu / kFinishCheckSeconds + r.vram_check_cpu / kVramCheckSeconds);
    std::fprintf(stderr,
                 "# driving loop, backend %s: %.1f s real, %.2f s CPU (%.1f %% of one core)\n"
                 "#   %d finish checks over \"下\", %.0f ms CPU each; %d video-memory checks over "
                 "\"全界面\", %.0f ms CPU each; %d other searches\n"
                 "#   %.2f s CPU inside the frame grabs (the simulated game's rendering): %.1f %% "
                 "of one core without them\n"
                 "#   at the nominal cadence (a finish check every %.0f s, a video-memory check "
                 "every %.0f s) the checks would take %.1f %% of one core\n",
                 backend, r.real_seconds, r.cpu_seconds, r.percent(), r.finish_checks,
                 1000.0 * r.finish_check_cpu, r.vram_checks, 1000.0 * r.vram_check_cpu,
                 r.other_searches, r.grab_cpu_seconds, without_grabs, kFinishCheckSeconds,
                 kVramCheckSeconds, nominal);
}

int usage() {
    std::fprintf(stderr,
                 "usage: bench_driving_loop_bench [--reference] [--seconds=N] "
                 "[--frames=static|live|both]\n");
    return 2;
}

int run(int argc, char** argv) {
    bool reference = false;
    double seconds = 60.0;
    bool want_static = true;
    bool want_live = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--reference") {
            reference = true;
        } else if (arg.rfind("--seconds=", 0) == 0) {
            char* end = nullptr;
            seconds = std::strtod(arg.c_str() + 10, &end);
            if (end == arg.c_str() + 10 || *end != '\0' || !(seconds >= 1.0)) {
                return usage();
            }
        } else if (arg == "--frames=static") {
            want_live = false;
        } else if (arg == "--frames=live") {
            want_static = false;
        } else if (arg != "--frames=both") {
            return usage();
        }
    }
    // One stretch with the backend on the frames, its details to stderr and its line (the
    // bot's own share on live frames, the whole process's on static ones) to stdout.
    auto stretch = [&](MatchBackend backend, Frames frames, const char* label, const char* key) {
        set_default_match_backend(backend);
        const StretchResult r = measure_driving_loop(seconds, frames);
        if (!r.ok) {
            std::fprintf(stderr, "driving loop, backend %s: %s\n", label, r.error.c_str());
            return false;
        }
        describe(label, r);
        std::printf("%s=%.1f\n", key, frames == Frames::live ? r.bot_percent() : r.percent());
        std::fflush(stdout);
        return true;
    };
    if (reference && !stretch(MatchBackend::reference, Frames::stat, "reference",
                              "driving_loop_cpu_percent_reference")) {
        return 1;
    }
    if (want_static &&
        !stretch(MatchBackend::engine, Frames::stat, "engine", "driving_loop_cpu_percent")) {
        return 1;
    }
    if (want_live && !stretch(MatchBackend::engine, Frames::live, "engine (live frames)",
                              "driving_loop_live_cpu_percent")) {
        return 1;
    }
    return 0;
}

}  // namespace
}  // namespace korvane

int main(int argc, char** argv) {
    return korvane::run(argc, argv);
}
