#include "support/time_format.h"

#include <cmath>
#include <cstring>
#include <ctime>
#include <vector>

namespace korvane {

std::string format_local_time(double epoch_seconds, const char* format) {
    if (format == nullptr || *format == '\0' || !std::isfinite(epoch_seconds)) {
        return {};
    }
    const double whole = std::floor(epoch_seconds);
    // Stay well inside time_t and the years struct tm can hold.
    constexpr double kLimit = 1e15;
    if (whole > kLimit || whole < -kLimit) {
        return {};
    }
    std::tm local{};
#ifdef _WIN32
    // The Windows C runtime converts only times from 1970 to 3000. Any other time is moved by
    // whole 400-year Gregorian cycles, which repeat dates and weekdays exactly, into the
    // years 2370-2769 and the year moved back afterwards.
    constexpr double kCycleSeconds = 146097.0 * 86400.0;
    constexpr double kYear3000 = 32503680000.0;
    const double cycles =
        whole >= 0.0 && whole < kYear3000 ? 0.0 : std::floor(whole / kCycleSeconds) - 1.0;
    const auto t = static_cast<std::time_t>(whole - cycles * kCycleSeconds);
    if (localtime_s(&local, &t) != 0) {
        return {};
    }
    local.tm_year += static_cast<int>(cycles) * 400;
#else
    const auto t = static_cast<std::time_t>(whole);
    if (localtime_r(&t, &local) == nullptr) {
        return {};
    }
#endif
    // strftime gives 0 both for an empty result and for a buffer too small, so grow the buffer
    // a few times before taking an empty result as the answer.
    std::vector<char> buf(64 + 4 * std::strlen(format));
    for (int attempt = 0; attempt < 6; ++attempt) {
        const std::size_t n = std::strftime(buf.data(), buf.size(), format, &local);
        if (n > 0) {
            return std::string(buf.data(), n);
        }
        buf.resize(buf.size() * 4);
    }
    return {};
}

std::optional<double> next_local_time_of_day(double epoch_seconds, int hour, int minute) {
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || !std::isfinite(epoch_seconds) ||
        epoch_seconds < 0.0 || epoch_seconds > 32503680000.0) {
        return std::nullopt;
    }
    const auto now = static_cast<std::time_t>(std::floor(epoch_seconds));
    std::tm local{};
#ifdef _WIN32
    if (localtime_s(&local, &now) != 0) {
        return std::nullopt;
    }
#else
    if (localtime_r(&now, &local) == nullptr) {
        return std::nullopt;
    }
#endif
    for (int day = 0; day < 3; ++day) {
        std::tm at = local;
        at.tm_mday += day;
        at.tm_hour = hour;
        at.tm_min = minute;
        at.tm_sec = 0;
        at.tm_isdst = -1;
        const std::time_t t = std::mktime(&at);
        if (t == static_cast<std::time_t>(-1)) {
            return std::nullopt;
        }
        if (static_cast<double>(t) > epoch_seconds) {
            return static_cast<double>(t);
        }
    }
    return std::nullopt;
}

}  // namespace korvane
