#pragma once

// The bot's components that the task flows reach, wired as the bot wires them, over the
// platform parts, log, trace and window a test or benchmark gives: the settings, the named
// regions, the template store over the factory reference images, calibration, input
// injection, the matcher, the game window, the menu and the flow view over them all.

#include <atomic>
#include <filesystem>

#include "diagnostics/trace.h"
#include "flows/flow_bot.h"
#include "flows/run_counters.h"
#include "game_control/game_window.h"
#include "game_control/menu.h"
#include "input/input_injector.h"
#include "platform/platform.h"
#include "recognition/calibration.h"
#include "recognition/image_matcher.h"
#include "recognition/regions.h"
#include "recognition/template_store.h"
#include "settings/app_resources.h"
#include "settings/config.h"
#include "settings/control_values.h"
#include "support/cancel_token.h"
#include "support/clock.h"
#include "support/log_sink.h"
#include "support/ui_port.h"

namespace korvane::testing {

struct FlowStackParts {
    Clock& clock;
    platform::Screen& screen;
    platform::Input& input;
    platform::Windows& windows;
    LogSink& log;
    TraceSink& trace;
    UiPort& ui;
    std::filesystem::path app_dir;  // the application folder (settings, images)
};

class FlowStack {
  public:
    explicit FlowStack(const FlowStackParts& parts);
    FlowStack(const FlowStack&) = delete;
    FlowStack& operator=(const FlowStack&) = delete;

    // Start-up's steps: the factory images copied into the application folder, the settings
    // loaded, the controls set from them, the regions framed on the primary monitor.
    void start_up();

    Clock& clock;
    LogSink& log;
    TraceSink& trace;
    SharedControlValues controls;
    CancelToken running;
    RunCounters counters;
    AppResources resources;
    Settings settings;
    Regions regions;
    TemplateStore templates;
    NullCalibrationView calibration_view;
    Calibration calibration;
    InputInjector input;
    Matcher matcher;
    GameWindow game_window;
    Menu menu;
    std::atomic<int> memory_car_page{0};
    FlowBot bot;
};

}  // namespace korvane::testing
