#include "flows/flow_common.h"

#include "support/clock.h"
#include "support/log_sink.h"

namespace korvane {

namespace {

MatchPosition finish_wait(FlowContext& ctx, const MatchPosition& position,
                          const std::string& not_found_message, const WaitStep& step) {
    if (!position) {
        if (!not_found_message.empty()) {
            ctx.log.log(not_found_message);
        }
        return std::nullopt;
    }
    if (step.click) {
        ctx.input.game_click(position, step.click_double);
        if (step.post_delay > 0) {
            ctx.clock.sleep(step.post_delay);
        }
    }
    return position;
}

}  // namespace

void press_with_pause(FlowContext& ctx, const std::string& key, double delay, double after) {
    ctx.input.hw_press(key, delay);
    if (after > 0) {
        ctx.clock.sleep(after);
    }
}

bool press_many(FlowContext& ctx, const std::string& key, int count, double delay, double after) {
    for (int i = 0; i < count; ++i) {
        if (!ctx.is_running.load()) {
            return false;
        }
        press_with_pause(ctx, key, delay, after);
    }
    return true;
}

MatchPosition wait_image_or_log(FlowContext& ctx, const std::string& name, const OptRegion& region,
                                double threshold, double timeout, double interval, bool fast_mode,
                                const std::string& not_found_message, const WaitStep& step) {
    const MatchPosition position =
        step.transparent ? ctx.matcher.wait_for_image_transparent(name, region, threshold, timeout,
                                                                  interval, fast_mode)
                         : ctx.matcher.wait_for_image_gray(name, region, threshold, timeout,
                                                           interval, fast_mode, step.invert_mode);
    return finish_wait(ctx, position, not_found_message, step);
}

MatchPosition wait_any_image_or_log(FlowContext& ctx, const std::vector<std::string>& names,
                                    const OptRegion& region, double threshold, double timeout,
                                    double interval, bool fast_mode,
                                    const std::string& not_found_message, const WaitStep& step) {
    const MatchPosition position = ctx.matcher.wait_for_any_image_gray(
        names, region, threshold, timeout, interval, fast_mode, step.invert_mode);
    return finish_wait(ctx, position, not_found_message, step);
}

bool click_if_found(FlowContext& ctx, const MatchPosition& position, bool double_click,
                    double post_delay) {
    if (!position) {
        return false;
    }
    ctx.input.game_click(position, double_click);
    if (post_delay > 0) {
        ctx.clock.sleep(post_delay);
    }
    return true;
}

}  // namespace korvane
