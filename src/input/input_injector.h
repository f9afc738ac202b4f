#pragma once

// Synthetic hardware-level input: scan-code key presses, absolute mouse moves over the
// whole virtual desktop, and left-button clicks at match positions. Everything goes through
// the platform's SendInput seam; every wait goes through the Clock.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/platform.h"
#include "support/cancel_token.h"
#include "support/game_link.h"

namespace korvane {

class Clock;

// Where the game window's top-left corner is on the desktop (the origin of the full-window
// region); none when it cannot be read.
class GameOriginSource {
  public:
    virtual ~GameOriginSource() = default;
    virtual std::optional<platform::Point> game_origin() const = 0;
};

// Keyboard flag values of the records sent.
inline constexpr std::uint32_t kKeyEventExtended = 0x0001;
inline constexpr std::uint32_t kKeyEventKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyEventScanCode = 0x0008;

class InputInjector {
  public:
    InputInjector(platform::Input& input, Clock& clock, const CancelToken& is_running,
                  const GameOriginSource& origin);

    // The link to the game window: while it is lost, presses and clicks are held back (a
    // release is always sent). None (the default): input is never held back.
    void set_game_link(const GameLink* link) { link_ = link; }

    // One key press / release; a name missing from the key table sends nothing, and neither
    // does a press while the game window is gone or once the run has stopped (a release is
    // always sent).
    void hw_key_down(std::string_view key);
    void hw_key_up(std::string_view key);
    // A gated tap: nothing when the run is stopped; otherwise press, hold, release (the
    // release is sent even if the run stops during the hold). True when the press was sent.
    bool hw_press(std::string_view key, double hold = 0.08);
    // Moves the pointer to a point of the virtual desktop (physical pixels).
    void hw_mouse_move(int x, int y);
    // A gated single or double left click at a match position, then the pointer is parked
    // 5 pixels inside the game window's top-left corner.
    void game_click(const std::optional<platform::Point>& position, bool double_click = false);
    // Moves the pointer to a point measured from the game window's top-left corner.
    void move_to_game_coord(int x, int y);
    // The left button alone; the press is refused once the run has stopped.
    void left_button_down();
    void left_button_up();

    // The input records and button events sent so far: captures taken while it stays the
    // same saw the game with nothing sent to it in between.
    [[nodiscard]] std::uint64_t inputs_sent() const { return inputs_sent_.load(); }

  private:
    void send_key(std::string_view key, bool release);
    // The press / button press while the run holds: true when it was sent.
    bool press_gated(std::string_view key);
    bool button_down_gated();

    platform::Input& input_;
    Clock& clock_;
    const CancelToken& is_running_;
    const GameOriginSource& origin_;
    const GameLink* link_ = nullptr;
    std::atomic<std::uint64_t> inputs_sent_{0};
};

}  // namespace korvane
