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

// True when `car_counter` has reached the target (cut by the purchase limit), the limit
// leaves nothing to buy or the game refused a purchase (the run then ends after the next
// super wheelspin, as under the limit); false on a failed step, a purchase dialog that did
// not show, or a stop. A purchase counts once its confirming key reached the game on the
// confirmation, unless the game showed it refused.
bool logic_buy_car(FlowBot& bot, int target_count);

}  // namespace korvane
