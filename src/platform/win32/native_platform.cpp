// On Windows the native platform is the Win32 backend.

#include "platform/native_platform.h"
#include "platform/win32/win32_platform.h"

namespace korvane::platform {

namespace {

class Win32Native : public NativePlatform {
  public:
    Platform bundle(Clock& clock) override { return backend_.bundle(clock); }

  private:
    win32::Win32Platform backend_;
};

}  // namespace

std::unique_ptr<NativePlatform> make_native_platform() {
    return std::make_unique<Win32Native>();
}

}  // namespace korvane::platform
