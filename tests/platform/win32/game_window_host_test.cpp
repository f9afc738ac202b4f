// The game window host under a real desktop (Wine on Linux): what SendInput records and a
// close request do to the window, as its callbacks report them.

#include "platform/win32/game_window_host.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/win32/desktop_tools.h"

namespace korvane::platform::win32 {
namespace {

// The title also finds the window again for the close request, which expects exactly one match, so
// it must stay unlike any other window's title.
constexpr char kTitle[] = "Korvane game window host test";
constexpr Point kOrigin{100, 80};
constexpr Size kClient{400, 300};
constexpr int kTickLimit = 250;  // 5 s of 20 ms ticks: the bound of every wait below

// The virtual key stays 0, so the flags must hold KEYEVENTF_SCANCODE for the scan code to count.
void send_key(std::uint16_t scan, DWORD flags) {
    INPUT record{};
    record.type = INPUT_KEYBOARD;
    record.ki.wScan = scan;
    record.ki.dwFlags = flags;
    SendInput(1, &record, sizeof(record));
}

// The button records leave dx and dy at 0 and act wherever the pointer is, so the move has to be
// sent first.
void send_mouse(DWORD flags, LONG dx = 0, LONG dy = 0) {
    INPUT record{};
    record.type = INPUT_MOUSE;
    record.mi.dx = dx;
    record.mi.dy = dy;
    record.mi.dwFlags = flags;
    SendInput(1, &record, sizeof(record));
}

// The absolute move to a desktop point, normalised over the virtual desktop as Korvane does.
void move_pointer_to(Point desktop) {
    const int left = GetSystemMetrics(SM_XVIRTUALSCREEN);
    const int top = GetSystemMetrics(SM_YVIRTUALSCREEN);
    const int width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
    const int height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    // Absolute moves run from 0 to 65535 over the whole virtual desktop, whose left and top may be
    // negative. With left 0 and width 1920, x = 223 becomes 7611.6 and is cut to 7611, which
    // stands for 222.98: the pointer may land one pixel short.
    send_mouse(MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE,
               static_cast<LONG>(static_cast<double>(desktop.x - left) * 65535.0 / width),
               static_cast<LONG>(static_cast<double>(desktop.y - top) * 65535.0 / height));
}

// What the callbacks reported, in order of arrival. The tick callback reads it to see whether all
// input is in, and the checks read it again after the loop has ended.
struct Seen {
    std::vector<HostKeyMessage> keys;
    std::vector<Point> pointers;
    std::vector<std::pair<HostButton, Point>> buttons;
    std::vector<HostPlacement> placements;
    bool close_requested = false;
    int ticks = 0;
};

// Allows for the fraction lost when a move is normalised, on each axis by itself.
bool within_a_pixel(Point a, Point b) {
    return std::abs(a.x - b.x) <= 1 && std::abs(a.y - b.y) <= 1;
}

// The first tick sends all the input, later ticks only watch for its arrival and then ask the
// window to close, which ends run(). The reports are compared after that.
TEST(GameWindowHost, ReportsKeysByScanCodeThePointerTheButtonAndTheCloseRequest) {
    struct KeyCase {
        std::uint16_t scan;
        bool extended;
    } key_cases[] = {{0x01, false}, {0xC8, true}, {0x11, false}, {0x1D, true}, {0xD1, true}};
    const Point target{123, 45};

    Seen seen;
    GameWindowEvents events;
    events.on_key = [&](const HostKeyMessage& key) { seen.keys.push_back(key); };
    events.on_pointer = [&](Point p) { seen.pointers.push_back(p); };
    events.on_button = [&](HostButton b, Point p) { seen.buttons.emplace_back(b, p); };
    events.on_placement = [&](const HostPlacement& p) { seen.placements.push_back(p); };
    events.on_close = [&] { seen.close_requested = true; };
    // Five keys with a press and a release each make 10 messages, and the F8 pair makes 12.
    const std::size_t expected_keys = std::size(key_cases) * 2 + 2;
    bool close_sent = false;
    events.on_tick = [&] {
        if (++seen.ticks == 1) {
            for (const auto& k : key_cases) {
                const DWORD ext = k.extended ? KEYEVENTF_EXTENDEDKEY : 0;
                send_key(k.scan, KEYEVENTF_SCANCODE | ext);
                send_key(k.scan, KEYEVENTF_SCANCODE | KEYEVENTF_KEYUP | ext);
            }
            // F8 as a keyboard sends it (virtual key and scan code).
            EXPECT_TRUE(press_key_like_keyboard(0x42, false));
            // Two moves, so that the last one is a move whatever the pointer's place before.
            move_pointer_to({kOrigin.x + 5, kOrigin.y + 5});
            // Client point (123, 45) is desktop point (223, 125), as the client area starts at
            // (100, 80).
            move_pointer_to({kOrigin.x + target.x, kOrigin.y + target.y});
            send_mouse(MOUSEEVENTF_LEFTDOWN);
            send_mouse(MOUSEEVENTF_LEFTUP);
            return;
        }
        const bool all_in = seen.keys.size() >= expected_keys && seen.buttons.size() >= 2;
        // At the tick limit the close request goes out even when input is missing, so run() still
        // ends and the checks below name what did not arrive. The flag keeps later ticks from
        // asking a second time.
        if (!close_sent && (all_in || seen.ticks >= kTickLimit)) {
            close_sent = true;
            EXPECT_EQ(close_windows_titled(kTitle), 1);
        }
    };

    std::string error;
    // The callbacks hold references to the locals above, so those must be declared before the host
    // and outlive it.
    auto host = GameWindowHost::create({kTitle, kOrigin, kClient, 0.02}, std::move(events), &error);
    ASSERT_TRUE(host) << error;
    const HostPlacement at = host->placement();
    // The requested origin and size are those of the client area, not of the outer frame; the
    // pointer targets rely on this.
    EXPECT_EQ(at.client_origin, kOrigin);
    EXPECT_EQ(at.client, kClient);
    host->run();
    EXPECT_FALSE(host->is_open());

    EXPECT_TRUE(seen.close_requested);
    ASSERT_FALSE(seen.placements.empty());
    EXPECT_EQ(seen.placements.front().client_origin, kOrigin);
    EXPECT_TRUE(seen.placements.front().active);

    ASSERT_EQ(seen.keys.size(), expected_keys);
    for (std::size_t i = 0; i < std::size(key_cases); ++i) {
        for (int up = 0; up < 2; ++up) {
            // Press and release lie side by side: case 2 has its press at index 4 and its release
            // at 5.
            const HostKeyMessage& key = seen.keys[i * 2 + up];
            EXPECT_EQ(key.scan, key_cases[i].scan) << i;
            EXPECT_EQ(key.extended, key_cases[i].extended) << i;
            EXPECT_EQ(key.down, up == 0) << i;
            EXPECT_FALSE(key.repeat) << i;
        }
    }
    // F8 was sent after the table's keys, so its pair takes the last two places, 10 and 11.
    EXPECT_EQ(seen.keys[expected_keys - 2].scan, 0x42);
    EXPECT_TRUE(seen.keys[expected_keys - 2].down);
    EXPECT_FALSE(seen.keys[expected_keys - 1].down);

    ASSERT_FALSE(seen.pointers.empty());
    // Only the last position counts, because the preparatory move may be reported too.
    EXPECT_TRUE(within_a_pixel(seen.pointers.back(), target))
        << seen.pointers.back().x << "," << seen.pointers.back().y;
    ASSERT_EQ(seen.buttons.size(), 2u);
    EXPECT_EQ(seen.buttons[0].first, HostButton::LeftDown);
    EXPECT_EQ(seen.buttons[1].first, HostButton::LeftUp);
    EXPECT_TRUE(within_a_pixel(seen.buttons[0].second, target));
}

TEST(GameWindowHost, AWindowClosedByItsProgramRunsNoCloseRequestAndEndsTheLoop) {
    bool close_requested = false;
    int ticks = 0;
    // The tick callback needs the host, which exists only once create has returned. The pointer
    // must therefore be set before the third tick uses it.
    GameWindowHost* self = nullptr;
    GameWindowEvents events;
    events.on_close = [&] { close_requested = true; };
    events.on_tick = [&] {
        // The count must still be 3 after run(), so a tick that came after close() would fail the
        // test.
        if (++ticks == 3) {
            // The picture is 200 by 150 for a client area of 400 by 300, and it is shown before
            // close() while there is still a window to draw in.
            self->present(ImageBuffer::blank(kClient.width / 2, kClient.height / 2,
                                             PixelOrder::RGB));  // scaled and reordered
            self->close();
        }
    };
    auto host = GameWindowHost::create({kTitle, kOrigin, kClient, 0.02}, std::move(events));
    ASSERT_TRUE(host);
    self = host.get();
    host->run();
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(close_requested);
    EXPECT_FALSE(host->is_open());
    host->run();  // returns at once
}

TEST(GameWindowHost, AnEmptyClientAreaIsRefused) {
    std::string error;
    // One zero side is enough for a refusal, even with a good height, and the reason comes back in
    // the error string.
    EXPECT_FALSE(GameWindowHost::create({kTitle, kOrigin, {0, 300}, 0.05}, {}, &error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace korvane::platform::win32
