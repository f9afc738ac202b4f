// Stops at random moments of real race, buy and super-wheelspin runs: the bot runs one task through
// the pipeline against the simulated game in virtual time, and a stop arrives after a seeded number
// of the bot's actions on the game (input records sent and screen grabs), from a stop button on the
// UI thread or from F8 on the hotkey listener's thread. Afterwards the game's ground truth must
// show nothing held, the cars counted must be the cars the game sold or whose skill path it
// unlocked, and the window must be idle. The seeded sweeps play on still pictures; the live
// sweeps stop the same runs on a running game's frames at a few moments each.

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/headless_ui.h"
#include "app/korvane_bot.h"
#include "flows/flow_cj.h"
#include "sim/catalogue.h"
#include "sim/sim_platform.h"
#include "sim/world.h"
#include "testsupport/source_tree.h"
#include "testsupport/temp_dir.h"

namespace korvane {
namespace {

using testing::source_resources;

// The bot's actions on the game, counted; a waiter wakes when a count is reached or the run
// has ended by itself.
class ActionCounter {
  public:
    static constexpr long kUntilTheEnd = std::numeric_limits<long>::max();

    void tick() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    void run_finished() {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
        changed_.notify_all();
    }
    // True when `n` actions were seen before the run ended (waits for the end when `n` is
    // kUntilTheEnd).
    bool wait_for(long n) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return count_ >= n || finished_; });
        return count_ >= n;
    }
    long count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    long count_ = 0;
    bool finished_ = false;
};

class CountingInput : public platform::Input {
  public:
    CountingInput(platform::Input& inner, ActionCounter& counter)
        : inner_(inner), counter_(counter) {}
    void send_input(const platform::InputRecord& record) override {
        inner_.send_input(record);
        counter_.tick();
    }
    int system_metric(int index) override { return inner_.system_metric(index); }
    void left_button_down() override {
        inner_.left_button_down();
        counter_.tick();
    }
    void left_button_up() override {
        inner_.left_button_up();
        counter_.tick();
    }

  private:
    platform::Input& inner_;
    ActionCounter& counter_;
};

class CountingScreen : public platform::Screen {
  public:
    CountingScreen(platform::Screen& inner, ActionCounter& counter)
        : inner_(inner), counter_(counter) {}
    std::optional<platform::ImageBuffer> grab_virtual(
        const std::optional<platform::Rect>& rect) override {
        counter_.tick();
        return inner_.grab_virtual(rect);
    }
    platform::ImageBuffer grab_primary(const std::optional<platform::Rect>& rect) override {
        counter_.tick();
        return inner_.grab_primary(rect);
    }
    platform::Size primary_size() override { return inner_.primary_size(); }

  private:
    platform::Screen& inner_;
    ActionCounter& counter_;
};

// What the game's frames are: still pictures, or a running game's (no two grabs the same).
enum class Frames { still, live };

sim::Scenario short_races(Frames frames) {
    sim::Scenario s;
    s.search_delay = {0.3, 0.0};
    s.client_size = {1280, 720};
    s.drive_time = 3.0;
    // The seeded sweeps play dozens of runs each on still pictures (on live frames they would
    // take several times as long as the rest of the suites together); the live sweeps stop
    // at a few moments of a run.
    s.live_frames = frames == Frames::live;
    return s;
}

constexpr int kRaces = 2;
constexpr const char* kIdleStatus =
    "[状态] 待机 | 当前任务 等待中 | 任务进度 0 / 0 | 大循环 0 / 0 | 本任务耗时 00:00:00 | "
    "总运行时间 00:00:00";
constexpr const char* kStopLine = "!!! 任务已停止，所有物理按键状态已强制重置";

constexpr int kPurchases = 2;
constexpr int kWheelspins = 2;

// What a run plays: two races, two purchases or two super wheelspins; it ends after that task.
enum class RunTask { race, buy, cj };

// How many races, purchases or wheelspins a run plays: the live sweeps' runs play one, which
// halves their cost and still passes every step of the task.
int task_count(RunTask task, Frames frames) {
    if (frames == Frames::live) {
        return 1;
    }
    switch (task) {
        case RunTask::race:
            return kRaces;
        case RunTask::buy:
            return kPurchases;
        case RunTask::cj:
            return kWheelspins;
    }
    return kRaces;
}

