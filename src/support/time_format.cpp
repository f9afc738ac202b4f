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
    const auto t = static_cast<std::time_t>(whole);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) {
        return {};
    }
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

}  // namespace korvane
