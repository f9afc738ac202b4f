#pragma once

#include <optional>
#include <string>

namespace korvane {

// strftime of the local time at `epoch_seconds` (fractions dropped), for example
// format_local_time(t, "%H:%M:%S") or "%Y-%m-%d %H:%M:%S" or "%Y%m%d_%H%M%S".
std::string format_local_time(double epoch_seconds, const char* format);

// The first moment after `epoch_seconds` at which the local clock reads hour:minute (0-23,
// 0-59), today or tomorrow; none for a time outside those ranges or one the system cannot
// convert.
std::optional<double> next_local_time_of_day(double epoch_seconds, int hour, int minute);

}  // namespace korvane
