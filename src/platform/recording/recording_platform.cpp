/*
 * Answers the platform interfaces from plain public fields and keeps a log of what was asked, so a
 * caller can script the desktop first and check the requests afterwards. Screen grabs, input
 * records, window commands and system calls go into lists in the order they arrive, while simple
 * window queries only read the scripted window and leave no trace. Input and hotkeys guard their
 * private state with a mutex; the other classes have no lock. Nothing here reaches the real
 * desktop.
 */
#include "platform/recording/recording_platform.h"

#include <algorithm>

namespace korvane::platform::recording {

// The request is logged before the failure flag is looked at, so failed grabs appear in the list
// too. Without a rectangle the image takes the size of the whole desktop.
std::optional<ImageBuffer> RecordingScreen::grab_virtual(const std::optional<Rect>& rect) {
    grabs.push_back(rect);
    if (fail_virtual) {
        return std::nullopt;
    }
    Rect r = rect.value_or(desktop);
    return ImageBuffer::blank(r.width, r.height, PixelOrder::RGB);
}

// Shares the log with grab_virtual(), but a scripted failure throws here instead of returning an
// empty optional.
ImageBuffer RecordingScreen::grab_primary(const std::optional<Rect>& rect) {
    grabs.push_back(rect);
    if (fail_primary) {
        throw PlatformError("screen grab failed");
    }
    Rect r = rect.value_or(Rect{0, 0, primary.width, primary.height});
    return ImageBuffer::blank(r.width, r.height, PixelOrder::RGB);
}

Size RecordingScreen::primary_size() {
    return primary;
}

void RecordingInput::send_input(const InputRecord& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
}

// Only the four virtual-screen metrics are answered, from virtual_screen; any other index gives 0.
int RecordingInput::system_metric(int index) {
    switch (index) {
        case kSmXVirtualScreen:
            return virtual_screen.x;
        case kSmYVirtualScreen:
            return virtual_screen.y;
        case kSmCxVirtualScreen:
            return virtual_screen.width;
        case kSmCyVirtualScreen:
            return virtual_screen.height;
        default:
            return 0;
    }
}

void RecordingInput::left_button_down() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++left_downs_;
}

void RecordingInput::left_button_up() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++left_ups_;
}

// Hands out a copy made under the lock, so the caller can walk it while another thread keeps
// sending.
std::vector<InputRecord> RecordingInput::records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

int RecordingInput::left_downs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return left_downs_;
}

int RecordingInput::left_ups() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return left_ups_;
}

// The name is only logged: the scripted process_list is the answer for every image.
CommandResult RecordingWindows::query_process_list(const std::string& image_name) {
    calls.push_back("query " + image_name);
    return process_list;
}

std::vector<WindowHandle> RecordingWindows::enum_windows() {
    calls.push_back("enum");
    std::vector<WindowHandle> handles;
    for (const auto& w : windows) {
        handles.push_back(w.handle);
    }
    return handles;
}

// An unknown handle throws, so every query built on this fails loudly instead of inventing a
// window. The pointer leads into the windows vector and is good only until that vector is changed.
RecordingWindows::FakeWindow* RecordingWindows::find(WindowHandle window) {
    auto it = std::find_if(windows.begin(), windows.end(),
                           [&](const FakeWindow& w) { return w.handle == window; });
    if (it == windows.end()) {
        throw PlatformError("invalid window handle");
    }
    return &*it;
}

bool RecordingWindows::is_window_visible(WindowHandle window) {
    return find(window)->visible;
}

int RecordingWindows::window_text_length(WindowHandle window) {
    return find(window)->title_length;
}

std::uint32_t RecordingWindows::window_process_id(WindowHandle window) {
    return find(window)->pid;
}

bool RecordingWindows::is_iconic(WindowHandle window) {
    return find(window)->iconic;
}