// The default garage with new copies of the consumable car and the points to spend on them.
sim::Scenario scenario_for(RunTask task, Frames frames = Frames::still) {
    sim::Scenario s = short_races(frames);
    if (task == RunTask::cj) {
        // The new copies first on their maker's first page, before the used ones.
        for (const sim::OwnedCars& run : sim::default_garage()) {
            if (run.model == "marlow_sprite") {
                s.owned_cars.push_back({"consumable", kWheelspins + 1, true, false, 0});
            }
            s.owned_cars.push_back(run);
        }
        s.skill_points = 40;
    }
    return s;
}

const char* start_step(RunTask task) {
    switch (task) {
        case RunTask::race:
            return "race";
        case RunTask::buy:
            return "buy";
        case RunTask::cj:
            return "cj";
    }
    return "race";
}

// One bot over one fresh simulated game, with a run of one task.
struct SimulatedRun {
    explicit SimulatedRun(const std::filesystem::path& app_dir, RunTask run_task = RunTask::race,
                          Frames frames = Frames::still)
        : task(run_task),
          count(task_count(run_task, frames)),
          world(scenario_for(run_task, frames), clock),
          sim_platform(world, clock),
          input(sim_platform.input, counter),
          screen(sim_platform.screen, counter),
          bundle{clock,
                 screen,
                 input,
                 sim_platform.windows,
                 sim_platform.hotkeys,
                 sim_platform.system,
                 sim_platform.detector},
          ui(clock, out, false) {
        ui.start();
        bot = std::make_unique<KorvaneBot>(bundle, ui, app_dir, source_resources(), console);
        bot->wait_background_init();
        bot->controls.update([this](ControlValues& v) {
            v.entry_race = std::to_string(count);
            v.entry_car = std::to_string(count);
            v.entry_cj = std::to_string(count);
            v.entry_share = "123456789";
            v.var_chk1 = false;  // the run ends after the race task
            v.var_chk2 = false;  // or after the buy task
            v.var_chk3 = false;  // or after the super wheelspin
        });
        bot->run.set_on_run_finished([this] { counter.run_finished(); });
    }
    ~SimulatedRun() {
        bot->shutdown();
        ui.quit();
        bot.reset();
    }

    void start() {
        ui.call_and_wait([this] { bot->start_pipeline(start_step(task)); });
    }
    std::string status_line() {
        ui.call_and_wait([] {});  // what the stop posted has run
        std::string status;
        ui.call_and_wait([&] { status = ui.status_line(); });
        return status;
    }
    // How often `text` was printed (read on the UI thread, which writes the output).
    int printed(const std::string& text) {
        std::string all;
        ui.call_and_wait([&] { all = out.str(); });
        int n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            ++n;
        }
        return n;
    }

    RunTask task;
    int count;  // races, purchases or wheelspins
    VirtualClock clock;
    sim::World world;
    sim::SimPlatform sim_platform;
    ActionCounter counter;
    CountingInput input;
    CountingScreen screen;
    platform::Platform bundle;
    std::ostringstream out;
    std::ostringstream console;
    HeadlessUi ui;
    std::unique_ptr<KorvaneBot> bot;
};

// Starts the run and stops it once it has taken `stop_after` actions on the game, by F8
// through the hotkey listener or by the window's stop button, then waits for its worker.
void start_and_stop(SimulatedRun& run, long stop_after, bool from_listener) {
    run.start();
    std::thread stopper([&] {
        run.counter.wait_for(stop_after);
        if (from_listener) {
            run.sim_platform.hotkeys.press(platform::kVkF8);
        } else {
            run.ui.call_and_wait([&] { run.bot->stop_all(); });
        }
    });
    stopper.join();
    run.bot->run.join_worker();
}

// The super-wheelspin run against the world: how many new copies carry the whole path, and
// that every copy that was not a new copy of the consumable car is untouched and every new
// one holds a part of the path walked from its start.
struct WheelspinTruth {
    int walked = 0;
    bool only_new_copies_touched = true;
    bool only_path_prefixes = true;
};

