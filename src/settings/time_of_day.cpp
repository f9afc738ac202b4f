/*
 * Reads a strict clock time of one or two hour digits, a colon and two minute digits.
 */
#include "settings/time_of_day.h"

namespace korvane {

std::optional<TimeOfDay> parse_time_of_day(std::string_view text) {
    // "6:30" has its colon at 1 and 4 - 1 - 1 = 2 characters after it. The fixed lengths also keep
    // the sums below from overflowing.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 2 ||
        text.size() - colon - 1 != 2) {
        return std::nullopt;
    }
    int parts[2] = {0, 0};
    const std::string_view fields[2] = {text.substr(0, colon), text.substr(colon + 1)};
    for (int i = 0; i < 2; ++i) {
        for (char c : fields[i]) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            parts[i] = parts[i] * 10 + (c - '0');
        }
    }
    if (parts[0] > 23 || parts[1] > 59) {
        return std::nullopt;
    }
    return TimeOfDay{parts[0], parts[1]};
}

}  // namespace korvane
