#pragma once

// A blank, scriptable desktop that records every primitive sent to it. Tests use it directly;
// the simulated game builds its backend on top of it.

#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace korvane::platform::recording {

class RecordingScreen : public Screen {
  public:
    std::optional<ImageBuffer> grab_virtual(const std::optional<Rect>& rect) override;
    ImageBuffer grab_primary(const std::optional<Rect>& rect) override;
    Size primary_size() override;

    // The virtual desktop's bounds (monitors are not modelled: all of it is black).
    Rect desktop{0, 0, 1920, 1080};
    Size primary{1920, 1080};
    bool fail_virtual = false;
    bool fail_primary = false;
    std::vector<std::optional<Rect>> grabs;  // every request, virtual and primary
};

class RecordingInput : public Input {
  public:
    void send_input(const InputRecord& record) override;
    int system_metric(int index) override;
    void left_button_down() override;
    void left_button_up() override;

    std::vector<InputRecord> records() const;
    int left_downs() const;
    int left_ups() const;

    Rect virtual_screen{0, 0, 1920, 1080};

  private:
    mutable std::mutex mutex_;
    std::vector<InputRecord> records_;
    int left_downs_ = 0;
    int left_ups_ = 0;
};

class RecordingWindows : public Windows {
  public:
    struct FakeWindow {
        WindowHandle handle = 0;
        bool visible = true;
        int title_length = 0;
        std::uint32_t pid = 0;
        bool iconic = false;
        Size client{0, 0};
        Point origin{0, 0};
    };

    CommandResult query_process_list(const std::string& image_name) override;
    std::vector<WindowHandle> enum_windows() override;
    bool is_window_visible(WindowHandle window) override;
    int window_text_length(WindowHandle window) override;
    std::uint32_t window_process_id(WindowHandle window) override;
    bool is_iconic(WindowHandle window) override;
    bool show_window(WindowHandle window, int show_code) override;
    bool set_foreground_window(WindowHandle window) override;
    Size client_size(WindowHandle window) override;
    Point client_to_screen(WindowHandle window, Point client_point) override;
    WindowHandle foreground_window() override;
    std::uintptr_t load_keyboard_layout(const std::string& layout_id, unsigned flags) override;
    bool post_message(WindowHandle window, unsigned message, std::uintptr_t wparam,
                      std::intptr_t lparam) override;
    std::intptr_t send_message(WindowHandle window, unsigned message, std::uintptr_t wparam,
                               std::intptr_t lparam) override;

    // Scripted answers.
    CommandResult process_list{
        0, "INFO: No tasks are running which match the specified criteria.\r\n"};
    std::vector<FakeWindow> windows;  // Z order, top first
    WindowHandle foreground = 0;

    // What was asked, in order, as short text lines ("show 17 9", "foreground 17", ...).
    std::vector<std::string> calls;

  private:
    FakeWindow* find(WindowHandle window);
};

class RecordingHotkeys : public HotkeyListener {
  public:
    bool start(std::function<void(int vk)> on_key) override;
    void stop() override;
    // Delivers a key press as the listener thread would (on the caller's thread).
    void press(int vk);
    bool started() const;

  private:
    mutable std::mutex mutex_;
    std::function<void(int)> on_key_;
};

class RecordingSystem : public System {
  public:
    int message_box(const std::string& title, const std::string& text, unsigned flags) override;
    bool load_library(const std::string& name) override;
    bool set_dpi_awareness() override;
    void set_environment(const std::string& name, const std::string& value) override;
    // Recorded ("power sleep", "power shut_down"), never made.
    bool power_action(PowerAction action) override;
    bool is_windows() const override { return windows_like; }
    RuntimeLibraries runtime_libraries() const override {
        return windows_like && !static_build ? RuntimeLibraries::microsoft_crt_dlls
                                             : RuntimeLibraries::none_needed;
    }

    bool windows_like = false;
    bool static_build = false;  // a Windows build that loads no runtime DLL
    std::vector<std::string> missing_libraries;
    int message_box_answer = kIdOk;
    struct Box {
        std::string title, text;
        unsigned flags;
    };
    std::vector<Box> boxes;
    std::vector<std::string> calls;
};

class NoDetector : public DetectorRuntime {
  public:
    std::shared_ptr<DetectorModel> load_model(const std::string& path) override;
    int cuda_device_count() override { return 0; }
};

}  // namespace korvane::platform::recording
