#pragma once

// The race task wired over the simulated game (the flow stack of the bot's components over
// the simulated platform), in virtual time, all on the test thread.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "flowstack/flow_stack.h"
#include "sim/sim_platform.h"
#include "sim/world.h"
#include "testsupport/direct_ui.h"
#include "testsupport/recording_log.h"
#include "testsupport/temp_dir.h"

namespace korvane::race_test {

using LinesLog = testing::RecordingLog;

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

using QuietUi = testing::DirectUi;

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
        const bool key_down =
            record.type == platform::InputRecord::kKeyboard && (record.ki.dwFlags & 0x2u) == 0;
        if (key_down && record.ki.wScan == 0x11 && on_throttle) {
            on_throttle();
        }
        if (key_down && on_key_down) {
            on_key_down(record.ki.wScan);
        }
    }
    // Called after each key press (its scan code) has reached the game.
    std::function<void(std::uint16_t)> on_key_down;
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
        stack.start_up();
        set_share_code(share_code);
        stack.bot.update_running_ui = [this](const std::string& task, std::int64_t current,
                                             std::int64_t maximum) {
            progress.push_back(task + " " + std::to_string(current) + "/" +
                               std::to_string(maximum));
        };
        running.start();
    }

    // Finds and frames the game as a run's start does.
    bool focus() { return stack.game_window.check_and_focus_game(); }
    // Frames the regions on the game's client area without the calibration searches, which
    // are the game window's concern and cost many whole-picture matches.
    bool frame() {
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
    const double clock_start = clock.now();  // the session's start, for scenario moments
    sim::World world;
    sim::SimPlatform sim_platform;
    LossyInput lossy{sim_platform.input};
    LinesLog log;
    SnapshotTrace trace;
    QuietUi ui;
    testing::FlowStack stack{{.clock = clock,
                              .screen = sim_platform.screen,
                              .input = lossy,
                              .windows = sim_platform.windows,
                              .log = log,
                              .trace = trace,
                              .ui = ui,
                              .app_dir = tmp / "app"}};
    std::vector<std::string> progress;

    // The parts of the stack the tests reach.
    SharedControlValues& controls = stack.controls;
    Settings& settings = stack.settings;
    Regions& regions = stack.regions;
    CancelToken& running = stack.running;
    RunCounters& counters = stack.counters;
    Menu& menu = stack.menu;
    FlowBot& bot = stack.bot;
};

}  // namespace korvane::race_test
