// The global key listener: a key pressed by someone else reaches it whichever window has
// the focus; keys Korvane sends through its own input never do; stop ends it and a new
// start works.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "input/input_injector.h"
#include "platform/win32/win32_hotkeys.h"
#include "platform/win32/win32_input.h"
#include "support/cancel_token.h"
#include "support/clock.h"
#include "test_window.h"

namespace korvane::platform::win32 {
namespace {

// What the listener reported, waited for on a condition with a generous bound.
class KeyLog {
  public:
    void add(int vk) {
        {
            std::lock_guard lock(mutex_);
            keys_.push_back(vk);
        }
        changed_.notify_all();
    }
    std::optional<int> next() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(10), [this] { return !keys_.empty(); })) {
            return std::nullopt;
        }
        const int vk = keys_.front();
        keys_.pop_front();
        return vk;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<int> keys_;
};

// A key as another program (or the user's keyboard) sends it: no Korvane mark.
void foreign_key(WORD vk, bool release) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = vk;
    input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = release ? KEYEVENTF_KEYUP : 0;
    SendInput(1, &input, sizeof(INPUT));
}

void foreign_tap(WORD vk) {
    foreign_key(vk, false);
    foreign_key(vk, true);
}

class NoOrigin : public GameOriginSource {
  public:
    std::optional<Point> game_origin() const override { return std::nullopt; }
};

class HotkeysTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(listener.start([this](int vk) { keys.add(vk); }));
    }
    void TearDown() override { listener.stop(); }

    KeyLog keys;
    Win32Hotkeys listener;
};

TEST_F(HotkeysTest, F8AndF3FromAnotherSenderReachTheListenerWhicheverWindowHasTheFocus) {
    testing::WindowOptions options;
    options.title = L"Korvane other program";
    testing::ThreadWindow focused(options);
    SetForegroundWindow(focused.hwnd());

    foreign_tap(VK_F8);
    EXPECT_EQ(keys.next(), kVkF8);
    foreign_tap(VK_F3);
    EXPECT_EQ(keys.next(), kVkF3);
}

TEST_F(HotkeysTest, TheListenerSwallowsNoKey) {
    testing::WindowOptions options;
    options.title = L"Korvane focused window";
    testing::TestWindow window(options);
    SetForegroundWindow(window.hwnd());
    SetFocus(window.hwnd());
    ASSERT_EQ(GetFocus(), window.hwnd());

    foreign_tap(VK_F8);
    EXPECT_EQ(keys.next(), kVkF8);
    bool down = false;
    bool up = false;
    EXPECT_TRUE(testing::pump_until([&] {
        for (const testing::SeenMessage& m : window.take_messages()) {
            down = down || (m.message == WM_KEYDOWN && m.wparam == VK_F8);
            up = up || (m.message == WM_KEYUP && m.wparam == VK_F8);
        }
        return down && up;
    })) << "the focused window did not get F8 (down "
        << down << ", up " << up << ")";
}

TEST_F(HotkeysTest, KorvanesOwnKeysNeverReachTheListener) {
    Win32Input input;
    // F8 by its virtual key, as a record Korvane would send it: marked, so not reported.
    InputRecord f8;
    f8.ki.wVk = VK_F8;
    input.send_input(f8);
    f8.ki.dwFlags = 0x0002;
    input.send_input(f8);
    // And the key table's F8 and F3 as the injector sends them (scan codes).
    VirtualClock clock;
    CancelToken running(true);
    NoOrigin origin;
    InputInjector injector(input, clock, running, origin);
    for (const char* key : {"f8", "f3", "esc"}) {
        injector.hw_key_down(key);
        injector.hw_key_up(key);
    }
    // A foreign key afterwards is the first thing the listener reports.
    foreign_tap(VK_F9);
    EXPECT_EQ(keys.next(), VK_F9);
}

TEST_F(HotkeysTest, AHeldKeyIsOnePressAndStopThenStartListensAgain) {
    foreign_key(VK_F8, false);
    foreign_key(VK_F8, false);  // auto-repeat
    foreign_key(VK_F8, true);
    foreign_tap(VK_F3);
    EXPECT_EQ(keys.next(), kVkF8);
    EXPECT_EQ(keys.next(), kVkF3);

    listener.stop();
    listener.stop();  // a second stop does nothing
    ASSERT_TRUE(listener.start([this](int vk) { keys.add(vk + 1000); }));
    foreign_tap(VK_F8);
    EXPECT_EQ(keys.next(), kVkF8 + 1000);
}

TEST(HotkeysLifetime, ASecondStartWhileListeningIsRefusedAndDestructionStops) {
    KeyLog keys;
    auto listener = std::make_unique<Win32Hotkeys>();
    ASSERT_TRUE(listener->start([&](int vk) { keys.add(vk); }));
    EXPECT_FALSE(listener->start([&](int vk) { keys.add(vk); }));
    listener.reset();  // joins both threads, removes the hook
    foreign_tap(VK_F8);
}

}  // namespace
}  // namespace korvane::platform::win32
