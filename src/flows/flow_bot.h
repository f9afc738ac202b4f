#pragma once

// The view of the bot context that the race task and the skill-car operations work on: the
// components they call and the run fields they read and write. The bot builds one over its
// own members; tests build one over a simulated game.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "flows/flow_common.h"
#include "recognition/composite.h"

namespace korvane {

class Menu;
class Settings;
class SharedControlValues;
class TraceSink;

struct FlowBot {
    FlowContext step;  // input, matcher, log, clock, is_running
    CompositeContext composite;
    Menu& menu;
    Settings& settings;
    SharedControlValues& controls;
    TraceSink& trace;
    std::atomic<int>& race_counter;
    std::atomic<bool>& invalid_blueprint_abort;
    // The run status (task name, progress, target); may be empty.
    std::function<void(const std::string&, std::int64_t, std::int64_t)> update_running_ui;

    InputInjector& input() { return step.input; }
    Matcher& matcher() { return step.matcher; }
    LogSink& log() { return step.log; }
    Clock& clock() { return step.clock; }
    bool running() const { return step.is_running.load(); }
};

}  // namespace korvane
