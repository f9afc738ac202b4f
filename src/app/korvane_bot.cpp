/*
 * Prepares the process, then builds the bot's components and connects them into one running whole.
 * The constructor works in three stages: the members are built in declaration order, the links and
 * callbacks that need several finished members are set, and the start-up steps run, one of them on
 * a background thread. Run control reaches the game, the recorder and the notifier through the
 * callbacks set here, and the task flows work on a view of references to the same members.
 * Shutdown reverses this by stopping the run first and then waiting for the threads that use the
 * members.
 */
#include "app/korvane_bot.h"

#include <opencv2/core.hpp>

#include <cmath>
#include <exception>
#include <ostream>
#include <stdexcept>

#include <fmt/format.h>

#include "app/template_test.h"
#include "engine/image_buffers.h"
#include "engine/match_engine.h"
#include "flows/flow_buy.h"
#include "flows/flow_cj.h"
#include "flows/flow_race.h"
#include "game_control/menu.h"
#include "input/dik_codes.h"
#include "recognition/image_matcher.h"
#include "support/py_format.h"

namespace korvane {

// The list is built on the first call and kept for the life of the process, so the returned
// reference stays valid.
const std::vector<std::string>& start_up_log_lines() {
    static const std::vector<std::string> lines = {
        "免责声明：本工具仅供交流学习自动化技术使用，严禁用于任何商业盈利或破坏游戏平衡的用途；"
        "因使用本工具造成的一切损失（包括但不限于账号被封禁）均由使用者自行承担。",
        "默认刷图车辆：【斯巴鲁Impreza 22B-STi Version】【调校S2-834】【保持默认涂装】【收藏车辆】",
        "蓝图代码可自行修改,工具运行目录不要有中文。",
        "游戏设置为【自动转向】【手动挡】，游戏语言设置为【简体中文】",
        "大部分以图像识别作为引导，减少机器盲目操作的风险，但仍无法完全避免，使用前请做好准备。",
    };
    return lines;
}

// The names are returned even when the message box fails or the user has dismissed it; a missing
// library never stops start-up here. An empty result means either that all three loaded or that
// the check did not apply.
std::vector<std::string> check_windows_dependencies(platform::System& system) {
    std::vector<std::string> missing;
    // A build that loads no runtime DLL (a static one) has nothing to miss: warning that it
    // will crash would be false.
    if (!system.is_windows() ||
        system.runtime_libraries() == platform::RuntimeLibraries::none_needed) {
        return missing;
    }
    for (const char* name : {"vcruntime140.dll", "msvcp140.dll", "vcruntime140_1.dll"}) {
        bool loaded = false;
        try {
            loaded = system.load_library(name);
        } catch (const std::exception&) {
            // An exception counts as a library that did not load, so the loop still tries the
            // remaining names.
            loaded = false;
        }
        if (!loaded) {
            missing.emplace_back(name);
        }
    }
    if (!missing.empty()) {
        std::string names;
        for (const std::string& name : missing) {
            // The separator goes before every name but the first: msvcp140.dll and
            // vcruntime140_1.dll missing gives "msvcp140.dll, vcruntime140_1.dll".
            names += names.empty() ? name : ", " + name;
        }
        const std::string text =
            "检测到系统缺少以下运行库：\n\n" + names +
            "\n\n程序很可能会闪退，或无法正常进行图像识别。\n"
            "这是因为系统缺少微软 Visual C++ 2015-2022 运行库（Microsoft Visual C++ "
            "Redistributable），请先安装该运行库后再试。\n\n"
            "点击“确定”将继续运行。";
        try {
            system.message_box("缺少运行库拦截提示", text,
                               platform::kMbOk | platform::kMbIconWarning);
        } catch (const std::exception&) {
            // Start-up goes on without the warning.
        }
    }
    return missing;
}

// The environment variable comes first because an OpenMP runtime reads it when it initialises.
// Each step swallows its own exceptions, so a failure in one does not keep the next from running.
void prepare_process(platform::System& system) {
    try {
        system.set_environment("KMP_DUPLICATE_LIB_OK", "TRUE");
    } catch (const std::exception&) {
    }
    check_windows_dependencies(system);
    if (system.is_windows()) {
        try {
            system.set_dpi_awareness();
        } catch (const std::exception&) {
            // Failures of the DPI calls are ignored.
        }
    }
}

namespace {

// Reads one snapshot, so the five values belong together. Before any snapshot exists the result is
// an empty JSON object, not null.
nlohmann::ordered_json window_info_json(const Regions& regions) {
    auto snapshot = regions.snapshot();
    if (!snapshot) {
        return nlohmann::ordered_json::object();
    }
    const WindowInfo& w = snapshot->match_window_info;
    nlohmann::ordered_json info = nlohmann::ordered_json::object();
    info["x"] = w.x;
    info["y"] = w.y;
    info["width"] = w.width;
    info["height"] = w.height;
    info["aspect"] = w.aspect;
    return info;
}

}  // namespace

// Members are initialised in the order the header declares them, whatever the order written here.
// A component may use a reference during its own construction only if that member is declared
// earlier. The callback given to templates reads calibration, which is built later, so it must not
// be called until calibration exists. Reordering the declarations can break this without a compile
// error.
KorvaneBot::KorvaneBot(platform::Platform& platform_, UiPort& ui_, std::filesystem::path app_dir,
                       std::filesystem::path internal_dir, std::ostream& console)
    : platform(platform_),
      ui(ui_),
      log_channel(platform_.clock, ui_),
      resources(std::move(app_dir), std::move(internal_dir)),
      settings(resources.user_config_file(), log_channel, ui_, controls),
      run(platform_.clock, ui_, log_channel, controls, settings, platform_.hotkeys),
      recorder(
          platform_.clock, log_channel, resources.get_app_dir() / history::kHistoryFileName,
          RunFigureSources{.counters = run.counters, .stats = run.stats(), .controls = controls}),
      http_poster(platform::make_native_http_poster()),
      notifier(settings, log_channel, ui_, *http_poster, notice_clock),
      after_run(ui_, platform_.system, log_channel),
      regions(platform_.screen),
      input(platform_.input, run.guarded_clock(), run.is_running, regions),
      templates(resources, log_channel, [this] { return calibration.get_scales_to_try(false); }),
      calibration_view(ui_),
      calibration(regions, templates, run.guarded_clock(), log_channel, calibration_view),
      diagnostic_trace(
          resources.get_app_dir(), run.guarded_clock(), log_channel,
          [this](std::optional<platform::Rect> region) {
              // The callback can return only an image, so a failed capture leaves it as an
              // exception that carries the capture's error text.
              CaptureResult capture = regions.capture_region(region);
              if (!capture.ok()) {
                  throw std::runtime_error(capture.error);
              }
              return capture.image;
          },
          [this] { return window_info_json(regions); },
          [this] {
              auto record = calibration.match_calibration();
              return record ? record->to_json() : nlohmann::ordered_json::object();
          }),
      game_window(platform_.windows, run.guarded_clock(), log_channel, regions, calibration),
      matcher(regions, templates, calibration, run.guarded_clock(), log_channel, diagnostic_trace,
              run.is_running),
      menu(matcher, input, run.guarded_clock(), log_channel, resources, regions, run.is_running,
           game_window),
      car_detector(CarDetectorDeps{.settings = settings,
                                   .log = log_channel,
                                   .clock = run.guarded_clock(),
                                   .app_dir = resources.get_app_dir()}),
      flow_bot{.input = input,
               .matcher = matcher,
               .menu = menu,
               .regions = regions,
               .templates = templates,
               .calibration = calibration,
               .settings = settings,
               .controls = controls,
               .log = log_channel,
               .trace = diagnostic_trace,
               .clock = run.guarded_clock(),
               .is_running = run.is_running,
               .counters = run.counters,
               .memory_car_page = memory_car_page,
               .update_running_ui =
                   [this](const std::string& task, std::int64_t current, std::int64_t maximum) {
                       update_running_ui(task, current, maximum);
                   },
               .car_detector = &car_detector,
               .strict_car_memo = &strict_car_memo} {
#ifndef __SANITIZE_ADDRESS__
    // Frames and their copies reuse the engine's mappings instead of fragmenting the heap.
    // (Under AddressSanitizer they stay on the heap, where overruns of them are caught.)
    engine::pool_large_image_buffers();
#endif
    // OpenCV's own parallel loops (conversions, resizing, the detector's network) on as many
    // threads as a search, not on every core of the machine: spread over eight cores they
    // took a fifth more CPU time for the same run and the same wall time.
    cv::setNumThreads(kMatchWorkers);
    // These links point backwards: the log exists before the trace that takes it by reference, and
    // the regions before the input that takes them. Neither could be passed to a constructor, so
    // they are set once both ends exist.
    log_channel.set_trace(&diagnostic_trace);
    regions.watch_black_captures(&log_channel);
    regions.watch_input(&input);
    // The game window going away mid-run: every key is released at once, input is held
    // back and the running task fails into the recovery, which finds no game and ends the
    // run.
    regions.set_game_link(&game_link);
    // Regions, input and the game window must share this one link, since the loss callback below
    // is registered on it alone.
    input.set_game_link(&game_link);
    game_window.set_game_link(&game_link);
    game_link.set_on_lost([this] {
        run.release_all_inputs();
        log_channel.log("检测到游戏窗口已关闭，已松开所有按键。", "WARN");
    });

    // The run control is built before the game window, the menu and the flow view, so it receives
    // them as callbacks here. Each captures the bot, which must therefore outlive any run.
    TaskFlows flows;
    flows.check_and_focus_game = [this] { return game_window.check_and_focus_game(); };
    flows.attempt_recovery = [this] { return menu.attempt_recovery(); };
    flows.why_game_missing = [this] {
        // Reads the result of the latest check, so it has meaning only right after a check that
        // failed. Anything other than a splash screen is reported as not found.
        return game_window.last_check() == GameCheck::splash ? GameMissing::splash_only
                                                             : GameMissing::not_found;
    };
    flows.why_recovery_failed = [this] {
        // Only a missing game and exhausted video memory have a reason of their own; the other
        // outcomes leave the switch and share the general reason below it.
        switch (menu.last_recovery()) {
            case RecoveryEnd::no_game:
                return RecoveryFailure::game_gone;
            case RecoveryEnd::video_memory:
                return RecoveryFailure::video_memory;
            case RecoveryEnd::recovered:
            case RecoveryEnd::menu_not_reached:
                break;
        }
        return RecoveryFailure::menu_not_reached;
    };
    // This calls the free function directly, as the class has no member of that name; the next two
    // go through the bot's members.
    flows.logic_race = [this](int target_count) { return logic_race(flow_bot, target_count); };
    flows.logic_buy_car = [this](int target_count) { return logic_buy_car(target_count); };
    flows.logic_super_wheelspin = [this](int target_count) {
        return logic_super_wheelspin(target_count);
    };
    run.set_flows(std::move(flows));

    // The settings are built before the car detector and reach it through these hooks. They are
    // set ahead of load_config() below, so they are in place for anything the load triggers.
    SettingsHooks settings_hooks;
    settings_hooks.reset_memory_car_page = [this] { memory_car_page = 0; };
    settings_hooks.clear_detection_model = [this] { car_detector.clear_detection_model(); };
    settings_hooks.preload_ai_model_async = [this] { car_detector.preload_ai_model_async(); };
    settings.set_hooks(settings_hooks);

    RunHooks hooks;
    hooks.save_config = [this] { settings.save_config(); };
    hooks.start_diagnostic_trace_session = [this](const std::string& name) {
        // The diagnostic switch is read when the session starts, so a change made later does not
        // alter the value already passed; without the setting it is off.
        diagnostic_trace.start_diagnostic_trace_session(
            name, settings.get_bool("diagnostic_mode", false));
    };
    hooks.finish_diagnostic_trace_session = [this] {
        diagnostic_trace.finish_diagnostic_trace_session();
    };
    hooks.on_run_started = [this] {
        regions.rearm_black_capture_hint();
        // The countdown belongs to the UI thread, so the cancel is posted. A countdown left from
        // an earlier run could otherwise close the program or shut the machine down during this
        // one.
        ui.ui_call([this] { after_run.cancel(); });
    };
    // F8 cancels the after-run countdown as a click on its banner does.
    hooks.on_stop_key = [this] { ui.ui_call([this] { after_run.cancel(); }); };
    hooks.on_run_begun = [this](const RunStartInfo& info) {
        // Without a trace session the recorder gets an empty path as the report folder.
        const auto trace = diagnostic_trace.diagnostic_trace();
        recorder.run_begun(info, trace ? trace->report_dir : std::filesystem::path());
    };
    hooks.on_task_ended = [this](TaskKind task, bool ok) {
        // Progress is recorded before the current record is read, so the notice is made from the
        // record as it stands afterwards.
        recorder.progress_made();
        // Indexed by the numeric value of TaskKind, so the order must match the enumerators: 0
        // picks race, 1 buy, 2 cj. A new task kind needs an entry here, or the index runs past the
        // end.
        static const char* const kNames[] = {kTaskRace, kTaskBuy, kTaskCj};
        if (auto record = recorder.current()) {
            notifier.notify(
                NoticeEvent::task_ended, *record,
                fmt::format("{}{}", kNames[static_cast<int>(task)], ok ? "完成" : "失败"));
        }
    };
    hooks.on_recovery_started = [this](int attempt) {
        recorder.progress_made();
        if (auto record = recorder.current()) {
            notifier.notify(NoticeEvent::recovery_started, *record,
                            fmt::format("第 {}/{} 次全局恢复", attempt, MAX_RECOVERIES));
        }
    };
    hooks.on_run_ended = [this](const RunEndInfo& info) {
        // The recorder closes the run before the record is read, so the notice sees the ending
        // too.
        recorder.run_ended(info);
        if (auto record = recorder.current()) {
            notifier.notify(NoticeEvent::run_ended, *record, info.final_line);
        }
        // Copied out because info is a reference that may be gone by the time the UI thread runs
        // the posted call.
        const RunEnding ending = info.ending;
        ui.ui_call([this, ending] { after_run.run_ended(ending, settings); });
    };
    // Lets the run control lift a key by its name; the table filled below supplies the names it
    // can use.
    hooks.hw_key_up = [this](const std::string& key) { input.hw_key_up(key); };
    hooks.left_button_up = [this] { input.left_button_up(); };
    for (const DikCode& code : DIK_CODES()) {
        hooks.key_table.emplace_back(code.name);
    }
    // The argument is a temporary that lives until run_template_test returns, so the test must not
    // keep references to it.
    hooks.template_test_runner = [this] {
        run_template_test(TemplateTestDeps{
            .check_and_focus_game = [this] { return game_window.check_and_focus_game(); },
            .matcher = matcher,
            .regions = regions,
            .move_pointer = [this](int x, int y) { input.hw_mouse_move(x, y); },
            .is_running = run.is_running,
            .log = log_channel,
            .clock = run.guarded_clock(),
            .update_running_ui =
                [this](const std::string& task, std::int64_t current, std::int64_t maximum) {
                    update_running_ui(task, current, maximum);
                }});
    };
    // Must come before the hotkey listener starts below, since a hotkey may then call these hooks.
    run.set_hooks(std::move(hooks));

    // Start-up, in order.
    calibration.init_match_calibration();
    regions.init_regions();
    // Starts only now, when every member is built, and runs alongside the remaining steps. It
    // holds console by reference, so the stream must stay alive until the thread has been joined.
    background_thread_ = std::thread([this, &console] { background_init(console); });
    // Comes before load_config() so that a configuration file put in place here can be read by it.
    resources.auto_extract_configs();
    settings.load_config();
    // The window's entries, boxes and switches start from the settings.
    controls.set(settings.initial_control_values());
    calibration.update_match_calibration_ui();
    run.start_hotkey_listener();
    settings.update_skill_grid();
    center_window();
    // Has to follow the loading of the settings, because it does nothing while AI assist is off.
    car_detector.preload_ai_model_async();
    for (const std::string& line : start_up_log_lines()) {
        log_channel.log(line, "INFO");
    }
}

KorvaneBot::~KorvaneBot() {
    // The threads use the members, so they must end before the members are destroyed; destroying a
    // std::thread that is still joinable would also terminate the process.
    shutdown();
}

void KorvaneBot::start_from_command_line(const std::string& start_step) {
    // The acceptance is given before the start so that the pipeline finds it. For any other step,
    // or with the setting absent or false, the start goes ahead without it.
    if (start_step == "race" && settings.get_bool("race_notice_accepted", false)) {
        run.accept_race_notice();
    }
    start_pipeline(start_step);
}

bool KorvaneBot::logic_buy_car(int target_count) {
    // The qualified name is needed: inside the class the plain name finds this one-argument member
    // and hides the free function.
    return korvane::logic_buy_car(flow_bot, target_count);
}

bool KorvaneBot::logic_super_wheelspin(int target_count) {
    return korvane::logic_super_wheelspin(flow_bot, target_count);
}

void KorvaneBot::shutdown() {
    // The stop must precede the join, or the join would wait for the run to finish by itself. The
    // destructor calls shutdown() again after an explicit call, so each step has to tolerate being
    // repeated.
    run.stop_all();
    run.join_worker();
    wait_background_init();
    car_detector.wait_preload();
    run.stop_hotkey_listener();
}

void KorvaneBot::log(std::string_view message, std::string_view level) {
    log_channel.log(message, level);
}

void KorvaneBot::background_init(std::ostream& console) {
    try {
        // The images are copied first so that the template cache is prepared with them in place.
        // An exception from either step is logged here, because one escaping a thread's function
        // would terminate the process.
        resources.auto_extract_images(console);
        templates.prepare_template_cache();
    } catch (const std::exception& e) {
        log_channel.log(std::string("background_init 异常: ") + e.what());
    }
    // Set after a failure as well, so it means that the work has ended, not that it succeeded.
    background_done_ = true;
}

void KorvaneBot::wait_background_init() {
    // A second caller waits here while the first one joins, then finds the thread no longer
    // joinable and returns. The id comparison below keeps the background thread from joining
    // itself.
    std::lock_guard<std::mutex> lock(background_mutex_);
    if (background_thread_.joinable() &&
        background_thread_.get_id() != std::this_thread::get_id()) {
        background_thread_.join();
    }
}

void KorvaneBot::center_window() {
    const auto size = ui.window_size();
    if (!size) {
        return;
    }
    const auto full = regions.region(RegionName::full);
    if (!full) {
        return;
    }
    // Adding the region's origin keeps the window on the right part of a desktop that does not
    // start at 0. Dividing by 2.0 and flooring rounds down for negative differences too: 1920
    // minus 2001 is -81, giving -41, where integer division would give -40.
    const int x = full->x + static_cast<int>(std::floor((full->width - size->width) / 2.0));
    const int y = full->y + static_cast<int>(std::floor((full->height - size->height) / 2.0));
    ui.set_window_size(size->width, size->height);
    ui.set_window_position(x, y);
}

}  // namespace korvane