WheelspinTruth wheelspin_truth(const sim::GroundTruth& truth) {
    const std::vector<std::string> path = {"right", "up", "up", "up", "left"};
    std::vector<std::uint16_t> prefixes = {0};
    for (std::size_t n = 0; n <= path.size(); ++n) {
        prefixes.push_back(mastery_cells_of_path({path.begin(), path.begin() + n}));
    }
    const std::uint16_t full = prefixes.back();
    WheelspinTruth out;
    const sim::Scenario start = scenario_for(RunTask::cj);
    // The copies in the scenario's order, each with the run it came from.
    int index = 0;
    for (const auto& car : truth.cars) {
        int at = 0;
        const sim::OwnedCars* from = nullptr;
        for (const auto& run : start.owned_cars) {
            if (index < at + run.count) {
                from = &run;
                break;
            }
            at += run.count;
        }
        const bool was_new = from != nullptr && from->is_new;
        if (!was_new) {
            out.only_new_copies_touched &= from != nullptr && car.mastery == from->mastery;
        } else {
            out.only_path_prefixes &=
                std::find(prefixes.begin(), prefixes.end(), car.mastery) != prefixes.end();
            out.walked += car.mastery == full;
        }
        ++index;
    }
    return out;
}

// When a run is stopped: after this many of its actions, by F8 through the hotkey listener or
// by the window's stop button.
struct StopMoment {
    long after = 0;
    bool from_listener = false;
};

// `count` seeded moments over a run of `actions` actions, F8 and the button in turn.
std::vector<StopMoment> seeded_moments(long actions, int count, unsigned seed_factor) {
    std::vector<StopMoment> moments;
    for (int seed = 1; seed <= count; ++seed) {
        std::mt19937 rng(static_cast<unsigned>(seed) * seed_factor);
        moments.push_back(
            {std::uniform_int_distribution<long>(0, actions - 1)(rng), seed % 2 == 0});
    }
    return moments;
}

// `count` moments evenly spread over a run of `actions` actions (none at its very start or
// end), F8 and the button in turn.
std::vector<StopMoment> spread_moments(long actions, int count) {
    std::vector<StopMoment> moments;
    for (int i = 1; i <= count; ++i) {
        moments.push_back({actions * i / (count + 1), i % 2 == 0});
    }
    return moments;
}

// The actions of a run of `task` left alone, after checking that it played as set.
long actions_of_a_run(const std::filesystem::path& app_dir, RunTask task, Frames frames) {
    SimulatedRun run(app_dir, task, frames);
    run.start();
    run.counter.wait_for(ActionCounter::kUntilTheEnd);
    run.bot->run.join_worker();
    const sim::GroundTruth truth = run.world.truth();
    EXPECT_EQ(run.bot->run.last_run_ending(), RunEnding::kUnticked);
    EXPECT_TRUE(truth.keys_held.empty());
    EXPECT_FALSE(truth.left_button_down);
    EXPECT_EQ(run.status_line(), kIdleStatus);
    switch (task) {
        case RunTask::race:
            EXPECT_EQ(truth.races_finished, run.count);
            EXPECT_EQ(run.bot->run.counters.done(TaskKind::race), run.count);
            break;
        case RunTask::buy:
            EXPECT_EQ(truth.cars_bought, run.count);
            EXPECT_EQ(run.bot->run.counters.total_bought(), run.count);
            break;
        case RunTask::cj: {
            const WheelspinTruth walked = wheelspin_truth(truth);
            EXPECT_EQ(walked.walked, run.count);
            EXPECT_EQ(run.bot->run.counters.done(TaskKind::cj), run.count);
            EXPECT_TRUE(walked.only_new_copies_touched);
            break;
        }
    }
    return run.counter.count();
}

