/*
 * Hands the request to the X11 listener factory, moving `report` into its options rather than
 * copying the callback.
 */
#include "platform/desktop_hotkeys.h"

#include "platform/x11/x11_hotkeys.h"

namespace korvane::platform {

std::unique_ptr<HotkeyListener> make_desktop_hotkeys(
    std::function<void(const std::string& line)> report) {
    return x11::make_x11_hotkeys(
        x11::X11HotkeyOptions{.display_name = {}, .report = std::move(report)});
}

}  // namespace korvane::platform
