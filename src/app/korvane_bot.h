#pragma once

// The bot context: the one object that holds the run state, the settings, the recognition
// caches and the links to the window, owning one component per subsystem. The components are
// built in start-up order and wired by constructor references.

#include <atomic>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/after_run.h"
#include "app/run_control.h"
#include "app/run_notifier.h"
#include "app/run_recorder.h"
#include "app/run_stats.h"
#include "diagnostics/log.h"
#include "diagnostics/trace_session.h"
#include "flows/ai_car.h"
#include "flows/flow_bot.h"
#include "flows/new_car.h"
#include "game_control/game_window.h"
#include "game_control/menu.h"
#include "input/input_injector.h"
#include "platform/http_poster.h"
#include "platform/platform.h"
#include "recognition/calibration.h"
#include "recognition/image_matcher.h"
#include "recognition/regions.h"
#include "recognition/template_store.h"
#include "settings/app_resources.h"
#include "settings/config.h"
#include "settings/control_values.h"
#include "support/ui_port.h"

namespace korvane {

// The five lines logged at the end of start-up, in order.
const std::vector<std::string>& start_up_log_lines();

// The process steps before the bot exists: the OpenMP coexistence switch, and on Windows the
// runtime-library check and DPI awareness.
void prepare_process(platform::System& system);
// Tries the three runtime libraries and warns in a message box about those that fail to load
// (Windows only). Returns the names that failed.
std::vector<std::string> check_windows_dependencies(platform::System& system);

class KorvaneBot {
  public:
    // `console` receives the image copy's messages. Runs the construction steps of start-up;
    // the background start-up work goes on after the constructor returns.
    KorvaneBot(platform::Platform& platform, UiPort& ui, std::filesystem::path app_dir,
               std::filesystem::path internal_dir, std::ostream& console);
    // Calls shutdown().
    ~KorvaneBot();
    KorvaneBot(const KorvaneBot&) = delete;
    KorvaneBot& operator=(const KorvaneBot&) = delete;

    // Stops a live run (every key released), waits for the run worker and the start-up
    // background work, and stops the hotkey listener. Calls posted to the UI thread may still
    // refer to the bot: the window must run or drop them (and its timers) before the bot is
    // destroyed.
    void shutdown();

    // Any thread.
    void log(std::string_view message, std::string_view level = {});
    // Posts a call to the UI thread.
    void ui_call(std::function<void()> fn) { ui.ui_call(std::move(fn)); }
    // Centres the window on the full-screen region (nothing without a window).
    void center_window();

    // Run control.
    void start_pipeline(const std::string& start_step) { run.start_pipeline(start_step); }
    // UI thread: `korvane --start TASK` with the window. As the start button, except that the
    // race start notice counts as accepted when the setting "race_notice_accepted" is true
    // (a start from the task scheduler has nobody to answer it).
    void start_from_command_line(const std::string& start_step);
    bool stop_all() { return run.stop_all(); }
    // F3: the template test (any thread).
    void start_test_find_image() { run.start_test_find_image(); }
    void update_running_ui(const std::string& task_name = {}, std::int64_t current = 0,
                           std::int64_t maximum = 0) {
        run.stats().update_running_ui(task_name, current, maximum);
    }
    // Plugs in the game-control operations and the task flows. The bot starts with the game
    // window search wired and the others empty.
    void set_flows(TaskFlows flows) { run.set_flows(std::move(flows)); }
    bool check_and_focus_game() { return game_window.check_and_focus_game(); }
    // Loads the car-detection model in the background (start-up, and the "AI辅助" switch
    // turned on through Settings::on_ai_assist_changed); nothing while AI assist is off.
    void preload_ai_model_async() { car_detector.preload_ai_model_async(); }
    // The buy task over the bot's own components, as the pipeline runs it.
    bool logic_buy_car(int target_count);
    // The super-wheelspin task over the bot's own components, as the pipeline runs it.
    bool logic_super_wheelspin(int target_count);

    // Waits until the start-up background work (image copy, template cache) is done.
    void wait_background_init();
    bool background_init_done() const { return background_done_.load(); }

    platform::Platform& platform;
    UiPort& ui;
    SharedControlValues controls;
    // Watches the game window found last; its loss releases every key (see support/game_link.h).
    GameLink game_link;
    Log log_channel;
    AppResources resources;
    Settings settings;
    RunControl run;
    // The run history (history.db in the application folder): one record per run.
    RunRecorder recorder;
    // The notices of a run's end (desktop and webhook), sent over the system's HTTP poster
    // and paced in real time.
    std::unique_ptr<platform::HttpPoster> http_poster;
    RealClock notice_clock;
    RunNotifier notifier;
    // The countdown to the after-run action (close, sleep, shut down); UI thread.
    AfterRunCountdown after_run;
    Regions regions;
    InputInjector input;
    TemplateStore templates;
    UiPortCalibrationView calibration_view;
    Calibration calibration;
    DiagnosticTrace diagnostic_trace;
    GameWindow game_window;
    Matcher matcher;
    Menu menu;
    // The AI car detector: the model, its preload, the debug images' sequence numbers.
    CarDetector car_detector;
    // The page of the car list where the last new car was found; outlives runs.
    std::atomic<int> memory_car_page{0};
    // The strict new-car check's recent outcomes; outlives runs.
    StrictCarMemo strict_car_memo;
    // The view the task flows work on, over the members above.
    FlowBot flow_bot;

  private:
    void background_init(std::ostream& console);

    std::atomic<bool> background_done_{false};
    std::mutex background_mutex_;  // serialises the join
    std::thread background_thread_;
};

}  // namespace korvane
