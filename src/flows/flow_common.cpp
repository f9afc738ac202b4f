/*
 * Shared steps for the task flows: key presses with pauses, and image waits that may end in a
 * click. A flow builds a StepSearch from the catalogue and hands it to a wait helper, which
 * unpacks it into the overload taking names, region and parameters. That overload runs the matcher
 * and passes the result to finish_wait, so logging and clicking work alike for all the waits.
 */
#include "flows/flow_common.h"

#include "support/clock.h"
#include "support/log_sink.h"

namespace korvane {

namespace {

// Returns the position even when no click was asked for, so a caller can test the result as a
// plain yes or no.
MatchPosition finish_wait(FlowBot& bot, const MatchPosition& position,
                          const std::string& not_found_message, const WaitStep& step) {
    if (!position) {
        if (!not_found_message.empty()) {
            bot.log.log(not_found_message);
        }
        return std::nullopt;
    }
    if (step.click) {
        bot.input.game_click(position, step.click_double);
        // The delay belongs to the click: a step with post_delay but without click does not pause.
        if (step.post_delay > 0) {
            bot.clock.sleep(step.post_delay);
        }
    }
    return position;
}

}  // namespace

// The result points at the catalogue entry instead of copying it, while region and parameters are
// fixed at this moment. Build it again when they may have changed.
StepSearch step_search(FlowBot& bot, SearchId id, const ProfileOverrides& overrides) {
    const CatalogueSearch& search = catalogue_search(id);
    return StepSearch{&search, bot.regions.region(search.info->region),
                      search_params(id, bot.settings, overrides)};
}

void press_with_pause(FlowBot& bot, const std::string& key, double delay, double after) {
    bot.input.hw_press(key, delay);
    if (after > 0) {
        bot.clock.sleep(after);
    }
}

bool press_many(FlowBot& bot, const std::string& key, int count, double delay, double after) {
    for (int i = 0; i < count; ++i) {
        // The stop check comes before each press, so a stop during the last one still returns
        // true. A count of zero or less presses nothing and returns true.
        if (!bot.running()) {
            return false;
        }
        press_with_pause(bot, key, delay, after);
    }
    return true;
}

MatchPosition wait_image_or_log(FlowBot& bot, const std::string& name, const OptRegion& region,
                                const SearchParams& params, const std::string& not_found_message,
                                const WaitStep& step) {
    const MatchPosition position =
        step.transparent
            ? bot.matcher.wait_for_image_transparent(name, region, params.without_invert())
            : bot.matcher.wait_for_image_gray(name, region, params);
    return finish_wait(bot, position, not_found_message, step);
}

MatchPosition wait_any_image_or_log(FlowBot& bot, const std::vector<std::string>& names,
                                    const OptRegion& region, const SearchParams& params,
                                    const std::string& not_found_message, const WaitStep& step) {
    const MatchPosition position = bot.matcher.wait_for_any_image_gray(names, region, params);
    return finish_wait(bot, position, not_found_message, step);
}

MatchPosition wait_image_or_log(FlowBot& bot, const StepSearch& search,
                                const std::string& not_found_message, const WaitStep& step) {
    WaitStep with_kind = step;
    // The catalogue decides the matcher here, so a transparent flag set by the caller is
    // overwritten.
    with_kind.transparent = search.search->info->kind == MatchKind::transparent;
    return wait_image_or_log(bot, search.name(), search.region, search.params, not_found_message,
                             with_kind);
}

MatchPosition wait_any_image_or_log(FlowBot& bot, const StepSearch& search,
                                    const std::string& not_found_message, const WaitStep& step) {
    return wait_any_image_or_log(bot, search.names(), search.region, search.params,
                                 not_found_message, step);
}

// For a position the caller has already searched for: a miss is neither logged nor waited on.
bool click_if_found(FlowBot& bot, const MatchPosition& position, bool double_click,
                    double post_delay) {
    if (!position) {
        return false;
    }
    bot.input.game_click(position, double_click);
    if (post_delay > 0) {
        bot.clock.sleep(post_delay);
    }
    return true;
}

}  // namespace korvane
