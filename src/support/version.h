#pragma once

// Korvane's version, as the window title and the about texts show it.

#include <string_view>

namespace korvane {

inline constexpr std::string_view kVersion = "4.1";

}  // namespace korvane
