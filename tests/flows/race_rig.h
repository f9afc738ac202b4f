#pragma once

// The race task wired over the simulated game: real regions, template store (the factory
// reference images), calibration, matchers, input injection, menu and game window, in
// virtual time, all on the test thread.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics/trace.h"
#include "flows/flow_bot.h"
#include "game_control/game_window.h"
#include "game_control/menu.h"
#include "input/input_injector.h"
#include "recognition/calibration.h"
#include "recognition/image_matcher.h"
#include "recognition/regions.h"
#include "recognition/template_store.h"
#include "settings/app_resources.h"
#include "settings/config.h"
#include "settings/control_values.h"
#include "sim/sim_platform.h"
#include "sim/world.h"
#include "support/clock.h"
#include "support/log_sink.h"
#include "support/ui_port.h"
#include "testsupport/temp_dir.h"

namespace korvane::race_test {

inline std::filesystem::path source_resources() {
    if (const char* root = std::getenv("KORVANE_SOURCE_DIR")) {
        return std::filesystem::path(root) / "resources";
    }
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "resources";
}

class LinesLog : public LogSink {
  public:
    void log(std::string_view message, std::string_view level = {}) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(message);
            levels_.emplace_back(level);
        }
        if (on_line) {
            on_line(std::string(message));
        }
    }
    // Called on the logging thread after each line is recorded (set before the flow runs).
    std::function<void(const std::string&)> on_line;
    // The lines that begin with `prefix`, in order.
    std::vector<std::string> with_prefix(const std::string& prefix) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& l : lines_) {
            if (l.rfind(prefix, 0) == 0) {
                out.push_back(l);
            }
        }
        return out;
    }
    // The lines logged after the first line equal to `line` (all of them when never logged).
    std::vector<std::string> after(const std::string& line) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find(lines_.begin(), lines_.end(), line);
        return std::vector<std::string>(it == lines_.end() ? lines_.begin() : it + 1, lines_.end());
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    int count(const std::string& line) const {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto& l : lines_) {
            n += l == line ? 1 : 0;
        }
        return n;
    }
    bool has(const std::string& line) const { return count(line) > 0; }
    // Every line, one a line, for failure messages.
    std::string text() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string out;
        for (const auto& l : lines_) {
            out += l + "\n";
        }
        return out;
    }
    // The level given with the first line equal to `line`; "?" when never logged.
    std::string level_of(const std::string& line) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (lines_[i] == line) {
                return levels_[i];
            }
        }
        return "?";
    }
    bool has_prefix(const std::string& prefix) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& l : lines_) {
            if (l.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::string> levels_;
};

class SnapshotTrace : public TraceSink {
  public:
    void record_diagnostic_log(const std::string&, const std::string&,
                               const std::string&) override {}
    void record_diagnostic_match(const MatchEvent&) override {}
    std::optional<std::string> capture_diagnostic_snapshot(const SnapshotRequest& r) override {
        std::lock_guard<std::mutex> lock(mutex_);
        snapshots.push_back(r);
        return std::nullopt;
    }
    std::vector<SnapshotRequest> taken() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return snapshots;
    }
    // The snapshots requested under `name`, in order.
    std::vector<SnapshotRequest> taken(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<SnapshotRequest> out;
        for (const auto& r : snapshots) {
            if (r.name == name) {
                out.push_back(r);
            }
        }
        return out;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<SnapshotRequest> snapshots;
};

class QuietUi : public UiPort {
  public:
    void ui_call(std::function<void()> fn) override { fn(); }
};

// Input to the game that can lose throttle presses, as a game that missed them would.
class LossyInput : public platform::Input {
  public:
    explicit LossyInput(platform::Input& inner) : inner_(inner) {}
    void send_input(const platform::InputRecord& record) override {
        if (record.type == platform::InputRecord::kKeyboard && record.ki.wScan == 0x11 &&
            (record.ki.dwFlags & 0x2u) == 0 && drop_throttle_presses > 0) {
            --drop_throttle_presses;
            return;
        }
        if (record.type == platform::InputRecord::kKeyboard && drop_count > 0 &&
            record.ki.wScan == drop_scan && (record.ki.dwFlags & 0x2u) == 0) {
            --drop_count;
            return;
        }
        inner_.send_input(record);
        if (record.type == platform::InputRecord::kKeyboard && record.ki.wScan == 0x11 &&
            (record.ki.dwFlags & 0x2u) == 0 && on_throttle) {
            on_throttle();
        }
    }
    // Called after each throttle press has reached the game.
    std::function<void()> on_throttle;
    int system_metric(int index) override { return inner_.system_metric(index); }
    void left_button_down() override { inner_.left_button_down(); }
    void left_button_up() override { inner_.left_button_up(); }

    std::atomic<int> drop_throttle_presses{0};
    // Presses of this scan code that are lost, while drop_count lasts.
    std::uint16_t drop_scan = 0;
    int drop_count = 0;

  private:
    platform::Input& inner_;
};

struct RaceRig {
    explicit RaceRig(sim::Scenario scenario, const std::string& share_code = "123456789")
        : world(std::move(scenario), clock), sim_platform(world, clock) {
        std::ostringstream console;
        resources.auto_extract_images(console);
        settings.load_config();
        ControlValues values = settings.initial_control_values();
        values.entry_share = share_code;
        controls.set(values);
        regions.init_regions();
        running.start();
    }

    // Finds and frames the game as a run's start does.
    bool focus() { return game_window.check_and_focus_game(); }
    // Frames the regions on the game's client area without the calibration searches, which
    // are the game window's concern and cost many whole-picture matches.
    bool frame() {
        const sim::GroundTruth truth = world.truth();
        (void)truth;
        const auto w = world.window(sim::kGameWindow);
        if (!w) {
            return false;
        }
        regions.update_regions_by_window(w->origin.x, w->origin.y, w->client.width,
                                         w->client.height);
        return true;
    }
    void set_share_code(const std::string& code) {
        controls.update([&](ControlValues& v) { v.entry_share = code; });
    }
    // The keys pressed in the world since its event `from` (an index into its event log).
    std::vector<std::string> keys_pressed_since(std::size_t from) {
        const auto events = world.truth().events;
        std::vector<std::string> keys;
        for (std::size_t i = from; i < events.size(); ++i) {
            if (events[i].rfind("key down ", 0) == 0) {
                keys.push_back(events[i].substr(9));
            }
        }
        return keys;
    }
    std::size_t event_count() { return world.truth().events.size(); }
    // Game input received, in order, of one kind ("key down 1", "click ...").
    std::vector<std::string> events_with_prefix(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& e : world.truth().events) {
            if (e.rfind(prefix, 0) == 0) {
                out.push_back(e);
            }
        }
        return out;
    }

    testing::TempDir tmp;
    VirtualClock clock;
    sim::World world;
    sim::SimPlatform sim_platform;
    LossyInput lossy{sim_platform.input};
    LinesLog log;
    SnapshotTrace trace;
    QuietUi ui;
    SharedControlValues controls;
    CancelToken running;
    RunCounters counters;
    std::vector<std::string> progress;

    AppResources resources{tmp / "app", source_resources()};
    Settings settings{resources.user_config_file(), log, ui, controls};
    Regions regions{sim_platform.screen};
    Calibration* calibration_ptr = nullptr;
    TemplateStore templates{resources, log,
                            [this] { return calibration_ptr->get_scales_to_try(false); }};
    NullCalibrationView view;
    Calibration calibration{regions, templates, clock, log, view};
    int wired = (calibration_ptr = &calibration, 0);
    InputInjector input{lossy, clock, running, regions};
    Matcher matcher{regions, templates, calibration, clock, log, trace, running};
    GameWindow game_window{sim_platform.windows, clock, log, regions, calibration};
    Menu menu{matcher, input, clock, log, resources, regions, running, game_window};
    FlowBot bot{.input = input,
                .matcher = matcher,
                .menu = menu,
                .regions = regions,
                .templates = templates,
                .calibration = calibration,
                .settings = settings,
                .controls = controls,
                .log = log,
                .trace = trace,
                .clock = clock,
                .is_running = running,
                .counters = counters,
                .update_running_ui = [this](const std::string& task, std::int64_t current,
                                            std::int64_t maximum) {
                    progress.push_back(task + " " + std::to_string(current) + "/" +
                                       std::to_string(maximum));
                }};
};

}  // namespace korvane::race_test
