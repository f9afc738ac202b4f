#pragma once

// Run control: starting a run of the task pipeline, the pipeline worker that chains the race,
// buy and super-wheelspin tasks, global loops, the recovery budget and the purchase limit,
// the one stop sequence every run ends through, and the global hotkeys F8 and F3.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/run_guard.h"
#include "app/run_stats.h"
#include "flows/run_counters.h"
#include "platform/platform.h"
#include "settings/config.h"
#include "settings/control_values.h"
#include "support/clock.h"
#include "support/log_sink.h"
#include "support/ui_port.h"

namespace korvane {

inline constexpr int MAX_RECOVERIES = 10;
inline constexpr std::int64_t kCreditsPerCar = 86000;

// Why the game lookup at a run's start failed.
enum class GameMissing {
    not_found,    // no process, no usable id, no window, or the lookup failed
    splash_only,  // only the start-up splash window
};

// Why a recovery failed.
enum class RecoveryFailure {
    menu_not_reached,  // the menu return gave up
    game_gone,         // the game window was not found any more
    video_memory,      // the video-memory error was on screen
};

// The operations the pipeline calls out to: finding the game, recovering to the main menu and
// the three task flows (each takes its target count). The bot wires them; tests fake them.
// An operation that is not wired counts as a failure.
struct TaskFlows {
    std::function<bool()> check_and_focus_game;
    std::function<bool()> attempt_recovery;
    // Why the last check_and_focus_game / attempt_recovery returned false; when not wired,
    // not_found / menu_not_reached.
    std::function<GameMissing()> why_game_missing;
    std::function<RecoveryFailure()> why_recovery_failed;
    std::function<bool(int)> logic_race;
    std::function<bool(int)> logic_buy_car;
    std::function<bool(int)> logic_super_wheelspin;
};

// Why the last pipeline run ended.
enum class RunEnding {
    kNone,               // no run has ended yet
    kNoGame,             // the game window could not be found at the start
    kSplashOnly,         // at the start the game showed only its start-up splash window
    kCycleComplete,      // the set number of global loops is done
    kUnticked,           // the finished task's check box was not ticked
    kBuyLimit,           // the purchase limit was reached and the super wheelspin done
    kInvalidBlueprint,   // the race task found the blueprint invalid
    kRecoveryExhausted,  // eleven consecutive failures
    kRecoveryFailed,     // a recovery itself failed
    kVideoMemory,        // a recovery stopped at the video-memory error
    kGameClosed,         // a recovery found the game gone (closed or crashed)
    kStopped,            // stopped from outside (button, F8, signal)
    kScheduled,          // the schedule's stop time came
};

// What a run's record and its notices are told at its start and at its end.
struct RunStartInfo {
    bool template_test = false;  // the F3 template test rather than the task cycle
    std::string start_step;      // "race", "buy" or "cj"; empty for the template test
    double started_at = 0.0;
    std::int64_t cr_amount = 0;
    std::optional<int> purchase_limit;
};
struct RunEndInfo {
    RunEnding ending = RunEnding::kStopped;
    std::string final_line;  // the line that told why the run ended (a fatal or the stop line)
    int recoveries = 0;
    int loops = 0;
};

// The other components a run touches. Every member may be left empty.
struct RunHooks {
    // Writes the window's values to the settings file (UI thread).
    std::function<void()> save_config;
    std::function<void(const std::string& session_name)> start_diagnostic_trace_session;
    std::function<void()> finish_diagnostic_trace_session;
    // Releases one key by its name in the key table.
    std::function<void(const std::string& key)> hw_key_up;
    // Releases the left mouse button.
    std::function<void()> left_button_up;
    // Every key name of the key table, in table order.
    std::vector<std::string> key_table;
    // The body of the F3 template test run, on its worker; F3 logs a placeholder line while
    // it is empty. The run is stopped through stop_all after it returns (or throws).
    std::function<void()> template_test_runner;
    // Called once a run is claimed, before anything else of it (per-run state of other parts).
    std::function<void()> on_run_started;
    // Called by the pipeline worker as its last action, after the stop sequence.
    std::function<void()> on_run_finished;
    // F8 was pressed (on the hotkey listener's thread), before the stop it asks for: F8 also
    // ends what waits after a run, such as the after-run countdown.
    std::function<void()> on_stop_key;

    // The run's record and notices. on_run_begun: once the run's state is set, before its
    // worker starts; on_task_ended: a task flow returned (on the worker); on_recovery_started:
    // the global recovery begins, `attempt` of MAX_RECOVERIES; on_run_ended: on the worker,
    // after the stop sequence (pipeline and F3 runs alike), before on_run_finished.
    std::function<void(const RunStartInfo&)> on_run_begun;
    std::function<void(TaskKind task, bool ok)> on_task_ended;
    std::function<void(int attempt)> on_recovery_started;
    std::function<void(const RunEndInfo&)> on_run_ended;
};

const char* run_ending_name(RunEnding ending);

class RunControl {
  public:
    RunControl(Clock& clock, UiPort& ui, LogSink& log, SharedControlValues& controls,
               Settings& settings, platform::HotkeyListener& hotkeys);
    // Stops a live run and waits for the worker.
    ~RunControl();
    RunControl(const RunControl&) = delete;
    RunControl& operator=(const RunControl&) = delete;

