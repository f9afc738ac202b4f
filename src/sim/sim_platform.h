#pragma once

// The platform backend over a simulated World: the desktop, the game process and its
// windows, screen grabs and synthetic input, answered the way the real system answers.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/recording/recording_platform.h"
#include "sim/world.h"

namespace korvane::sim {

class SimScreen : public platform::Screen {
  public:
    explicit SimScreen(World& world) : world_(world) {}
    std::optional<platform::ImageBuffer> grab_virtual(
        const std::optional<platform::Rect>& rect) override;
    platform::ImageBuffer grab_primary(const std::optional<platform::Rect>& rect) override;
    platform::Size primary_size() override;

  private:
    World& world_;
};

class SimInput : public platform::Input {
  public:
    explicit SimInput(World& world) : world_(world) {}
    void send_input(const platform::InputRecord& record) override;
    int system_metric(int index) override;
    void left_button_down() override;
    void left_button_up() override;

    std::vector<platform::InputRecord> records() const;

  private:
    World& world_;
    mutable std::mutex mutex_;
    std::vector<platform::InputRecord> records_;
};

class SimWindows : public platform::Windows {
  public:
    explicit SimWindows(World& world) : world_(world) {}
    platform::CommandResult query_process_list(const std::string& image_name) override;
    std::vector<platform::WindowHandle> enum_windows() override;
    bool is_window_visible(platform::WindowHandle window) override;
    int window_text_length(platform::WindowHandle window) override;
    std::uint32_t window_process_id(platform::WindowHandle window) override;
    bool is_iconic(platform::WindowHandle window) override;
    bool show_window(platform::WindowHandle window, int show_code) override;
    bool set_foreground_window(platform::WindowHandle window) override;
    platform::Size client_size(platform::WindowHandle window) override;
    platform::Point client_to_screen(platform::WindowHandle window,
                                     platform::Point client_point) override;
    platform::WindowHandle foreground_window() override;
    std::uintptr_t load_keyboard_layout(const std::string& layout_id, unsigned flags) override;
    bool post_message(platform::WindowHandle window, unsigned message, std::uintptr_t wparam,
                      std::intptr_t lparam) override;
    std::intptr_t send_message(platform::WindowHandle window, unsigned message,
                               std::uintptr_t wparam, std::intptr_t lparam) override;

    // What was asked, in order ("query forzahorizon6.exe", "load_layout 00000409 1", ...).
    std::vector<std::string> calls() const;

  private:
    SimWindow find(platform::WindowHandle window);
    void record(const std::string& call);

    World& world_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Everything the bot needs, over one World and one clock.
class SimPlatform {
  public:
    SimPlatform(World& world, Clock& clock);
    platform::Platform bundle();

    World& world;
    Clock& clock;
    SimScreen screen;
    SimInput input;
    SimWindows windows;
    platform::recording::RecordingHotkeys hotkeys;
    platform::recording::RecordingSystem system;
    platform::recording::NoDetector detector;
};

// Inverse of the absolute mouse normalisation over a desktop span: the pixel whose
// normalised coordinate is `value`.
int denormalise_mouse(std::int32_t value, int origin, int extent);

}  // namespace korvane::sim
