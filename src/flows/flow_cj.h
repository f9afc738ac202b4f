#pragma once

// The super-wheelspin task: from the main menu to the vehicle menu, then per car design and
// paint, choose car, the consumable car's maker and a new copy of it, get in, back to the
// vehicle menu, upgrades and tuning, car mastery, and the skill path walked through the
// mastery grid; at the end back into the skill car when the race task comes next.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "flows/flow_bot.h"

namespace korvane {

inline constexpr const char* kCjTaskName = "超级抽奖";
inline constexpr int kCjBrandTries = 30;
// Pages of the car list one search may reach, skipped pages included.
inline constexpr int kCarListPageLimit = 85;
inline constexpr int kEscBackTries = 4;
inline constexpr double kBuyAndUsedTimeout = 15.0;

// The mastery grid is 4 x 4; the path starts at its bottom-left cell.
inline constexpr int kMasteryGridSize = 4;

// The skill path the flow walks, from the setting `skill_dirs`: the directions in order, cut
// before the first step that would leave the grid; values that are not one of "up", "down",
// "left", "right" are left out.
struct SkillPath {
    std::vector<std::string> dirs;
    int dropped_values = 0;  // entries that were not a direction
    bool cut = false;        // the path left the grid and was cut there
};
[[nodiscard]] SkillPath skill_path_from_setting(const nlohmann::ordered_json& dirs);
// The mastery cells (bit row * 4 + column, row 0 at the top) that the first perk and the
// path unlock.
[[nodiscard]] std::uint16_t mastery_cells_of_path(const std::vector<std::string>& dirs);

// True when the target is reached or skill points ran out; false on a failed step or a stop.
bool logic_super_wheelspin(FlowBot& bot, int target_count);
// True when the choose-car button of design and paint was clicked.
bool enter_design_paint_choose_car(FlowBot& bot);
// True when a new copy of the consumable car was clicked in the car list.
bool select_new_consumable_car_from_list(FlowBot& bot);
// The buy-new-and-used entry of the cars tab, by three searches in turn.
MatchPosition wait_for_buy_and_used_car(FlowBot& bot, double timeout = 20.0);

}  // namespace korvane
