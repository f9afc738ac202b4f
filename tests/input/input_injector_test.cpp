#include "input/input_injector.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "input/dik_codes.h"
#include "support/clock.h"

namespace korvane {
namespace {

using platform::InputRecord;

// Records every primitive together with the virtual time slept before it was sent.
class TimedInput : public platform::Input {
  public:
    explicit TimedInput(VirtualClock& clock) : clock_(clock) {}

    struct Event {
        double at;
        std::string what;  // "key 0x1C 0x8", "move 10 20", "down", "up"
    };

    void send_input(const InputRecord& record) override {
        records.push_back(record);
        char text[64];
        if (record.type == InputRecord::kKeyboard) {
            std::snprintf(text, sizeof text, "key 0x%X 0x%X", record.ki.wScan, record.ki.dwFlags);
        } else {
            std::snprintf(text, sizeof text, "move %d %d 0x%X", record.mi.dx, record.mi.dy,
                          record.mi.dwFlags);
        }
        events.push_back({clock_.slept_total(), text});
    }
    int system_metric(int index) override {
        switch (index) {
            case platform::kSmXVirtualScreen:
                return desktop.x;
            case platform::kSmYVirtualScreen:
                return desktop.y;
            case platform::kSmCxVirtualScreen:
                return desktop.width;
            case platform::kSmCyVirtualScreen:
                return desktop.height;
        }
        return 0;
    }
    void left_button_down() override { events.push_back({clock_.slept_total(), "down"}); }
    void left_button_up() override { events.push_back({clock_.slept_total(), "up"}); }

    VirtualClock& clock_;
    platform::Rect desktop{0, 0, 1920, 1080};
    std::vector<InputRecord> records;
    std::vector<Event> events;
};

class FixedOrigin : public GameOriginSource {
  public:
    std::optional<platform::Point> game_origin() const override { return origin; }
    std::optional<platform::Point> origin;
};

struct InputFixture : ::testing::Test {
    VirtualClock clock;
    TimedInput input{clock};
    CancelToken running{true};
    FixedOrigin origin;
    InputInjector injector{input, clock, running, origin};

