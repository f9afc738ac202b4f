#pragma once

// Finding the skill car (the farming car the user marked with the game's like tag) in a car
// list, and putting the player back into it after the super-wheelspin task: the composite
// car-plus-tag search, the reverse search that starts from the tags, the switch decision, the
// walk from the vehicle menu to the car list, and the two vehicle-menu moves.

#include <string>
#include <vector>

#include "flows/flow_bot.h"

namespace korvane {

inline constexpr const char* kSkillCarImage = "skillcar.png";
inline constexpr const char* kLikeTagImage = "liketag.png";
inline constexpr const char* kSkillCarBrandImage = "skillcarbrand.png";
inline constexpr const char* kGetInImage = "rc.png";
const std::vector<std::string>& upgrades_and_tuning_images();

// The reverse search: the score a tag and a car must reach, the tag points kept per scale and
// the cell in which only the first tag point is tried.
inline constexpr double kReverseTagThreshold = 0.7;
inline constexpr double kReverseCarThreshold = 0.7;
inline constexpr int kReverseTagPoints = 80;
inline constexpr int kReverseCell = 8;

// The timed search: the composite matcher, then the reverse search, every `interval` until
// `timeout`. On a miss (also when the run stopped) a diagnostic snapshot is taken.
MatchPosition find_skill_car_with_like_tag(FlowBot& bot, const OptRegion& region = std::nullopt,
                                           Seconds timeout = Seconds{3.0},
                                           Seconds interval = Seconds{0.25});
// One capture: like tags first, then the skill car around each.
MatchPosition find_skill_car_from_like_tag(FlowBot& bot, const OptRegion& region = std::nullopt);

// True when the race task comes right after the super-wheelspin task.
bool should_switch_skillcar_after_cj(FlowBot& bot);
// From the vehicle menu: my cars, the brand list, the skill car's brand, then the switch.
bool prepare_skillcar_for_next_race_after_cj(FlowBot& bot);
// In a car list: pages through to the skill car, gets in and returns to free roam.
bool switch_to_liked_skillcar_in_car_list(FlowBot& bot);
// False only when the run stopped.
bool enter_my_cars_from_vehicle_menu(FlowBot& bot);
bool return_to_vehicle_menu_after_mastery(FlowBot& bot);

}  // namespace korvane
