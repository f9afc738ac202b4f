/*
 * Bundles this object's parts and the caller's clock into one Platform.
 */
#include "platform/win32/win32_platform.h"

namespace korvane::platform::win32 {

Platform Win32Platform::bundle(Clock& clock) {
    return Platform{clock, screen, input, windows, hotkeys, system, detector};
}

}  // namespace korvane::platform::win32
