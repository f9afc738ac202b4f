// No backend for a real game exists on this system yet: the native platform is the
// recording desktop, blank and without a game process, so a run ends at once for want of a
// game window.

#include "platform/native_platform.h"

#include "platform/recording/recording_platform.h"

namespace korvane::platform {

namespace {

class BlankDesktop : public NativePlatform {
  public:
    Platform bundle(Clock& clock) override {
        return Platform{clock, screen_, input_, windows_, hotkeys_, system_, detector_};
    }

  private:
    recording::RecordingScreen screen_;
    recording::RecordingInput input_;
    recording::RecordingWindows windows_;
    recording::RecordingHotkeys hotkeys_;
    recording::RecordingSystem system_;
    recording::NoDetector detector_;
};

}  // namespace

std::unique_ptr<NativePlatform> make_native_platform() {
    return std::make_unique<BlankDesktop>();
}

}  // namespace korvane::platform
