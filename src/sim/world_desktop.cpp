// The World's desktop: the game process and its windows, focus, scan-code keyboard records,
// the pointer and the mouse button, and grabs of the virtual desktop.

#include "sim/world.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <opencv2/imgproc.hpp>

namespace korvane::sim {

namespace {

// Plays the part of the operating system around the game: it turns raw keyboard and mouse records
// into game input and answers questions about processes, windows and pixels. Most public calls
// take the mutex and bring the world to the clock's time before reading or changing anything,
// while the _locked helpers expect the caller to have done both. Focus, the splash phase, the
// closed flag and the minimised flag are shared state that decides whether input reaches the game
// and what a grab shows. Grabs compose the desktop from the cached game frame, and version_ tells
// that cache when to redraw.
struct ScanKey {
    std::uint16_t scan;
    bool ext;
    const char* name;
};

// The keyboard as the game reads it: make codes of scan-code set 1, the navigation keys with
// their DirectInput values and the extended flag.
const ScanKey kScanKeys[] = {
    {0x01, false, "esc"},       {0x1C, false, "enter"}, {0x39, false, "space"},
    {0x0E, false, "backspace"}, {0x0F, false, "tab"},   {0x2A, false, "lshift"},
    {0x36, false, "rshift"},    {0x1D, false, "lctrl"}, {0x1D, true, "rctrl"},
    {0x38, false, "lalt"},      {0x38, true, "ralt"},   {0x3A, false, "capslock"},
    {0x1E, false, "a"},         {0x30, false, "b"},     {0x2E, false, "c"},
    {0x20, false, "d"},         {0x12, false, "e"},     {0x21, false, "f"},
    {0x22, false, "g"},         {0x23, false, "h"},     {0x17, false, "i"},
    {0x24, false, "j"},         {0x25, false, "k"},     {0x26, false, "l"},
    {0x32, false, "m"},         {0x31, false, "n"},     {0x18, false, "o"},
    {0x19, false, "p"},         {0x10, false, "q"},     {0x13, false, "r"},
    {0x1F, false, "s"},         {0x14, false, "t"},     {0x16, false, "u"},
    {0x2F, false, "v"},         {0x11, false, "w"},     {0x2D, false, "x"},
    {0x15, false, "y"},         {0x2C, false, "z"},     {0x02, false, "1"},
    {0x03, false, "2"},         {0x04, false, "3"},     {0x05, false, "4"},
    {0x06, false, "5"},         {0x07, false, "6"},     {0x08, false, "7"},
    {0x09, false, "8"},         {0x0A, false, "9"},     {0x0B, false, "0"},
    {0xC8, true, "up"},         {0xD0, true, "down"},   {0xCB, true, "left"},
    {0xCD, true, "right"},      {0xC9, true, "pageup"}, {0xD1, true, "pagedown"},
    {0xC7, true, "home"},       {0xCF, true, "end"},    {0xD2, true, "insert"},
    {0xD3, true, "delete"},     {0x3B, false, "f1"},    {0x3C, false, "f2"},
    {0x3D, false, "f3"},        {0x3E, false, "f4"},    {0x3F, false, "f5"},
    {0x40, false, "f6"},        {0x41, false, "f7"},    {0x42, false, "f8"},
    {0x44, false, "f10"},       {0x57, false, "f11"},   {0x58, false, "f12"},
};

// Bits of one flags word, so they combine: 0x000B is the release of an extended key sent by scan
// code.
constexpr std::uint32_t kKeyExtended = 0x0001;
constexpr std::uint32_t kKeyUp = 0x0002;
constexpr std::uint32_t kKeyScanCode = 0x0008;

}  // namespace

// Both the code and the flag must match, since 0x1D is the left control key without the flag and
// the right one with it. The arrows match only at their listed values: 0xC8 with the flag is "up",
// but 0x48 with the flag gives nullopt.
std::optional<std::string> key_from_scan(std::uint16_t scan, bool extended) {
    for (const auto& k : kScanKeys) {
        if (k.scan == scan && k.ext == extended) {
            return std::string(k.name);
        }
    }
    return std::nullopt;
}

// Names are compared exactly and in lower case, as the table spells them. Each table entry
// converts to a scan code and back to the same name.
std::optional<ScanCode> scan_from_key(const std::string& key) {
    for (const auto& k : kScanKeys) {
        if (key == k.name) {
            return ScanCode{k.scan, k.ext};
        }
    }
    return std::nullopt;
}

// --- focus ------------------------------------------------------------------------------

bool World::main_window_exists_locked() const {
    return !closed_ && !splash_active_locked();
}

bool World::splash_active_locked() const {
    // A real window shows the game from the start: no simulated splash before it.
    return !closed_ && !hosted_ && scenario_.splash_seconds > 0.0 &&
           last_update_ < start_ + scenario_.splash_seconds;
}

// The foreground handle alone is not enough: it can name the game's window while the splash is
// still up or while the window is minimised, and keys must not arrive then.
bool World::has_focus_locked() const {
    return main_window_exists_locked() && !minimised_ && foreground_ == kGameWindow;
}

platform::Rect World::client_rect_locked() const {
    return {origin_.x, origin_.y, client_.width, client_.height};
}

// --- input records ----------------------------------------------------------------------

void World::desktop_key(std::uint16_t scan, std::uint32_t flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
    // Virtual-key records carry no scan code the game could read, so they leave a log entry and
    // nothing else.
    if (!(flags & kKeyScanCode)) {
        log("key ignored (no scan code)");
        return;
    }
    auto key = key_from_scan(scan, flags & kKeyExtended);
    if (!key) {
        char buf[64];
        // The flag is part of the message because it is part of the lookup: 0x1C with flags 0x0009
        // logs "unknown key 0x1C ext", though 0x1C without the flag is enter.
        std::snprintf(buf, sizeof buf, "unknown key 0x%02X%s", scan,
                      (flags & kKeyExtended) ? " ext" : "");
        log(buf);
        return;
    }
    bool up = flags & kKeyUp;
    if (!has_focus_locked()) {
        // A key that was held when the focus left may still be released.
        if (up && held_.erase(*key)) {
            log("key up " + *key);
        } else {
            log("key ignored (no focus) " + *key);
        }
        return;
    }
    if (up) {
        held_.erase(*key);
        log("key up " + *key);
    } else {
        receive_key_down(*key);
    }
}

// Only the position is stored. A later button press reads it, so the pointer has to be moved
// before the click.
void World::desktop_pointer(platform::Point p) {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
    pointer_ = p;
}

void World::desktop_button(bool down) {
    std::lock_guard<std::mutex> lock(mutex_);
    double now = clock_.now();
    update_locked(now);
    // Repeated records for a state the button already has are dropped, so two downs without an up
    // between them count as one click.
    if (down == button_down_) {
        return;
    }
    // Recorded before the hit test, so a press outside the game is still matched by its release.
    button_down_ = down;
    if (!down) {
        log("mouse up");
        return;
    }
    platform::Rect client = client_rect_locked();
    // The right and bottom edges are exclusive: a client area 960 wide at x 100 takes 100 to 1059.
    // Passing this test also means the width and height are above zero, which the divisions below
    // rely on.
    bool inside = pointer_.x >= client.x && pointer_.x < client.x + client.width &&
                  pointer_.y >= client.y && pointer_.y < client.y + client.height;
    if (!main_window_exists_locked() || minimised_ || !inside) {
        log("mouse down outside the game " + std::to_string(pointer_.x) + "," +
            std::to_string(pointer_.y));
        return;
    }
    foreground_ = kGameWindow;  // a click focuses the window it lands on
    // Desktop pixels are scaled to the picture's. With a 960 x 540 client area at (100, 50), a
    // pointer at (580, 320) is 480 and 270 inside it and becomes (960, 540).
    cv::Point p((pointer_.x - client.x) * kRenderWidth / client.width,
                (pointer_.y - client.y) * kRenderHeight / client.height);
    bool is_double = now - last_down_time_ <= kDoubleClickSeconds &&
                     std::abs(pointer_.x - last_down_point_.x) <= 4 &&
                     std::abs(pointer_.y - last_down_point_.y) <= 4;
    // A double click clears the remembered time, so a third quick press starts a new pair instead
    // of making a second double click.
    last_down_time_ = is_double ? -1e9 : now;
    last_down_point_ = pointer_;
    receive_click(p, is_double);
}

// --- grabs ------------------------------------------------------------------------------

cv::Mat World::grab_locked(const platform::Rect& rect) {
    // Black grabs are tested before frozen ones, so they win once both moments have passed. The
    // size still follows the request, with negative sides taken as zero.
    if (scenario_.black_grabs_at && clock_.now() >= start_ + *scenario_.black_grabs_at) {
        // A grabber that sees nothing of the game.
        if (!grabs_black_) {
            grabs_black_ = true;
            log("grabs black");
        }
        return cv::Mat(std::max(0, rect.height), std::max(0, rect.width), CV_8UC3,
                       cv::Scalar(0, 0, 0));
    }
    if (scenario_.frozen_grabs_at && clock_.now() >= start_ + *scenario_.frozen_grabs_at) {
        // A frozen grabber: the desktop as it was at the first grab after the freeze.
        if (frozen_desktop_.empty()) {
            frozen_rect_ = virtual_desktop_locked();
            // The clone is needed because the desktop may come back as a view of the frame cache.
            // The whole virtual desktop is kept, so later grabs of other rectangles show the same
            // frozen moment.
            frozen_desktop_ = desktop_locked(frozen_rect_).clone();
            log("grabs frozen");
        }
        cv::Mat out(std::max(0, rect.height), std::max(0, rect.width), CV_8UC3,
                    cv::Scalar(0, 0, 0));
        const cv::Rect grab(rect.x, rect.y, rect.width, rect.height);
        const cv::Rect all(frozen_rect_.x, frozen_rect_.y, frozen_rect_.width, frozen_rect_.height);
        const cv::Rect both = grab & all;
        if (both.area() > 0) {
            // The overlap is expressed once relative to the frozen desktop and once relative to
            // the grab. Whatever lies outside the frozen area stays black.
            frozen_desktop_(cv::Rect(both.x - all.x, both.y - all.y, both.width, both.height))
                .copyTo(out(cv::Rect(both.x - grab.x, both.y - grab.y, both.width, both.height)));
        }
        return out;
    }
    if (scenario_.live_frames) {
        // Raising the version makes the cached picture and frame stale, which forces a new drawing
        // for this grab.
        ++version_;  // a running game never shows the same frame twice
    }
    return desktop_locked(rect);
}

cv::Mat World::grab_desktop(const platform::Rect& rect) {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
    cv::Mat out = grab_locked(rect);
    // Equal u pointers mean the result shares the cache's pixels. It is then cloned, so that the
    // caller neither sees later redraws nor writes into the cache; a freshly composed desktop goes
    // out without a second copy.
    return out.u == frame_cache_.u && !out.empty() ? out.clone() : out;
}

// The colour conversion writes into a separate buffer, so a view of the frame cache needs no clone
// here.
platform::ImageBuffer World::grab_desktop_rgb(const platform::Rect& rect) {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
    // Straight from the frame cache into the buffer when the grab lies in the game's window.
    const cv::Mat bgr = grab_locked(rect);
    platform::ImageBuffer image =
        platform::ImageBuffer::blank(bgr.cols, bgr.rows, platform::PixelOrder::RGB);
    if (!bgr.empty()) {
        // This header wraps the image's own memory, stride included. Its size and type already
        // match the conversion's output, so OpenCV writes in place instead of allocating new
        // pixels.
        cv::Mat rgb(bgr.rows, bgr.cols, CV_8UC3, image.data.data(),
                    static_cast<size_t>(image.stride));
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    }
    return image;
}

cv::Mat World::desktop_locked(const platform::Rect& rect) {
    cv::Rect grab(rect.x, rect.y, rect.width, rect.height);
    const cv::Rect client(origin_.x, origin_.y, client_.width, client_.height);
    // The usual grab: part of the game's client area, on one monitor. The game's window is
    // on top of everything but the splash, so the grab is that part of the frame.
    if (grab.area() > 0 && !minimised_ && main_window_exists_locked() && (client & grab) == grab &&
        std::any_of(scenario_.monitors.begin(), scenario_.monitors.end(), [&](const auto& m) {
            return (cv::Rect(m.x, m.y, m.width, m.height) & grab) == grab;
        })) {
        // The result is a view into the frame cache and not a copy. Callers must copy or convert
        // it before the mutex is released.
        return frame_locked()(
            cv::Rect(grab.x - client.x, grab.y - client.y, grab.width, grab.height));
    }
    cv::Mat out(std::max(0, rect.height), std::max(0, rect.width), CV_8UC3, cv::Scalar(0, 0, 0));
    if (out.empty()) {
        return out;
    }
    // Copies the part of a window that falls inside the grab; `at` is in desktop pixels and must
    // have the size of `src`. For a grab of 200 x 200 at (50, 50) and a window at (100, 100), the
    // window's top-left 150 x 150 pixels land at (50, 50) of the output. Later calls cover earlier
    // ones, so the calls run from back to front.
    auto paint = [&](const cv::Mat& src, cv::Rect at) {
        cv::Rect both = at & grab;
        if (both.area() <= 0) {
            return;
        }
        src(cv::Rect(both.x - at.x, both.y - at.y, both.width, both.height))
            .copyTo(out(cv::Rect(both.x - grab.x, both.y - grab.y, both.width, both.height)));
    };
    // Wallpaper on every monitor.
    for (const auto& m : scenario_.monitors) {
        cv::Rect mr(m.x, m.y, m.width, m.height);
        cv::Rect both = mr & grab;
        if (both.area() > 0) {
            out(cv::Rect(both.x - grab.x, both.y - grab.y, both.width, both.height))
                .setTo(cv::Scalar(90, 60, 40));
        }
    }
    // Another application's window, behind the game.
    static const cv::Mat other = [] {
        cv::Mat m(400, 600, CV_8UC3, cv::Scalar(200, 200, 200));
        cv::rectangle(m, {0, 0, 600, 30}, {160, 120, 80}, -1);
        return m;
    }();
    paint(other, cv::Rect(100, 100, 600, 400));
    if (main_window_exists_locked() && !minimised_) {
        cv::Mat title(30, client_.width, CV_8UC3, cv::Scalar(50, 50, 50));
        // The title bar sits above the client area, since origin_ is the client's corner and not
        // the window's.
        paint(title, cv::Rect(origin_.x, origin_.y - 30, client_.width, 30));
        paint(frame_locked(), cv::Rect(origin_.x, origin_.y, client_.width, client_.height));
    }
    if (splash_active_locked()) {
        const platform::Rect p = scenario_.monitors.front();
        cv::Mat splash(scenario_.splash_size.height, scenario_.splash_size.width, CV_8UC3,
                       cv::Scalar(30, 30, 30));
        cv::putText(splash, "HORIZON 6", {40, splash.rows / 2}, cv::FONT_HERSHEY_DUPLEX, 2.0,
                    {255, 255, 255}, 3, cv::LINE_AA);
        paint(splash, cv::Rect(p.x + (p.width - splash.cols) / 2,
                               p.y + (p.height - splash.rows) / 2, splash.cols, splash.rows));
    }
    // Pixels on no monitor are black (nothing to do when one monitor holds the whole grab).
    for (const auto& m : scenario_.monitors) {
        if ((cv::Rect(m.x, m.y, m.width, m.height) & grab) == grab) {
            return out;
        }
    }
    // The mask joins all monitors, because a grab across two of them is fully visible though
    // neither holds it alone. It is applied last, since a window can reach past a monitor's edge
    // and be painted there.
    cv::Mat on_monitor(out.size(), CV_8UC1, cv::Scalar(0));
    for (const auto& m : scenario_.monitors) {
        cv::Rect both = cv::Rect(m.x, m.y, m.width, m.height) & grab;
        if (both.area() > 0) {
            on_monitor(cv::Rect(both.x - grab.x, both.y - grab.y, both.width, both.height))
                .setTo(255);
        }
    }
    out.setTo(cv::Scalar(0, 0, 0), on_monitor == 0);
    return out;
}

// --- processes and windows --------------------------------------------------------------

std::string World::process_list_text() {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
    if (closed_ || scenario_.process_ids.empty()) {
        return kNoTasksText;
    }
    std::string out;
    for (std::uint32_t pid : scenario_.process_ids) {
        // The fields are quoted because the memory column contains commas itself.
        out += "\"forzahorizon6.exe\",\"" + std::to_string(pid) + "\",\"Console\",\"1\",\"" +
               "6,543,210 K\"\r\n";
    }
    return out;
}

std::vector<SimWindow> World::windows() {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
    std::vector<SimWindow> out;
    // The first process id owns all of the game's windows; further ids appear in the process list
    // only.
    std::uint32_t pid = scenario_.process_ids.empty() ? 0 : scenario_.process_ids.front();
    if (!closed_ && pid != 0) {
        // These two belong to the game's process but are not its main window: one is visible with
        // an empty title and a single pixel, the other has a title but is not visible.
        out.push_back({kUntitledWindow, pid, true, 0, false, {0, 0}, {1, 1}});
        out.push_back({kHiddenWindow, pid, false, 17, false, {0, 0}, {640, 480}});
        if (splash_active_locked()) {
            const platform::Rect p = scenario_.monitors.front();
            out.push_back({kSplashWindow,
                           pid,
                           true,
                           17,
                           false,
                           {p.x + (p.width - scenario_.splash_size.width) / 2,
                            p.y + (p.height - scenario_.splash_size.height) / 2},
                           scenario_.splash_size});
        } else {
            out.push_back({kGameWindow, pid, true, 17, minimised_, origin_, client_});
        }
    }
    // Matches the window drawn in grabs: 600 x 400 at (100, 100) less its 30-pixel title bar
    // leaves a client area of 370 rows from y 130. It stays listed after the game has closed.
    out.push_back({kOtherWindow, kOtherPid, true, 8, false, {100, 130}, {600, 370}});
    return out;
}

// Takes no lock itself, because windows() does and the mutex is not recursive.
std::optional<SimWindow> World::window(platform::WindowHandle handle) {
    for (const auto& w : windows()) {
        if (w.handle == handle) {
            return w;
        }
    }
    return std::nullopt;
}

// Only restoring the minimised game has an effect; other requests are logged and still report
// success. Restoring does not bring the focus back, which takes a separate call or a click.
bool World::show_window(platform::WindowHandle handle, int show_code) {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
    log("show window " + std::to_string(handle) + " " + std::to_string(show_code));
    if (handle == kGameWindow && show_code == platform::kSwRestore && minimised_) {
        minimised_ = false;
        ++version_;
    }
    return true;
}

bool World::set_foreground(platform::WindowHandle handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
    log("foreground " + std::to_string(handle));
    // The game cannot be brought forward during the splash or after it closed, and the previous
    // foreground window then stays. Other handles are accepted unchecked.
    if (handle == kGameWindow && !main_window_exists_locked()) {
        return false;
    }
    foreground_ = handle;
    return true;
}

platform::WindowHandle World::foreground() {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
    // The stored handle is left as it is, so if it names the game during the splash, the game has
    // focus once the splash ends.
    if (foreground_ == kGameWindow && !main_window_exists_locked()) {
        return 0;
    }
    return foreground_;
}

void World::minimise() {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
    minimised_ = true;
    // The focus passes to the other application, so a later restore alone does not let keys
    // through again.
    if (foreground_ == kGameWindow) {
        foreground_ = kOtherWindow;
    }
    log("minimised");
}

// --- a real window ----------------------------------------------------------------------

void World::follow_host_window(const HostWindow& window) {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
    const HostWindow before{origin_, client_, foreground_ == kGameWindow, minimised_};
    // Set before the early return, because even a host window identical to the current state must
    // end the simulated splash.
    hosted_ = true;
    if (before == window) {
        return;
    }
    // All comparisons and log entries come before the assignments, while the members still hold
    // the old values.
    if (window.origin != origin_ || window.client != client_) {
        log("window " + std::to_string(window.origin.x) + "," + std::to_string(window.origin.y) +
            " " + std::to_string(window.client.width) + "x" + std::to_string(window.client.height));
    }
    if (window.active != before.active) {
        log(window.active ? "window activated" : "window deactivated");
    }
    if (window.minimised != minimised_) {
        log(window.minimised ? "minimised" : "restored");
    }
    origin_ = window.origin;
    client_ = window.client;
    minimised_ = window.minimised;
    foreground_ = window.active ? kGameWindow : kOtherWindow;
    ++version_;
}

void World::close_game() {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
    // Tested after the update, which may itself have closed the game, so the closing is not done
    // twice.
    if (!closed_) {
        close_locked("game closed by the player");
    }
}

std::uint64_t World::version() {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
    if (scenario_.live_frames && !closed_) {
        // With live frames, two calls in a row return different numbers until the game closes;
        // after that the value no longer rises here.
        ++version_;  // a running game's picture moves on every time it is shown
    }
    return version_;
}

platform::Rect World::virtual_desktop() {
    std::lock_guard<std::mutex> lock(mutex_);
    return virtual_desktop_locked();
}

platform::Rect World::virtual_desktop_locked() const {
    // The start values lie beyond any real coordinate, so the first monitor replaces all four.
    // Monitors of 1920 x 1080 at (0, 0) and 1280 x 1024 at (-1280, 0) give {-1280, 0, 3200, 1080},
    // so the origin can be negative.
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -(1 << 30), y1 = -(1 << 30);
    for (const auto& m : scenario_.monitors) {
        x0 = std::min(x0, m.x);
        y0 = std::min(y0, m.y);
        x1 = std::max(x1, m.x + m.width);
        y1 = std::max(y1, m.y + m.height);
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

platform::Rect World::primary_monitor() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first monitor listed counts as the primary one, so the scenario must have at least one.
    return scenario_.monitors.front();
}

bool World::virtual_grab_fails() {
    std::lock_guard<std::mutex> lock(mutex_);
    return scenario_.virtual_grab_fails;
}

}  // namespace korvane::sim
