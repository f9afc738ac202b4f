#pragma once

// The F3 template test: on whatever the game shows (normally the car list after cars were
// bought) it searches up to fifteen times for a new-car card that carries the new-car tag,
// points the mouse at each card it finds and blacks that card out for the following searches.
// It never clicks and never presses a key.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "recognition/image_matcher.h"
#include "recognition/regions.h"
#include "support/cancel_token.h"
#include "support/clock.h"
#include "support/log_sink.h"

namespace korvane {

inline constexpr int kTemplateTestAttempts = 15;
inline constexpr int kTemplateTestProgressMax = 12;
// A find this close to an earlier one (in both directions) is the same card.
inline constexpr int kTemplateTestDuplicateDistance = 80;
// Half the size of the rectangle blacked out around a find (210 x 120).
inline constexpr int kTemplateTestMaskHalfWidth = 105;
inline constexpr int kTemplateTestMaskHalfHeight = 60;

// The capture rectangle (x1, y1, x2, y2) masked around a find at screen point `find`, for a
// capture of the region whose top-left corner is `region_origin`.
[[nodiscard]] MaskRect template_test_mask(platform::Point find, platform::Point region_origin);
// True when `find` lies within the duplicate distance of one of `found`.
[[nodiscard]] bool is_duplicate_find(platform::Point find,
                                     const std::vector<platform::Point>& found);

struct TemplateTestDeps {
    std::function<bool()> check_and_focus_game;
    Matcher& matcher;
    const Regions& regions;
    std::function<void(int x, int y)> move_pointer;
    const CancelToken& is_running;
    LogSink& log;
    Clock& clock;
    std::function<void(const std::string& task, std::int64_t current, std::int64_t maximum)>
        update_running_ui;
};

// The test runner's body (steps before the stop): errors propagate to the caller, which
// logs them and stops the run.
void run_template_test(const TemplateTestDeps& deps);

}  // namespace korvane
