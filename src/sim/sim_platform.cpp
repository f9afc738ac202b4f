/*
 * Answers screen, input and window calls out of a World instead of a real desktop. Grabs come from
 * the World's desktop picture and leave as RGB buffers; input records are decoded by their flags
 * into key, pointer and button calls on the World; window queries look the handle up afresh on
 * each call. Input records, and the window calls that pass through record(), are also logged in
 * order. Each log has its own mutex, released before the World is called, so no World call runs
 * under it.
 */
#include "sim/sim_platform.h"

#include <algorithm>
#include <cctype>
#include <opencv2/imgproc.hpp>

namespace korvane::sim {

namespace {

platform::ImageBuffer to_rgb_buffer(const cv::Mat& bgr) {
    platform::ImageBuffer image =
        platform::ImageBuffer::blank(bgr.cols, bgr.rows, platform::PixelOrder::RGB);
    // cvtColor throws on an empty source, so an empty picture returns the blank buffer before any
    // conversion.
    if (bgr.empty()) {
        return image;
    }
    // This Mat is only a header over the image's own memory, using its stride as the row step.
    // Size and type already match what cvtColor produces, so it writes in place; with a mismatch
    // it would allocate elsewhere and the returned image would stay blank.
    cv::Mat rgb(bgr.rows, bgr.cols, CV_8UC3, image.data.data(), static_cast<size_t>(image.stride));
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return image;
}

constexpr std::uint32_t kInvalidSize = 0;

}  // namespace

int denormalise_mouse(std::int32_t value, int origin, int extent) {
    // With no span there is nothing to scale over, so every value lands on the origin.
    if (extent <= 0) {
        return origin;
    }
    // The sender truncated (p - origin) * 65535 / extent; the smallest pixel that gives
    // `value` is the ceiling of value * extent / 65535.
    long long v = value;
    // Widened to 64 bits before multiplying: 65535 times an extent of 40000 already exceeds a
    // 32-bit int.
    long long num = v * extent;
    // Example with extent 1920: pixel 100 was sent as 3413, and 3413 * 1920 = 6552960, which plain
    // division would turn into 99; adding 65534 first gives 100. For a negative product, division
    // truncating toward zero is already the ceiling, so nothing is added there.
    long long q = num >= 0 ? (num + 65534) / 65535 : -((-num) / 65535);
    return origin + static_cast<int>(q);
}

// --- screen -----------------------------------------------------------------------------

std::optional<platform::ImageBuffer> SimScreen::grab_virtual(
    const std::optional<platform::Rect>& rect) {
    // A failed grab and an empty rectangle both come back as nullopt here, whereas grab_primary
    // throws on an empty rectangle. Callers must handle the two differently.
    if (world_.virtual_grab_fails()) {
        return std::nullopt;
    }
    platform::Rect r = rect.value_or(world_.virtual_desktop());
    if (r.width <= 0 || r.height <= 0) {
        return std::nullopt;
    }
    return world_.grab_desktop_rgb(r);
}

platform::ImageBuffer SimScreen::grab_primary(const std::optional<platform::Rect>& rect) {
    platform::Rect primary = world_.primary_monitor();
    platform::Rect r = rect.value_or(primary);
    if (r.width <= 0 || r.height <= 0) {
        throw platform::PlatformError("screen grab failed: empty rectangle");
    }
    cv::Mat img = world_.grab_desktop(r);
    // The primary monitor in the grab's own coordinates, clipped to the picture. With a 1920x1080
    // primary at 0,0 and a 400x100 grab at x 1800, the monitor starts at -1800 and the overlap is
    // the left 120 columns; the other 280 stay black.
    cv::Rect keep = cv::Rect(primary.x - r.x, primary.y - r.y, primary.width, primary.height) &
                    cv::Rect(0, 0, img.cols, img.rows);
    cv::Mat masked(img.size(), CV_8UC3, cv::Scalar(0, 0, 0));
    // A rectangle wholly off the primary monitor has no overlap and yields an all-black picture,
    // not an error.
    if (keep.area() > 0) {
        img(keep).copyTo(masked(keep));
    }
    return to_rgb_buffer(masked);
}

platform::Size SimScreen::primary_size() {
    platform::Rect p = world_.primary_monitor();
    return {p.width, p.height};
}

// --- input ------------------------------------------------------------------------------

void SimInput::send_input(const platform::InputRecord& record) {
    {
        // The inner block ends the lock before the World is called. Records of every type are
        // logged, including those that have no effect below.
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(record);
    }
    if (record.type == platform::InputRecord::kKeyboard) {
        world_.desktop_key(record.ki.wScan, record.ki.dwFlags);
        return;
    }
    if (record.type != platform::InputRecord::kMouse) {
        return;
    }
    std::uint32_t f = record.mi.dwFlags;
    // The move is applied before the buttons, so a record that carries both presses at the new
    // position. A move without the absolute flag leaves the pointer where it is.
    if (f & platform::kMouseEventMove) {
        if (f & platform::kMouseEventAbsolute) {
            // The same coordinate means different pixels in the two spans: 0 is the left edge of
            // the primary monitor, or the left edge of the whole desktop, which may be negative.
            platform::Rect span = (f & platform::kMouseEventVirtualDesk) ? world_.virtual_desktop()
                                                                         : world_.primary_monitor();
            world_.desktop_pointer({denormalise_mouse(record.mi.dx, span.x, span.width),
                                    denormalise_mouse(record.mi.dy, span.y, span.height)});
        }
    }
    if (f & platform::kMouseEventLeftDown) {
        world_.desktop_button(true);
    }
    if (f & platform::kMouseEventLeftUp) {
        world_.desktop_button(false);
    }
}

// Read from the World on each call, so a changed desktop shows at once. Any other index gives 0,
// which is also what GetSystemMetrics returns on failure.
int SimInput::system_metric(int index) {
    platform::Rect v = world_.virtual_desktop();
    switch (index) {
        case platform::kSmXVirtualScreen:
            return v.x;
        case platform::kSmYVirtualScreen:
            return v.y;
        case platform::kSmCxVirtualScreen:
            return v.width;
        case platform::kSmCyVirtualScreen:
            return v.height;
        default:
            return 0;
    }
}

// Goes through send_input so that the press is logged and reaches the World like any other record.
// Without the move flag, the coordinates are not looked at.
void SimInput::left_button_down() {
    platform::InputRecord r;
    r.type = platform::InputRecord::kMouse;
    r.mi.dwFlags = platform::kMouseEventLeftDown;
    send_input(r);
}

void SimInput::left_button_up() {
    platform::InputRecord r;
    r.type = platform::InputRecord::kMouse;
    r.mi.dwFlags = platform::kMouseEventLeftUp;
    send_input(r);
}

std::vector<platform::InputRecord> SimInput::records() const {
    // The copy is made under the lock, so the caller can walk it while other threads go on adding
    // records.
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

// --- windows ----------------------------------------------------------------------------

void SimWindows::record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
}

std::vector<std::string> SimWindows::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

platform::CommandResult SimWindows::query_process_list(const std::string& image_name) {
    record("query " + image_name);
    std::string lower = image_name;
    // Names are compared without regard to case, while the log keeps the caller's spelling. The
    // unsigned char parameter matters because tolower is undefined for negative char values.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower != "forzahorizon6.exe") {
        return {0, kNoTasksText};
    }
    return {0, world_.process_list_text()};
}

