#pragma once

// The race task: from the main menu into the creative hub, the event blueprint searched by
// its share code, the skill car picked, then the event driven run after run with the throttle
// keys held until the results screen shows, one race counted per seen finish.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "flows/flow_bot.h"

namespace korvane {

inline constexpr const char* kRaceTaskName = "循环跑图";
inline constexpr double kBlueprintSearchSeconds = 20.0;
inline constexpr int kStartPromptTries = 120;
inline constexpr double kDriveTick = 0.3;
inline constexpr double kFinishCheckSeconds = 1.0;
inline constexpr double kVramCheckSeconds = 3.0;
// Drives in a row that run into the time-out before the race task fails into the recovery.
inline constexpr int kDriveTimeoutsInARow = 3;

// The limit of one drive from the setting `race_timeout` (absent: none): a number or a
// decimal text (parse_decimal_number), truncated to a whole number and raised to at least 60;
// 300 when absent or not a number.
int race_timeout_seconds(const std::optional<nlohmann::ordered_json>& value);
// The digit characters of a share-code text, in order (full-width digits included).
std::u32string share_code_digits(const std::string& text);

// True when `race_counter` has reached `target_count`; false on a failure, a stop or an
// invalid blueprint.
bool logic_race(FlowBot& bot, int target_count);
// Marks the blueprint invalid, records it and backs out with three ESC presses. Always false.
bool abort_invalid_blueprint_and_back_to_roam(FlowBot& bot);
// Answers the event-rating pop-up; true when it was seen.
bool handle_author_prompt(FlowBot& bot);

}  // namespace korvane
