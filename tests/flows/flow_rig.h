/*
 * Assembles the objects a flow needs around a stack and an injector supplied by the test, and
 * hands them to the flow as one FlowBot. Members are initialised in declaration order, so
 * settings, window and menu must stay above the bot, and the window above the menu.
 */
#pragma once

// The flow view (FlowBot) over a recognition stack whose desktop is a picture: the settings,
// the menu and the game window the flows reach through it, over recording windows.

#include <atomic>

#include "flows/flow_bot.h"
#include "flows/run_counters.h"
#include "game_control/game_window.h"
#include "game_control/menu.h"
#include "input/input_injector.h"
#include "platform/recording/recording_platform.h"
#include "recognition/matcher_fixture.h"
#include "settings/config.h"
#include "settings/control_values.h"
#include "testsupport/direct_ui.h"

namespace korvane::testing {

struct FlowRig {
    FlowRig(RecognitionStack& s, InputInjector& input) : stack(s), injector(input) {}

    // Both are borrowed: the test must declare them before the rig so that they outlive it.
    RecognitionStack& stack;
    InputInjector& injector;
    platform::recording::RecordingWindows windows;
    DirectUi ui;
    SharedControlValues controls;
    // Takes `ui` and `controls`, so it has to follow them.
    Settings settings{stack.resources.user_config_file(), stack.log, ui, controls};
    GameWindow game_window{windows, stack.clock, stack.log, stack.regions, stack.calibration};
    Menu menu{stack.matcher,   injector,      stack.clock,   stack.log,
              stack.resources, stack.regions, stack.running, game_window};
    RunCounters counters;
    std::atomic<int> memory_car_page{0};
    // Designated initialisers must keep the order in which FlowBot declares its fields.
    FlowBot bot{.input = injector,
                .matcher = stack.matcher,
                .menu = menu,
                .regions = stack.regions,
                .templates = stack.templates,
                .calibration = stack.calibration,
                .settings = settings,
                .controls = controls,
                .log = stack.log,
                .trace = stack.trace,
                .clock = stack.clock,
                .is_running = stack.running,
                .counters = counters,
                .memory_car_page = memory_car_page,
                .update_running_ui = {}};
};

}  // namespace korvane::testing
