#pragma once

// Message boxes, library loading, DPI awareness and the process environment on Windows.

#include "platform/platform.h"

namespace korvane::platform::win32 {

class Win32System : public System {
  public:
    int message_box(const std::string& title, const std::string& text, unsigned flags) override;
    bool load_library(const std::string& name) override;
    // SetProcessDpiAwareness(2) from shcore (looked up at run time: older systems lack it),
    // else SetProcessDPIAware().
    bool set_dpi_awareness() override;
    void set_environment(const std::string& name, const std::string& value) override;
    // SetSuspendState (powrprof, looked up at run time) for sleep; ExitWindowsEx with the
    // shutdown privilege for shutting down.
    bool power_action(PowerAction action) override;
    bool is_windows() const override { return true; }
    RuntimeLibraries runtime_libraries() const override;
};

}  // namespace korvane::platform::win32
