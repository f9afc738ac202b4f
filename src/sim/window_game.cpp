/*
 * Turns window events into World calls and the World's picture into BGRA frames. The last
 * placement maps client points to desktop points. The version last shown and the report text last
 * written let tick() skip frames and file writes that would change nothing.
 */
#include "sim/window_game.h"

#include <opencv2/imgproc.hpp>

#include "sim/truth_report.h"

namespace korvane::sim {

namespace {

// Flags of a keyboard record as the World reads them (scan code, extended, key up).
constexpr std::uint32_t kScanCodeFlag = 0x0008;
constexpr std::uint32_t kExtendedFlag = 0x0001;
constexpr std::uint32_t kKeyUpFlag = 0x0002;

platform::ImageBuffer to_bgra(const cv::Mat& bgr) {
    platform::ImageBuffer image =
        platform::ImageBuffer::blank(bgr.cols, bgr.rows, platform::PixelOrder::BGRA);
    if (!bgr.empty()) {
        cv::Mat bgra(bgr.rows, bgr.cols, CV_8UC4, image.data.data(),
                     static_cast<std::size_t>(image.stride));
        cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    }
    return image;
}

}  // namespace

WindowGame::WindowGame(World& world, WindowGameOptions options)
    : world_(world), options_(std::move(options)) {
    // Taken from the scenario so that pointer events arriving before the first placement() already
    // map to the right desktop point.
    window_.client = world_.scenario().client_size;
    window_.origin = world_.scenario().window_position;
}

void WindowGame::placement(const HostWindow& window) {
    HostWindow next = window;
    if (next.minimised || next.client.width <= 0 || next.client.height <= 0) {
        // A minimised window has no client area; the game keeps its place and resolution.
        next.origin = window_.origin;
        next.client = window_.client;
    }
    window_ = next;
    world_.follow_host_window(next);
}

void WindowGame::key(const WindowKey& key) {
    std::uint32_t flags = kScanCodeFlag;
    if (key.extended) {
        flags |= kExtendedFlag;
    }
    if (!key.down) {
        flags |= kKeyUpFlag;
    }
    world_.desktop_key(key.scan, flags);
}

void WindowGame::pointer(platform::Point client_point) {
    world_.desktop_pointer({window_.origin.x + client_point.x, window_.origin.y + client_point.y});
}

void WindowGame::button(WindowButton button, platform::Point client_point) {
    // The pointer moves first, so the press or release happens at its own point and not where the
    // pointer last was.
    pointer(client_point);
    world_.desktop_button(button == WindowButton::LeftDown);
}

void WindowGame::close() {
    world_.close_game();
    // Written after closing, so the report shows the game as ended.
    write_report();
}

std::optional<platform::ImageBuffer> WindowGame::tick() {
    const std::uint64_t version = world_.version();
    write_report();
    // While minimised, shown_version_ stays as it was, so a change made meanwhile is still handed
    // out after the window is restored.
    if (version == shown_version_ || window_.minimised) {
        return std::nullopt;
    }
    return frame();
}

platform::ImageBuffer WindowGame::frame() {
    // The version is read before the picture. If the World changes in between, the next tick()
    // sees a newer version and sends one frame too many instead of missing one.
    shown_version_ = world_.version();
    return to_bgra(world_.frame());
}

bool WindowGame::game_over() {
    return !world_.truth().game_running;
}

bool WindowGame::write_report() {
    if (!options_.report) {
        return true;
    }
    std::string text = truth_report_text(world_.truth());
    if (text == written_report_) {
        return true;
    }
    if (!replace_file_atomically(*options_.report, text)) {
        return false;
    }
    // Remembered only after a successful write, so a failed one is tried again on the next call.
    written_report_ = std::move(text);
    return true;
}

}  // namespace korvane::sim