bool RecordingWindows::show_window(WindowHandle window, int show_code) {
    // Logged before the lookup, so a call with an unknown handle leaves its line and then throws.
    calls.push_back("show " + std::to_string(window) + " " + std::to_string(show_code));
    FakeWindow* w = find(window);
    // Only the restore code clears the minimised state, but every code leaves the window visible.
    if (show_code == kSwRestore) {
        w->iconic = false;
    }
    w->visible = true;
    return true;
}

// Unlike show_window(), this does not look the handle up, so one that is not in windows is
// accepted and becomes the foreground.
bool RecordingWindows::set_foreground_window(WindowHandle window) {
    calls.push_back("foreground " + std::to_string(window));
    foreground = window;
    return true;
}

Size RecordingWindows::client_size(WindowHandle window) {
    return find(window)->client;
}

Point RecordingWindows::client_to_screen(WindowHandle window, Point client_point) {
    const FakeWindow* w = find(window);
    // A plain offset without scaling: origin (100, 50) and client point (10, 20) give (110, 70).
    return Point{w->origin.x + client_point.x, w->origin.y + client_point.y};
}

WindowHandle RecordingWindows::foreground_window() {
    return foreground;
}

std::uintptr_t RecordingWindows::load_keyboard_layout(const std::string& layout_id,
                                                      unsigned flags) {
    calls.push_back("load_layout " + layout_id + " " + std::to_string(flags));
    return 0x04090409;
}

bool RecordingWindows::post_message(WindowHandle window, unsigned message, std::uintptr_t wparam,
                                    std::intptr_t lparam) {
    // The message is written down and delivered to no window. send_message() logs the same fields
    // under "send", so the first word tells the two apart.
    calls.push_back("post " + std::to_string(window) + " " + std::to_string(message) + " " +
                    std::to_string(wparam) + " " + std::to_string(lparam));
    return true;
}

std::intptr_t RecordingWindows::send_message(WindowHandle window, unsigned message,
                                             std::uintptr_t wparam, std::intptr_t lparam) {
    calls.push_back("send " + std::to_string(window) + " " + std::to_string(message) + " " +
                    std::to_string(wparam) + " " + std::to_string(lparam));
    return 0;
}

bool RecordingHotkeys::start(std::function<void(int vk)> on_key) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second start() replaces the earlier callback.
    on_key_ = std::move(on_key);
    return true;
}

void RecordingHotkeys::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    on_key_ = nullptr;
}

void RecordingHotkeys::press(int vk) {
    // The callback is copied under the lock and called after it is released. Called with the lock
    // held, a callback that uses stop() or started() would lock the same mutex twice. A press that
    // has taken its copy still delivers it if stop() comes in between.
    std::function<void(int)> callback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        callback = on_key_;
    }
    if (callback) {
        callback(vk);
    }
}

bool RecordingHotkeys::started() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Holding a callback is what counts as started, so start() with an empty function leaves this
    // false.
    return static_cast<bool>(on_key_);
}

int RecordingSystem::message_box(const std::string& title, const std::string& text,
                                 unsigned flags) {
    boxes.push_back(Box{title, text, flags});
    return message_box_answer;
}

bool RecordingSystem::load_library(const std::string& name) {
    calls.push_back("load_library " + name);
    // Every library loads unless its exact name is listed in missing_libraries.
    return std::find(missing_libraries.begin(), missing_libraries.end(), name) ==
           missing_libraries.end();
}

bool RecordingSystem::set_dpi_awareness() {
    calls.push_back("dpi");
    return true;
}

void RecordingSystem::set_environment(const std::string& name, const std::string& value) {
    // Only logged; the environment of the process stays as it was.
    calls.push_back("env " + name + "=" + value);
}

bool RecordingSystem::power_action(PowerAction action) {
    calls.push_back(action == PowerAction::sleep ? "power sleep" : "power shut_down");
    return true;
}

std::shared_ptr<DetectorModel> NoDetector::load_model(const std::string& path) {
    throw PlatformError("no detector runtime on this platform: " + path);
}

}  // namespace korvane::platform::recording
