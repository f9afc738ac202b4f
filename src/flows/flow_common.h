#pragma once

// The flow step helpers: press a key and pause, press a key several times, wait for a
// reference image (optionally clicking it) or log a not-found message, click a position.
// They keep no state and run on the pipeline worker inside a task flow.

#include <string>
#include <vector>

#include "input/input_injector.h"
#include "recognition/image_matcher.h"

namespace korvane {

class Clock;
class LogSink;

// What the helpers use of the bot.
struct FlowContext {
    InputInjector& input;
    Matcher& matcher;
    LogSink& log;
    Clock& clock;
    const RunFlag& is_running;
};

// The optional arguments of the wait helpers.
struct WaitStep {
    bool invert_mode = false;
    bool click = false;
    bool click_double = false;
    double post_delay = 0.0;
    bool transparent = false;  // wait_image_or_log only
};

void press_with_pause(FlowContext& ctx, const std::string& key, double delay = 0.08,
                      double after = 0.0);
// True when all presses were made, false when the run stopped first.
bool press_many(FlowContext& ctx, const std::string& key, int count, double delay = 0.08,
                double after = 0.0);
MatchPosition wait_image_or_log(FlowContext& ctx, const std::string& name, const OptRegion& region,
                                double threshold, double timeout, double interval, bool fast_mode,
                                const std::string& not_found_message, const WaitStep& step = {});
MatchPosition wait_any_image_or_log(FlowContext& ctx, const std::vector<std::string>& names,
                                    const OptRegion& region, double threshold, double timeout,
                                    double interval, bool fast_mode,
                                    const std::string& not_found_message,
                                    const WaitStep& step = {});
// True when a click was made.
bool click_if_found(FlowContext& ctx, const MatchPosition& position, bool double_click = false,
                    double post_delay = 0.0);

}  // namespace korvane
