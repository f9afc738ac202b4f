#pragma once

// Fakes shared by the game-control tests: a recording log, a window backend whose
// primitives can be made to fail, and a recognition stack over a small application folder.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/recording/recording_platform.h"
#include "recognition/calibration.h"
#include "recognition/regions.h"
#include "recognition/template_store.h"
#include "settings/app_resources.h"
#include "support/clock.h"
#include "support/log_sink.h"
#include "testsupport/recording_log.h"
#include "testsupport/temp_dir.h"

namespace korvane::testing {

using LineLog = RecordingLog;

// RecordingWindows whose primitives can be told to throw, and which notes the virtual time
// at which the keyboard layout was loaded.
class ScriptedWindows : public platform::recording::RecordingWindows {
  public:
    explicit ScriptedWindows(const VirtualClock& clock) : clock_(clock) {}

    platform::CommandResult query_process_list(const std::string& image_name) override {
        maybe_fail("query");
        return RecordingWindows::query_process_list(image_name);
    }
    std::vector<platform::WindowHandle> enum_windows() override {
        maybe_fail("enum");
        return RecordingWindows::enum_windows();
    }
    platform::Size client_size(platform::WindowHandle window) override {
        maybe_fail("client_size");
        return RecordingWindows::client_size(window);
    }
    platform::Point client_to_screen(platform::WindowHandle window,
                                     platform::Point point) override {
        maybe_fail("client_to_screen");
        return RecordingWindows::client_to_screen(window, point);
    }
    std::uintptr_t load_keyboard_layout(const std::string& id, unsigned flags) override {
        layout_loaded_at = clock_.slept_total();
        maybe_fail("load_layout");
        return RecordingWindows::load_keyboard_layout(id, flags);
    }
    std::intptr_t send_message(platform::WindowHandle window, unsigned message,
                               std::uintptr_t wparam, std::intptr_t lparam) override {
        maybe_fail("send");
        return RecordingWindows::send_message(window, message, wparam, lparam);
    }

    // The primitive that throws ("query", "enum", "client_size", ...), and its text.
    std::string fail;
    std::string fail_text = "access denied";
    double layout_loaded_at = -1.0;

  private:
    void maybe_fail(std::string_view what) {
        if (fail == what) {
            throw platform::PlatformError(fail_text);
        }
    }
    const VirtualClock& clock_;
};

// The recognition components over an application folder in a temporary directory. The
// calibration logs to its own sink, so tests can assert on the exact lines of the code under
// test.
struct RecognitionParts {
    explicit RecognitionParts(platform::Screen& screen, Clock& clock)
        : regions(screen), clock_(clock) {
        std::filesystem::create_directories(images);
        regions.init_regions();
    }

    TempDir tmp;
    std::filesystem::path images = tmp / "app" / "images" / "1080p";
    LineLog side_log;
    Regions regions;
    AppResources resources{tmp / "app", tmp / "internal"};
    Calibration* calibration_ptr = nullptr;
    TemplateStore templates{resources, side_log,
                            [this] { return calibration_ptr->get_scales_to_try(false); }};
    NullCalibrationView view;
    Clock& clock_;
    Calibration calibration{regions, templates, clock_, side_log, view};
    int wired = (calibration_ptr = &calibration, 0);
};

}  // namespace korvane::testing
