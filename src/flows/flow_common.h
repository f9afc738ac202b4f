#pragma once

// The flow step helpers: press a key and pause, press a key several times, wait for a
// reference image (optionally clicking it) or log a not-found message, click a position.
// They keep no state and run on the pipeline worker inside a task flow.

#include <string>
#include <vector>

#include "flows/flow_bot.h"
#include "recognition/image_catalogue.h"

namespace korvane {

// A catalogue search as a step makes it: its files, its region in the current frame and its
// values under the user's settings.
struct StepSearch {
    const CatalogueSearch* search = nullptr;
    OptRegion region;
    SearchParams params;

    [[nodiscard]] const std::string& name() const { return search->name(); }
    [[nodiscard]] const std::vector<std::string>& names() const { return search->names; }
};
[[nodiscard]] StepSearch step_search(FlowBot& bot, SearchId id,
                                     const ProfileOverrides& overrides = {});

// The optional arguments of the wait helpers.
struct WaitStep {
    bool click = false;
    bool click_double = false;
    double post_delay = 0.0;
    bool transparent = false;  // wait_image_or_log only
};

void press_with_pause(FlowBot& bot, const std::string& key, double delay = 0.08,
                      double after = 0.0);
// True when all presses were made, false when the run stopped first.
bool press_many(FlowBot& bot, const std::string& key, int count, double delay = 0.08,
                double after = 0.0);
// A timed wait (gray, with `params.invert_mode`; or alpha-masked with `step.transparent`,
// which has no inverted variant), then the click of `step`; on a miss the message is logged
// (nothing when it is empty).
MatchPosition wait_image_or_log(FlowBot& bot, const std::string& name, const OptRegion& region,
                                const SearchParams& params, const std::string& not_found_message,
                                const WaitStep& step = {});
MatchPosition wait_any_image_or_log(FlowBot& bot, const std::vector<std::string>& names,
                                    const OptRegion& region, const SearchParams& params,
                                    const std::string& not_found_message,
                                    const WaitStep& step = {});
// The same over a catalogue search: its one file (or its list), region and values; an
// alpha-masked search waits with the alpha-masked matcher.
MatchPosition wait_image_or_log(FlowBot& bot, const StepSearch& search,
                                const std::string& not_found_message, const WaitStep& step = {});
MatchPosition wait_any_image_or_log(FlowBot& bot, const StepSearch& search,
                                    const std::string& not_found_message,
                                    const WaitStep& step = {});
// True when a click was made.
bool click_if_found(FlowBot& bot, const MatchPosition& position, bool double_click = false,
                    double post_delay = 0.0);

}  // namespace korvane
