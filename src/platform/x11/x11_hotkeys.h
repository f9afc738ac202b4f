#pragma once

// The global key listener on X11: F8 and F3 grabbed on the root window (XGrabKey) through a
// display connection of its own, with every combination of Caps Lock and Num Lock so the
// keys work whichever lock is on. A grab that another client already holds is reported
// through the X error handler (BadAccess) instead of being lost silently. Keys are delivered
// on a thread of the listener; a key held down (auto-repeat) is reported once.
//
// Korvane never sends X key events of its own (its input goes to the game through the
// platform's Input), so nothing it injects can reach the grab.

#include <functional>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace korvane::platform::x11 {

// What went wrong while grabbing, as a line for the log.
using HotkeyReport = std::function<void(const std::string& line)>;

struct X11HotkeyOptions {
    // The display to open; empty: $DISPLAY.
    std::string display_name;
    HotkeyReport report;
};

// A listener for F8 and F3. start() is false when the display cannot be opened or neither
// key could be grabbed.
[[nodiscard]] std::unique_ptr<HotkeyListener> make_x11_hotkeys(X11HotkeyOptions options);

}  // namespace korvane::platform::x11
