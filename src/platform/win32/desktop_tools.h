#pragma once

// Small acts on the desktop that a person does and end-to-end tests imitate: pressing a key
// on the keyboard, closing a window, bringing one to the front. Standard library only; Windows
// alone.

#include <cstdint>
#include <string>

namespace korvane::platform::win32 {

// Presses and releases a key as a physical keyboard does: a SendInput record with the key's
// virtual key (from the keyboard layout) and its scan code, to whichever window has the
// focus, then the release. False when the system took none of the records.
[[nodiscard]] bool press_key_like_keyboard(std::uint16_t scan, bool extended);

// Asks every visible top-level window with this exact title to close (WM_CLOSE, posted).
// Returns how many windows were asked.
[[nodiscard]] int close_windows_titled(const std::string& title);

// Brings the first visible top-level window with this exact title to the front and gives it
// the foreground, as a click on its taskbar button does (restored first when minimised).
// False when there is no such window.
[[nodiscard]] bool raise_window_titled(const std::string& title);

}  // namespace korvane::platform::win32