std::vector<platform::WindowHandle> SimWindows::enum_windows() {
    record("enum");
    std::vector<platform::WindowHandle> out;
    for (const auto& w : world_.windows()) {
        out.push_back(w.handle);
    }
    return out;
}

// Returns a copy taken at the time of the call, so two queries on the same window may see
// different states. An unknown handle throws, and the query methods built on this pass that on.
SimWindow SimWindows::find(platform::WindowHandle window) {
    auto w = world_.window(window);
    if (!w) {
        throw platform::PlatformError("invalid window handle");
    }
    return *w;
}

bool SimWindows::is_window_visible(platform::WindowHandle window) {
    return find(window).visible;
}

int SimWindows::window_text_length(platform::WindowHandle window) {
    return find(window).title_length;
}

std::uint32_t SimWindows::window_process_id(platform::WindowHandle window) {
    return find(window).pid;
}

bool SimWindows::is_iconic(platform::WindowHandle window) {
    return find(window).iconic;
}

bool SimWindows::show_window(platform::WindowHandle window, int show_code) {
    record("show " + std::to_string(window) + " " + std::to_string(show_code));
    // Called only for its exception on an unknown handle; the result is dropped. The attempt has
    // already been logged by then.
    find(window);
    return world_.show_window(window, show_code);
}

bool SimWindows::set_foreground_window(platform::WindowHandle window) {
    record("foreground " + std::to_string(window));
    return world_.set_foreground(window);
}

platform::Size SimWindows::client_size(platform::WindowHandle window) {
    SimWindow w = find(window);
    if (w.iconic) {
        return {kInvalidSize, kInvalidSize};  // a minimised window has an empty client area
    }
    return w.client;
}

platform::Point SimWindows::client_to_screen(platform::WindowHandle window,
                                             platform::Point client_point) {
    SimWindow w = find(window);
    return {w.origin.x + client_point.x, w.origin.y + client_point.y};
}

platform::WindowHandle SimWindows::foreground_window() {
    return world_.foreground();
}

// The request is only logged: each layout id gets the same return value, and the World is not
// told.
std::uintptr_t SimWindows::load_keyboard_layout(const std::string& layout_id, unsigned flags) {
    record("load_layout " + layout_id + " " + std::to_string(flags));
    return 0x04090409;
}

// Nothing is delivered and the handle is not checked; the log entry is the only effect, and the
// answer is always true.
bool SimWindows::post_message(platform::WindowHandle window, unsigned message,
                              std::uintptr_t wparam, std::intptr_t lparam) {
    record("post " + std::to_string(window) + " " + std::to_string(message) + " " +
           std::to_string(wparam) + " " + std::to_string(lparam));
    return true;
}

std::intptr_t SimWindows::send_message(platform::WindowHandle window, unsigned message,
                                       std::uintptr_t wparam, std::intptr_t lparam) {
    record("send " + std::to_string(window) + " " + std::to_string(message) + " " +
           std::to_string(wparam) + " " + std::to_string(lparam));
    return 0;
}

// --- bundle -----------------------------------------------------------------------------

SimPlatform::SimPlatform(World& w, Clock& c)
    : world(w), clock(c), screen(w), input(w), windows(w) {}

platform::Platform SimPlatform::bundle() {
    return platform::Platform{clock, screen, input, windows, hotkeys, system, detector};
}

}  // namespace korvane::sim
