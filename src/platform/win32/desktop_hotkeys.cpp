#include "platform/desktop_hotkeys.h"

#include "platform/win32/win32_hotkeys.h"

namespace korvane::platform {

std::unique_ptr<HotkeyListener> make_desktop_hotkeys(
    std::function<void(const std::string& line)> report) {
    // The hook sees every key; there is nothing another program can hold.
    (void)report;
    return std::make_unique<win32::Win32Hotkeys>();
}

}  // namespace korvane::platform
