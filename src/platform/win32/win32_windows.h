#pragma once

// Top-level windows and the process query: EnumWindows and the window calls Korvane makes of
// the game's window, focus that works while another program owns the foreground, and the
// keyboard-layout and input-method messages.

#include "platform/platform.h"

namespace korvane::platform::win32 {

class Win32Windows : public Windows {
  public:
    CommandResult query_process_list(const std::string& image_name) override;
    std::vector<WindowHandle> enum_windows() override;
    bool is_window_visible(WindowHandle window) override;
    int window_text_length(WindowHandle window) override;
    std::uint32_t window_process_id(WindowHandle window) override;
    bool is_iconic(WindowHandle window) override;
    bool show_window(WindowHandle window, int show_code) override;
    // Attaches to the foreground window's input thread for the switch, so the window comes
    // forward even when Korvane is not the foreground program; no key is injected for it.
    bool set_foreground_window(WindowHandle window) override;
    Size client_size(WindowHandle window) override;
    Point client_to_screen(WindowHandle window, Point client_point) override;
    WindowHandle foreground_window() override;
    std::uintptr_t load_keyboard_layout(const std::string& layout_id, unsigned flags) override;
    bool post_message(WindowHandle window, unsigned message, std::uintptr_t wparam,
                      std::intptr_t lparam) override;
    // Waits at most kSendMessageTimeoutMs, and not at all for a window that hangs; a timeout
    // throws PlatformError.
    std::intptr_t send_message(WindowHandle window, unsigned message, std::uintptr_t wparam,
                               std::intptr_t lparam) override;

    static constexpr unsigned kSendMessageTimeoutMs = 5000;
};

}  // namespace korvane::platform::win32
