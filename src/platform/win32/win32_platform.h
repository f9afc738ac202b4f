#pragma once

// The Windows backend as one object: it owns every part and hands out the bundle the bot
// receives.

#include "platform/platform.h"
#include "platform/recording/recording_platform.h"
#include "platform/win32/win32_hotkeys.h"
#include "platform/win32/win32_input.h"
#include "platform/win32/win32_screen.h"
#include "platform/win32/win32_system.h"
#include "platform/win32/win32_windows.h"

namespace korvane::platform::win32 {

class Win32Platform {
  public:
    // The bundle over this object's parts, with the caller's clock; valid while both live.
    [[nodiscard]] Platform bundle(Clock& clock);

    Win32Screen screen;
    Win32Input input;
    Win32Windows windows;
    Win32Hotkeys hotkeys;
    Win32System system;
    // No object-detection runtime behind the seam (the detector runs above it).
    recording::NoDetector detector;
};

}  // namespace korvane::platform::win32
