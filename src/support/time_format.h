#pragma once

#include <string>

namespace korvane {

// strftime of the local time at `epoch_seconds` (fractions dropped), for example
// format_local_time(t, "%H:%M:%S") or "%Y-%m-%d %H:%M:%S" or "%Y%m%d_%H%M%S".
std::string format_local_time(double epoch_seconds, const char* format);

}  // namespace korvane
