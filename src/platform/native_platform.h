#pragma once

// The backend for a real game on the system the program was built for, chosen by the build
// (posix/native_platform.cpp or win32/native_platform.cpp): `korvane` without --simulate runs
// on it. Standard library only.

#include <memory>

#include "platform/platform.h"

namespace korvane::platform {

class NativePlatform {
  public:
    virtual ~NativePlatform() = default;
    // The backend's calls, with `clock` for the bot's time; valid while this object lives.
    [[nodiscard]] virtual Platform bundle(Clock& clock) = 0;
};

[[nodiscard]] std::unique_ptr<NativePlatform> make_native_platform();

}  // namespace korvane::platform
