#pragma once

// The backend of the system Korvane was built for, used when no simulated game is asked
// for. The build picks the implementation: the Win32 backend on Windows, elsewhere the blank
// recording desktop (no game process, so a run ends at once for want of a game window).

#include <memory>

#include "platform/platform.h"

namespace korvane::platform {

class NativePlatform {
  public:
    virtual ~NativePlatform() = default;
    // The bundle over this object's parts with the caller's clock; valid while both live.
    [[nodiscard]] virtual Platform bundle(Clock& clock) = 0;
};

[[nodiscard]] std::unique_ptr<NativePlatform> make_native_platform();

}  // namespace korvane::platform
