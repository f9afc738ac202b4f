#pragma once

// Korvane's version: the one place it is written. The window title, `korvane --help`, the
// settings' CURRENT_VERSION, the build (project version) and the packages take it from here.

#include <string>

namespace korvane {

inline constexpr char kProductName[] = "Korvane";
inline constexpr char kVersion[] = "4.1";

// "Korvane v4.1": the main window's title.
[[nodiscard]] inline std::string window_title() {
    return std::string(kProductName) + " v" + kVersion;
}

}  // namespace korvane
