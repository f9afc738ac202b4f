#pragma once

// The view of the bot context that the task flows work on: the components they call and the
// run state they read and write. The bot builds one over its own members, once; tests build
// one over a simulated game.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "flows/run_counters.h"
#include "input/input_injector.h"
#include "recognition/image_matcher.h"
#include "recognition/regions.h"
#include "support/cancel_token.h"

namespace korvane {

class Calibration;
class CarDetector;
class Clock;
class LogSink;
class Menu;
class Settings;
class SharedControlValues;
class StrictCarMemo;
class TemplateStore;
class TraceSink;

struct FlowBot {
    InputInjector& input;
    Matcher& matcher;
    Menu& menu;
    Regions& regions;
    TemplateStore& templates;
    Calibration& calibration;
    Settings& settings;
    SharedControlValues& controls;
    LogSink& log;
    TraceSink& trace;
    Clock& clock;
    const CancelToken& is_running;
    RunCounters& counters;
    // The page of the car list where the last new car was found (0: none); it outlives runs.
    std::atomic<int>& memory_car_page;
    // The run status (task name, progress, target); may be empty.
    std::function<void(const std::string&, std::int64_t, std::int64_t)> update_running_ui;
    // The AI car detector (model, preload, debug images); none: the AI answers none.
    CarDetector* car_detector = nullptr;
    // The strict new-car check's outcomes across waits (flows/new_car.h); none: each wait
    // remembers only its own last capture.
    StrictCarMemo* strict_car_memo = nullptr;

    // True while the run goes on and the game can be seen: a task whose game went away, or
    // whose captures have come back black for a while, fails at once into the pipeline's
    // recovery.
    bool running() const { return is_running.running() && !game_unseen(); }
    // The game window is gone or the captures show nothing of it.
    bool game_unseen() const { return regions.game_lost() || regions.capture_broken(); }
};

}  // namespace korvane