    std::vector<std::string> whats() const {
        std::vector<std::string> out;
        for (const auto& e : input.events) {
            out.push_back(e.what);
        }
        return out;
    }
};

TEST(DikCodes, TableHasItsFixedOrderAndExtendedKeys) {
    const auto& table = DIK_CODES();
    EXPECT_EQ(table.front().name, "esc");
    EXPECT_EQ(table[8].name, "rctrl");
    EXPECT_EQ(table.back().name, "f12");
    EXPECT_FALSE(find_dik_code("f9"));
    EXPECT_FALSE(find_dik_code("Esc"));
    int extended = 0;
    for (const auto& e : table) {
        extended += e.extended ? 1 : 0;
    }
    EXPECT_EQ(extended, 12);  // two right-hand modifiers and ten navigation keys
}

TEST_F(InputFixture, KeyRecordsCarryScanCodesAndFlags) {
    struct Case {
        const char* key;
        std::uint16_t scan;
        std::uint32_t down, up;
    } cases[] = {
        {"esc", 0x01, 0x0008, 0x000A},   {"enter", 0x1C, 0x0008, 0x000A},
        {"up", 0xC8, 0x0009, 0x000B},    {"pagedown", 0xD1, 0x0009, 0x000B},
        {"rctrl", 0x1D, 0x0009, 0x000B}, {"lctrl", 0x1D, 0x0008, 0x000A},
        {"0", 0x0B, 0x0008, 0x000A},     {"f12", 0x58, 0x0008, 0x000A},
    };
    for (const Case& c : cases) {
        input.records.clear();
        injector.hw_key_down(c.key);
        injector.hw_key_up(c.key);
        ASSERT_EQ(input.records.size(), 2u) << c.key;
        for (int i = 0; i < 2; ++i) {
            const InputRecord& r = input.records[i];
            EXPECT_EQ(r.type, InputRecord::kKeyboard);
            EXPECT_EQ(r.ki.wVk, 0);
            EXPECT_EQ(r.ki.wScan, c.scan) << c.key;
            EXPECT_EQ(r.ki.time, 0u);
            EXPECT_EQ(r.ki.dwFlags, i == 0 ? c.down : c.up) << c.key;
        }
    }
}

TEST_F(InputFixture, PressHoldsThroughTheClockAndAlwaysReleases) {
    injector.hw_press("up");
    ASSERT_EQ(input.events.size(), 2u);
    EXPECT_EQ(input.events[0].what, "key 0xC8 0x9");
    EXPECT_EQ(input.events[1].what, "key 0xC8 0xB");
    EXPECT_DOUBLE_EQ(input.events[1].at - input.events[0].at, 0.08);

    injector.hw_press("w", 2.5);
    EXPECT_DOUBLE_EQ(input.events[3].at - input.events[2].at, 2.5);
}

TEST_F(InputFixture, PressOfAnUnknownKeySendsNothingButStillHolds) {
    injector.hw_press("f9", 0.5);
    EXPECT_TRUE(input.events.empty());
    EXPECT_DOUBLE_EQ(clock.slept_total(), 0.5);
}

TEST_F(InputFixture, StoppedRunSendsNothingAndDoesNotWait) {
    running.stop();
    injector.hw_press("enter");
    injector.game_click(platform::Point{100, 100});
    EXPECT_TRUE(input.events.empty());
    EXPECT_DOUBLE_EQ(clock.slept_total(), 0.0);
    // Key releases and moves are not gated: a stop must still be able to release keys.
    injector.hw_key_up("w");
    injector.hw_mouse_move(10, 10);
    EXPECT_EQ(input.events.size(), 2u);
}

// Once the stop sequence has run nothing presses anything: a held key (the throttle), the
// button and the second click of a double click are refused; releases still go out.
TEST_F(InputFixture, AfterTheStopNoPressOrClickIsSent) {
    running.stop();
    injector.hw_key_down("w");
    injector.left_button_down();
    injector.game_click(platform::Point{100, 100}, true);
    EXPECT_TRUE(input.events.empty());
    injector.hw_key_up("w");
    EXPECT_EQ(whats(), (std::vector<std::string>{"key 0x11 0xA"}));
}

// A clock that stops the run at its n-th sleep.
class StopAtSleep : public Clock {
  public:
    StopAtSleep(CancelToken& flag, int n) : flag_(flag), n_(n) {}
    double now() const override { return 0.0; }
    void sleep(double) override {
        if (--n_ == 0) {
            flag_.stop();
        }
    }
    CancelToken& flag_;
    int n_;
};

TEST_F(InputFixture, AStopDuringADoubleClickLetsNoSecondPressThrough) {
    // Sleeps: after the move, then after the first press, where the run stops.
    StopAtSleep stopping(running, 2);
    InputInjector gated(input, stopping, running, origin);
    gated.game_click(platform::Point{100, 100}, true);
    int downs = 0;
    int ups = 0;
    for (const std::string& what : whats()) {
        downs += what == "down" ? 1 : 0;
        ups += what == "up" ? 1 : 0;
    }
    EXPECT_EQ(downs, 1);
    EXPECT_EQ(ups, 1);  // the press that went out is released
}

// A fake input whose sleep stops the run halfway through a hold.
class StoppingClock : public Clock {
  public:
    explicit StoppingClock(CancelToken& flag) : flag_(flag) {}
    double now() const override { return 0.0; }
    void sleep(double) override { flag_.stop(); }
    CancelToken& flag_;
};

TEST_F(InputFixture, StopDuringHoldStillReleasesTheKey) {
    StoppingClock stopping(running);
    InputInjector gated(input, stopping, running, origin);
    gated.hw_press("w");
    EXPECT_EQ(whats(), (std::vector<std::string>{"key 0x11 0x8", "key 0x11 0xA"}));
}

TEST_F(InputFixture, MouseMovesAreNormalisedOverTheVirtualDesktop) {
    struct Case {
        platform::Rect desktop;
        int x, y;
        std::int32_t dx, dy;
    } cases[] = {
        {{0, 0, 1920, 1080}, 0, 0, 0, 0},
        {{0, 0, 1920, 1080}, 1920, 1080, 65535, 65535},
        {{0, 0, 1920, 1080}, 960, 540, 32767, 32767},
        {{-1920, 0, 3840, 1080}, 0, 0, 32767, 0},
        {{-1920, 0, 3840, 1080}, -1920, 0, 0, 0},
        {{-1920, 0, 3840, 1080}, 1920, 1080, 65535, 65535},
        {{0, -1080, 1920, 2160}, 100, -1080, 3413, 0},
        {{0, 0, 1920, 1080}, -100, -1, -3413, -60},  // truncated toward zero
    };
    for (const Case& c : cases) {
        input.desktop = c.desktop;
        input.records.clear();
        injector.hw_mouse_move(c.x, c.y);
        ASSERT_EQ(input.records.size(), 1u);
        const InputRecord& r = input.records[0];
        EXPECT_EQ(r.type, InputRecord::kMouse);
        EXPECT_EQ(r.mi.dx, c.dx) << c.x;
        EXPECT_EQ(r.mi.dy, c.dy) << c.y;
        EXPECT_EQ(r.mi.dwFlags, 0xC001u);
        EXPECT_EQ(r.mi.mouseData, 0u);
        EXPECT_EQ(r.mi.time, 0u);
    }
}

TEST_F(InputFixture, MouseMoveOnAnEmptyDesktopSendsNothing) {
    input.desktop = {0, 0, 0, 1080};
    injector.hw_mouse_move(5, 5);
    input.desktop = {0, 0, 1920, 0};
    injector.hw_mouse_move(5, 5);
    EXPECT_TRUE(input.records.empty());
}

TEST_F(InputFixture, SingleClickTimingAndParking) {
    origin.origin = platform::Point{100, 50};
    input.desktop = {0, 0, 65535, 65535};  // dx equals x, to read the moves directly
    injector.game_click(platform::Point{400, 300});
    std::vector<std::string> expected{"move 400 300 0xC001", "down", "up", "move 105 55 0xC001"};
    EXPECT_EQ(whats(), expected);
    EXPECT_DOUBLE_EQ(input.events[1].at, 0.2);
    EXPECT_DOUBLE_EQ(input.events[2].at, 0.3);
    EXPECT_DOUBLE_EQ(input.events[3].at, 0.5);
    EXPECT_DOUBLE_EQ(clock.slept_total(), 0.7);
}

TEST_F(InputFixture, DoubleClickTimingAndParkingWithoutAWindow) {
    input.desktop = {0, 0, 65535, 65535};
    injector.game_click(platform::Point{7, 9}, true);
    std::vector<std::string> expected{"move 7 9 0xC001", "down", "up", "down", "up",
                                      "move 5 5 0xC001"};
    EXPECT_EQ(whats(), expected);
    std::vector<double> at;
    for (const auto& e : input.events) {
        at.push_back(e.at);
    }
    const double expected_at[] = {0.0, 0.2, 0.3, 0.4, 0.5, 0.7};
    for (std::size_t i = 0; i < at.size(); ++i) {
        EXPECT_NEAR(at[i], expected_at[i], 1e-9) << i;
    }
    EXPECT_NEAR(clock.slept_total(), 0.9, 1e-9);
}

TEST_F(InputFixture, ClickWithoutPositionDoesNothing) {
    injector.game_click(std::nullopt, true);
    EXPECT_TRUE(input.events.empty());
    EXPECT_DOUBLE_EQ(clock.slept_total(), 0.0);
}

TEST_F(InputFixture, MoveToGameCoordIsRelativeToTheWindow) {
    input.desktop = {-65535, 0, 131070, 65535};  // dx = (x + 65535) / 2
    origin.origin = platform::Point{-1000, 20};
    injector.move_to_game_coord(10, 30);
    origin.origin.reset();
    injector.move_to_game_coord(10, 30);
    running.stop();  // moves are never gated
    injector.move_to_game_coord(1, 1);
    ASSERT_EQ(input.records.size(), 3u);
    EXPECT_EQ(input.records[0].mi.dx, (65535 - 990) / 2);
    EXPECT_EQ(input.records[0].mi.dy, 50);
    EXPECT_EQ(input.records[1].mi.dx, (65535 + 10) / 2);
    EXPECT_EQ(input.records[1].mi.dy, 30);
}

}  // namespace
}  // namespace korvane
