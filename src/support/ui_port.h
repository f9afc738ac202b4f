#pragma once

// The seam between Korvane's core and whatever window shows it (the desktop window, the
// headless event loop, or a recording fake in tests). The core never touches a widget: it
// posts work to the UI thread with ui_call and, from there, uses the named setters below.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

struct UiWindowSize {
    int width = 0;
    int height = 0;
};

class UiPort {
  public:
    virtual ~UiPort() = default;

    // Posts `fn` to the UI thread and returns at once; posted calls run in the order they
    // were posted. A call that cannot be posted is dropped.
    virtual void ui_call(std::function<void()> fn) = 0;

    // Everything below runs on the UI thread only. A window that lacks the named widget
    // ignores the call.

    // The log box gained `text` (display lines, each ending in a line break) at its end,
    // after `lines_removed` text lines were cut from its start.
    virtual void log_box_append(const std::string& text, std::size_t lines_removed) {
        (void)text;
        (void)lines_removed;
    }
    virtual void set_label_text(std::string_view name, const std::string& text) {
        (void)name;
        (void)text;
    }
    virtual void set_button_text(std::string_view name, const std::string& text) {
        (void)name;
        (void)text;
    }
    // The 16 cell colours of the skill path grid, row by row ([row * 4 + column]).
    virtual void set_skill_grid_colours(const std::array<std::string, 16>& colours) {
        (void)colours;
    }
    // Turns a switch (for example "sw_ai_only") on or off without running its command.
    virtual void set_switch_state(std::string_view name, bool on) {
        (void)name;
        (void)on;
    }
    // Shows or hides a frame of the layout (for example "bottom_frame").
    virtual void set_frame_visible(std::string_view name, bool visible) {
        (void)name;
        (void)visible;
    }
    // Runs `fn` on the UI thread after `delay_ms` milliseconds (a single-shot timer). A
    // window without timers drops the call.
    virtual void ui_call_later(int delay_ms, std::function<void()> fn) {
        (void)delay_ms;
        (void)fn;
    }
    // Colours of a label; an empty text leaves that colour unchanged.
    virtual void set_label_colours(std::string_view name, const std::string& text_colour,
                                   const std::string& background_colour) {
        (void)name;
        (void)text_colour;
        (void)background_colour;
    }
    // Colour and hover colour of a button.
    virtual void set_button_colours(std::string_view name, const std::string& colour,
                                    const std::string& hover_colour) {
        (void)name;
        (void)colour;
        (void)hover_colour;
    }
    virtual void set_button_enabled(std::string_view name, bool enabled) {
        (void)name;
        (void)enabled;
    }
    // The current outer size of the main window; none when there is no window.
    virtual std::optional<UiWindowSize> window_size() { return std::nullopt; }
    virtual void set_window_size(int width, int height) {
        (void)width;
        (void)height;
    }
    // Moves the main window's top-left corner to a desktop point.
    virtual void set_window_position(int x, int y) {
        (void)x;
        (void)y;
    }
    virtual void set_min_window_size(int width, int height) {
        (void)width;
        (void)height;
    }
    // A modal message box with MessageBoxW-style flags; returns the button pressed
    // (1 = OK).
    virtual int show_message_box(const std::string& title, const std::string& text,
                                 unsigned flags) {
        (void)title;
        (void)text;
        (void)flags;
        return 1;
    }
};

}  // namespace korvane
