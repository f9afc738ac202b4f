#pragma once

// The buy task: from the main menu through the collection journal and the explorer to the
// car collection, the consumable car's maker and the car, then one purchase key sequence per
// car, within the run's purchase limit.

#include "flows/flow_bot.h"

namespace korvane {

inline constexpr const char* kBuyTaskName = "批量买车";
inline constexpr int kBrandTries = 5;
inline constexpr int kExitPresses = 5;
// Where the pointer rests during the purchase keys, off the car list: game client
// coordinates from the top-left corner.
inline constexpr int kParkX = 5;
inline constexpr int kParkY = 5;
// The screen the game shows after a purchase went through.

// True when `car_counter` has reached the target (cut by the purchase limit) or the limit
// leaves nothing to buy; false on a failed step, an unconfirmed purchase or a stop.
bool logic_buy_car(FlowBot& bot, int target_count);

}  // namespace korvane
