// Input through the backend as the bot sends it (the injector over Win32Input): every key
// of the key table reaches the focused window with its scan code and extended bit, and
// absolute moves put the pointer where they were aimed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "input/dik_codes.h"
#include "input/input_injector.h"
#include "platform/win32/win32_input.h"
#include "support/cancel_token.h"
#include "support/clock.h"
#include "test_window.h"

namespace korvane::platform::win32 {
namespace {

using testing::pump_until;
using testing::SeenMessage;
using testing::TestWindow;
using testing::WindowOptions;

// Reports that there is no game window, so the tests aim in desktop coordinates and can compare
// them directly with GetCursorPos.
class NoOrigin : public GameOriginSource {
  public:
    std::optional<Point> game_origin() const override { return std::nullopt; }
};

// Members are built in the order they are declared, so the injector must stay below the four
// objects it is built from. The token is started in the constructor, before a test body sends
// anything.
class InputTest : public ::testing::Test {
  protected:
    InputTest() { running.start(); }

    Win32Input input;
    VirtualClock clock;
    CancelToken running;
    NoOrigin origin;
    InputInjector injector{input, clock, running, origin};
};

// Alt and F10 arrive as the WM_SYS variants, so a check for the plain messages alone would miss
// those keys of the table.
bool is_key_message(UINT message, bool release) {
    return release ? (message == WM_KEYUP || message == WM_SYSKEYUP)
                   : (message == WM_KEYDOWN || message == WM_SYSKEYDOWN);
}

// Waits for the window's next key press or release and returns its lParam.
std::optional<LPARAM> next_key(TestWindow& window, bool release) {
    std::optional<LPARAM> found;
    pump_until([&] {
        for (const SeenMessage& m : window.take_messages()) {
            // Each look empties the window's record, so the first match has to be kept here; later
            // messages of the same batch are dropped. If nothing matches before the time runs out,
            // the result stays empty.
            if (!found && is_key_message(m.message, release)) {
                found = m.lparam;
            }
        }
        return found.has_value();
    });
    return found;
}

TEST_F(InputTest, EveryKeyOfTheTableArrivesWithItsScanCodeAndExtendedBit) {
    WindowOptions options;
    options.bounds = RECT{100, 100, 300, 250};
    options.title = L"Korvane key target";
    TestWindow window(options);
    SetForegroundWindow(window.hwnd());
    SetFocus(window.hwnd());
    // Keyboard input goes to the focused window, so without the focus every key below would seem
    // lost.
    ASSERT_EQ(GetFocus(), window.hwnd());

    for (const DikCode& key : DIK_CODES()) {
        SCOPED_TRACE(std::string(key.name));
        // Clears what the previous key left behind, so that it is not taken for this one.
        window.take_messages();
        injector.hw_key_down(key.name);
        // The press is awaited before the release is sent, because a release in the same batch
        // would be thrown away with it.
        const std::optional<LPARAM> down = next_key(window, false);
        injector.hw_key_up(key.name);
        const std::optional<LPARAM> up = next_key(window, true);
        ASSERT_TRUE(down) << "no key press arrived";
        ASSERT_TRUE(up) << "no key release arrived";
        // In lParam, bits 16 to 23 hold the scan code, bit 24 the extended flag and bit 31 the
        // transition. A release of extended key 0x1D reads 0xC11D0001: the shifts and masks give
        // 0x1D, 1 and 1.
        EXPECT_EQ((*down >> 16) & 0xFF, key.scan & 0xFF);
        EXPECT_EQ(((*down >> 24) & 1) != 0, key.extended);
        EXPECT_EQ((*up >> 16) & 0xFF, key.scan & 0xFF);
        EXPECT_EQ(((*up >> 24) & 1) != 0, key.extended);
        EXPECT_EQ((*up >> 31) & 1, 1) << "a release has the transition bit";
    }
}

TEST_F(InputTest, AbsoluteMovesLandWithinAPixelAtTheCornersAndTheCentre) {
    const int left = GetSystemMetrics(SM_XVIRTUALSCREEN);
    const int top = GetSystemMetrics(SM_YVIRTUALSCREEN);
    const int width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
    const int height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    ASSERT_GT(width, 0);
    // The last pixel is at left + width - 1: with left 0 and width 1920 that is 1919. A monitor to
    // the left of or above the primary one makes left or top negative.
    const POINT targets[] = {{left, top},
                             {left + width - 1, top},
                             {left + width / 2, top + height / 2},
                             {left, top + height - 1},
                             {left + width - 1, top + height - 1},
                             {left + 37, top + 11}};
    for (const POINT& target : targets) {
        SCOPED_TRACE(std::to_string(target.x) + "," + std::to_string(target.y));
        injector.hw_mouse_move(target.x, target.y);
        POINT at{};
        ASSERT_TRUE(GetCursorPos(&at));
        EXPECT_LE(std::abs(at.x - target.x), 1) << "x " << at.x;
        EXPECT_LE(std::abs(at.y - target.y), 1) << "y " << at.y;
    }
}

TEST_F(InputTest, TheLeftButtonGoesDownAndUpAtThePointer) {
    WindowOptions options;
    options.bounds = RECT{400, 300, 500, 380};
    TestWindow window(options);
    SetForegroundWindow(window.hwnd());
    // The middle of the window, which spans 400 to 500 by 300 to 380, so the click falls on the
    // test's own window.
    injector.hw_mouse_move(450, 340);
    input.left_button_down();
    // Bit 0x8000 means the button is down now. The check does not stop the test on failure, so the
    // release below is still sent and the button does not stay held.
    EXPECT_TRUE(pump_until([] { return (GetAsyncKeyState(VK_LBUTTON) & 0x8000) != 0; }, 2000))
        << "the button is not down";
    input.left_button_up();
    EXPECT_TRUE(pump_until([] { return (GetAsyncKeyState(VK_LBUTTON) & 0x8000) == 0; }, 2000))
        << "the button is still down";
}

TEST(Win32Metrics, TheVirtualDesktopMetricsAreTheSystemsOwn) {
    Win32Input input;
    for (const int index :
         {kSmXVirtualScreen, kSmYVirtualScreen, kSmCxVirtualScreen, kSmCyVirtualScreen}) {
        EXPECT_EQ(input.system_metric(index), GetSystemMetrics(index));
    }
    // Only the size must be positive; the origin may well be zero or negative.
    EXPECT_GT(input.system_metric(kSmCxVirtualScreen), 0);
}

}  // namespace
}  // namespace korvane::platform::win32
