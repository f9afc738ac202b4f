/*
 * Turns key names and desktop points into input records and button events, counting each one sent.
 * Presses pass through a gate that checks the run and the game link, while releases bypass it so
 * that nothing stays held down after a stop. Taps and clicks are built from these gated presses,
 * clock waits and ungated releases.
 */
#include "input/input_injector.h"

#include <algorithm>
#include <cmath>

#include "input/dik_codes.h"
#include "support/clock.h"

namespace korvane {

// Keeps references only, so all four objects must outlive the injector.
InputInjector::InputInjector(platform::Input& input, Clock& clock, const CancelToken& is_running,
                             const GameOriginSource& origin)
    : input_(input), clock_(clock), is_running_(is_running), origin_(origin) {}

void InputInjector::send_key(std::string_view key, bool release) {
    const std::optional<DikCode> code = find_dik_code(key);
    if (!code) {
        return;
    }
    platform::InputRecord record;
    record.type = platform::InputRecord::kKeyboard;
    // The scan-code flag makes the system read wScan and ignore the virtual key. Releasing rctrl,
    // for example, sends scan 0x1D with flags 0x0008 | 0x0002 | 0x0001 = 0x000B.
    record.ki.wVk = 0;
    record.ki.wScan = code->scan;
    record.ki.dwFlags = kKeyEventScanCode | (release ? kKeyEventKeyUp : 0u) |
                        (code->extended ? kKeyEventExtended : 0u);
    record.ki.time = 0;
    input_.send_input(record);
    ++inputs_sent_;
}

bool InputInjector::press_gated(std::string_view key) {
    // Held while the record goes out: a stop waits for it, so the stop's releases follow
    // every press that was let through, and no press follows them.
    const CancelToken::Hold hold = is_running_.hold();
    if (!hold || (link_ != nullptr && link_->lost())) {
        return false;
    }
    send_key(key, false);
    return true;
}

bool InputInjector::button_down_gated() {
    const CancelToken::Hold hold = is_running_.hold();
    if (!hold || (link_ != nullptr && link_->lost())) {
        return false;
    }
    input_.left_button_down();
    ++inputs_sent_;
    return true;
}

void InputInjector::hw_key_down(std::string_view key) {
    (void)press_gated(key);
}

void InputInjector::hw_key_up(std::string_view key) {
    send_key(key, true);
}

// The gate's hold ends when press_gated returns, so a stop need not wait out the sleep. A refused
// press returns before the release.
bool InputInjector::hw_press(std::string_view key, double hold) {
    if (!press_gated(key)) {
        return false;
    }
    clock_.sleep(hold);
    hw_key_up(key);
    return true;
}

void InputInjector::hw_mouse_move(int x, int y) {
    const int left = input_.system_metric(platform::kSmXVirtualScreen);
    const int top = input_.system_metric(platform::kSmYVirtualScreen);
    const int width = input_.system_metric(platform::kSmCxVirtualScreen);
    const int height = input_.system_metric(platform::kSmCyVirtualScreen);
    // Zero sizes would divide by zero below, so nothing is sent or counted.
    if (width == 0 || height == 0) {
        return;
    }
    // Scales the desktop to 0..65535. With left -1920 and width 3840, x = 0 gives 1920 * 65535 /
    // 3840 = 32767.5, truncated to 32767.
    const double fx = (static_cast<double>(x) - left) * 65535.0 / width;
    const double fy = (static_cast<double>(y) - top) * 65535.0 / height;
    platform::InputRecord record;
    record.type = platform::InputRecord::kMouse;
    // Points far off the desktop would overflow the record's field; they are pinned to its
    // range instead of wrapping to the opposite side.
    record.mi.dx =
        static_cast<std::int32_t>(std::trunc(std::clamp(fx, -2147483648.0, 2147483647.0)));
    record.mi.dy =
        static_cast<std::int32_t>(std::trunc(std::clamp(fy, -2147483648.0, 2147483647.0)));
    record.mi.mouseData = 0;
    record.mi.dwFlags = platform::kMouseEventMove | platform::kMouseEventVirtualDesk |
                        platform::kMouseEventAbsolute;
    record.mi.time = 0;
    input_.send_input(record);
    ++inputs_sent_;
}

void InputInjector::game_click(const std::optional<platform::Point>& position, bool double_click) {
    // This early check spares the pointer move; each button press is gated again, since the run
    // can stop during the waits.
    if (!is_running_.running() || !position || (link_ != nullptr && link_->lost())) {
        return;
    }
    hw_mouse_move(position->x, position->y);
    clock_.sleep(0.2);
    const int clicks = double_click ? 2 : 1;
    for (int i = 0; i < clicks; ++i) {
        if (!button_down_gated()) {
            return;  // the run stopped: no click follows the stop
        }
        clock_.sleep(0.1);
        input_.left_button_up();
        ++inputs_sent_;
        clock_.sleep(0.1);
    }
    clock_.sleep(0.1);
    // Read after the clicks, so parking follows a window that has moved meanwhile.
    const std::optional<platform::Point> origin = origin_.game_origin();
    if (origin) {
        hw_mouse_move(origin->x + 5, origin->y + 5);
    } else {
        hw_mouse_move(5, 5);
    }
    clock_.sleep(0.2);
}

// Without an origin the point is taken as desktop coordinates. The move is not gated.
void InputInjector::move_to_game_coord(int x, int y) {
    const std::optional<platform::Point> origin = origin_.game_origin();
    if (origin) {
        hw_mouse_move(origin->x + x, origin->y + y);
    } else {
        hw_mouse_move(x, y);
    }
}

void InputInjector::left_button_down() {
    (void)button_down_gated();
}

void InputInjector::left_button_up() {
    input_.left_button_up();
    ++inputs_sent_;
}

}  // namespace korvane