// Runs of `task` stopped at each moment: nothing held, the window idle, one stop sequence,
// and the counters what the game's ground truth says was done.
void sweep(const std::filesystem::path& app_dir, RunTask task, Frames frames,
           const std::vector<StopMoment>& moments) {
    for (const StopMoment& moment : moments) {
        SCOPED_TRACE("stop after " + std::to_string(moment.after) + " actions" +
                     (moment.from_listener ? " (F8)" : " (stop button)"));
        SimulatedRun run(app_dir, task, frames);
        start_and_stop(run, moment.after, moment.from_listener);

        const sim::GroundTruth truth = run.world.truth();
        EXPECT_TRUE(truth.keys_held.empty());
        EXPECT_FALSE(truth.left_button_down);
        EXPECT_FALSE(run.bot->run.is_running.running());
        EXPECT_FALSE(run.bot->run.worker_active());
        switch (task) {
            case RunTask::race:
                // A race is counted only once the world has finished it.
                EXPECT_LE(run.bot->run.counters.done(TaskKind::race), truth.races_finished);
                break;
            case RunTask::buy:
                // Every car the game sold is counted once, and nothing the game did not sell.
                EXPECT_EQ(run.bot->run.counters.total_bought(), truth.cars_bought);
                EXPECT_EQ(run.bot->run.counters.done(TaskKind::buy), truth.cars_bought);
                EXPECT_EQ(truth.purchases_refused, 0);
                break;
            case RunTask::cj: {
                const WheelspinTruth walked = wheelspin_truth(truth);
                EXPECT_EQ(run.bot->run.counters.done(TaskKind::cj), walked.walked);
                EXPECT_TRUE(walked.only_new_copies_touched);
                EXPECT_TRUE(walked.only_path_prefixes);
                break;
            }
        }
        EXPECT_EQ(run.status_line(), kIdleStatus);
        // One stop sequence: the worker's own stop at its end has no effect.
        EXPECT_EQ(run.printed(kStopLine), 1);
    }
}

TEST(StopSweep, StopsAtRandomMomentsOfRealRaceRunsLeaveNothingHeld) {
    testing::TempDir app_dir;
    const long actions = actions_of_a_run(app_dir / "app", RunTask::race, Frames::still);
    ASSERT_GT(actions, 100);
    sweep(app_dir / "app", RunTask::race, Frames::still, seeded_moments(actions, 50, 1));
}

TEST(StopSweep, StopsAtRandomMomentsOfBuyRunsCountExactlyTheCarsTheGameSold) {
    testing::TempDir app_dir;
    const long actions = actions_of_a_run(app_dir / "app", RunTask::buy, Frames::still);
    ASSERT_GT(actions, 20);
    sweep(app_dir / "app", RunTask::buy, Frames::still, seeded_moments(actions, 25, 1));
}

TEST(StopSweep, StopsAtRandomMomentsOfSuperWheelspinRunsCountExactlyTheCarsWalked) {
    testing::TempDir app_dir;
    const long actions = actions_of_a_run(app_dir / "app", RunTask::cj, Frames::still);
    ASSERT_GT(actions, 50);
    sweep(app_dir / "app", RunTask::cj, Frames::still, seeded_moments(actions, 25, 7919u));
}

// The same on a running game's frames: runs of one race, purchase or wheelspin, each stopped
// at two moments (the stop button at a third of its actions, F8 at two thirds).
constexpr int kLiveStops = 2;

TEST(LiveStopSweep, StopsDuringRaceRunsLeaveNothingHeld) {
    testing::TempDir app_dir;
    const long actions = actions_of_a_run(app_dir / "app", RunTask::race, Frames::live);
    ASSERT_GT(actions, 100);
    sweep(app_dir / "app", RunTask::race, Frames::live, spread_moments(actions, kLiveStops));
}

TEST(LiveStopSweep, StopsDuringBuyRunsCountExactlyTheCarsTheGameSold) {
    testing::TempDir app_dir;
    const long actions = actions_of_a_run(app_dir / "app", RunTask::buy, Frames::live);
    ASSERT_GT(actions, 20);
    sweep(app_dir / "app", RunTask::buy, Frames::live, spread_moments(actions, kLiveStops));
}

TEST(LiveStopSweep, StopsDuringSuperWheelspinRunsCountExactlyTheCarsWalked) {
    testing::TempDir app_dir;
    const long actions = actions_of_a_run(app_dir / "app", RunTask::cj, Frames::live);
    ASSERT_GT(actions, 50);
    sweep(app_dir / "app", RunTask::cj, Frames::live, spread_moments(actions, kLiveStops));
}

}  // namespace
}  // namespace korvane
