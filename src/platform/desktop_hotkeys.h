#pragma once

// The system-wide F8/F3 listener of the desktop window: the low-level keyboard hook on
// Windows, key grabs on the X server elsewhere.

#include <functional>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace korvane::platform {

// `report` receives a line for the log when a key cannot be had (another program holds it,
// no display); any thread.
[[nodiscard]] std::unique_ptr<HotkeyListener> make_desktop_hotkeys(
    std::function<void(const std::string& line)> report);

}  // namespace korvane::platform