    // Wiring, before the first run.
    void set_flows(TaskFlows flows);
    void set_hooks(RunHooks hooks);
    // Replaces only the hook called at the worker's end.
    void set_on_run_finished(std::function<void()> fn);

    // UI thread. start_step: "race", "buy" or "cj".
    void start_pipeline(const std::string& start_step);
    // Any thread; only the caller that clears the run flag runs the sequence (and gets true).
    bool stop_all();
    void start_hotkey_listener();
    void stop_hotkey_listener();
    // F3: claims the run and starts the template test on a worker of its own; any thread.
    // Refused with a log line while a run is live.
    void start_test_find_image();

    // The capture dialog's screenshot holds the run while it focuses the game and grabs it,
    // as the F3 test does: a start meanwhile is refused with its line, and F8 (or a stop
    // button) clears the run flag, which the capture checks before it grabs. Releasing the
    // claim ends the run quietly (nothing was pressed); a run started after a stop is left
    // alone.
    class CaptureClaim {
      public:
        CaptureClaim(CaptureClaim&& other) noexcept
            : run_(std::exchange(other.run_, nullptr)), generation_(other.generation_) {}
        CaptureClaim& operator=(CaptureClaim&&) = delete;
        ~CaptureClaim();

      private:
        friend class RunControl;
        CaptureClaim(RunControl& run, std::uint64_t generation)
            : run_(&run), generation_(generation) {}
        RunControl* run_;
        std::uint64_t generation_;
    };
    // None (and a log line) while a run or a test is live. Any thread but the UI thread's
    // start handlers.
    [[nodiscard]] std::optional<CaptureClaim> claim_for_capture();
    // True while a capture holds the run.
    [[nodiscard]] bool capture_active() const { return capture_active_.load(); }

    // Waits until the worker started last has ended (not on the worker itself).
    void join_worker();
    // True while a pipeline worker is between its start and its last action.
    bool worker_active() const { return worker_active_.load(); }
    RunEnding last_run_ending() const { return last_ending_.load(); }

    RunStats& stats() { return stats_; }
    // The race start notice counts as answered with OK for the rest of the process.
    void accept_race_notice() { race_notice_shown_.store(true); }
    // The clock every step of a run waits on: after each sleep it lets the watchdog and the
    // schedule look at the time.
    Clock& guarded_clock() { return guarded_clock_; }
    // Global recoveries begun in the current (or last) run.
    int recoveries_used() const { return recoveries_.load(); }
    // Counted progress of the current run: races, purchases, super wheelspins, skill cells,
    // the main menu reached.
    std::uint64_t progress_count() const;

    // Every key of the key table, then the extra list, then the left mouse button. Any
    // thread; the stop sequence and the loss of the game window call it.
    void release_all_inputs();

    // The run flag (claimed by a compare-exchange at a start, by an exchange at the stop).
    CancelToken is_running;
    // The counters and flags of the current run, written by the flows on the worker.
    RunCounters counters;

  private:
    // Claims the run flag for a new run (pipeline, F3 test or capture); false when taken.
    bool claim_run();
    void release_capture(std::uint64_t generation);
    // Checks the counts and the credit amount of the window; a value that cannot be read is
    // shown beside its entry and in one log line, and false is returned (UI thread).
    bool run_entries_readable();
    void runner(const std::string& start_step);
    RunEnding run_steps(const std::string& start_step);
    // Posts the global loop to the run status display; shown only while the run lasts.
    void post_loop_progress(LoopProgress loop);
    void on_hotkey(int vk);
    // Logs the line that decides how the run ends and keeps it for the run's record.
    void log_ending(const std::string& line);
    // After every sleep of the guarded clock: acts on the watchdog's and the schedule's verdict.
    void check_guards();
    void begin_run_record(const RunStartInfo& info);
    void end_run_record(RunEnding ending);

    Clock& clock_;
    WatchedClock guarded_clock_;
    UiPort& ui_;
    LogSink& log_;
    SharedControlValues& controls_;
    Settings& settings_;
    platform::HotkeyListener& hotkeys_;
    RunStats stats_;
    TaskFlows flows_;
    RunHooks hooks_;

    std::mutex thread_mutex_;  // guards current_thread
    std::thread current_thread;
    std::atomic<bool> worker_active_{false};
    std::atomic<RunEnding> last_ending_{RunEnding::kNone};
    std::atomic<bool> listener_started_{false};
    std::mutex claim_mutex_;        // orders the claims of the run flag and a capture's release
    std::uint64_t generation_ = 0;  // claims so far (under claim_mutex_)
    std::atomic<bool> capture_active_{false};
    // The race start notice is shown once per process.
    std::atomic<bool> race_notice_shown_{false};

    RunGuard guard_;
    std::atomic<double> run_started_at_{0.0};
    std::atomic<bool> schedule_reached_{false};
    std::atomic<int> recoveries_{0};
    std::mutex ending_line_mutex_;  // guards ending_line_
    std::string ending_line_;
};

}  // namespace korvane
