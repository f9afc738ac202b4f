#pragma once

// A time of day in 24-hour time, as the schedule's stop time is written ("06:30").

#include <optional>
#include <string_view>

namespace korvane {

struct TimeOfDay {
    int hour = 0;
    int minute = 0;
};

// "HH:MM" (or "H:MM") in 24-hour time; none for anything else.
[[nodiscard]] std::optional<TimeOfDay> parse_time_of_day(std::string_view text);

}  // namespace korvane
