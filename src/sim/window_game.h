#pragma once

// The simulated game as a window program shows it: what a real window on the desktop
// delivers (its keyboard messages, the pointer over its client area, the left button, its
// place, size and activation, the close request) goes into a World the way the game takes
// it, and the World's frame at the window's client size goes back out. Independent of any
// windowing system, so the same rules hold wherever the window lives; the korvane-sim
// `window` command joins it to a real window.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "sim/world.h"

namespace korvane::sim {

// A keyboard message as the window receives it: the scan code and extended bit of its
// lParam (the game reads keys by scan code, whatever the virtual key says). A press of a key
// that is already down is the keyboard's auto-repeat, which the World tells by its own held
// keys: the message's previous-state bit cannot serve, as under Wine every scan-code key
// shares virtual key 0 and so seems down while any other is held.
struct WindowKey {
    std::uint16_t scan = 0;
    bool extended = false;
    bool down = true;
};

enum class WindowButton { LeftDown, LeftUp };

struct WindowGameOptions {
    std::optional<std::filesystem::path> report;  // where the ground truth is kept current
};

class WindowGame {
  public:
    WindowGame(World& world, WindowGameOptions options);

    // The window moved, was resized, (de)activated, minimised or restored.
    void placement(const HostWindow& window);
    void key(const WindowKey& key);
    // The pointer at a point of the client area (client coordinates).
    void pointer(platform::Point client_point);
    void button(WindowButton button, platform::Point client_point);
    // The player closes the window: the game ends.
    void close();

    // Moves the world to the clock's time and keeps the report current. Returns the frame
    // to show when the picture changed since the last frame handed out (BGRA at the
    // window's client size), nullopt otherwise.
    [[nodiscard]] std::optional<platform::ImageBuffer> tick();
    // The frame to show now, changed or not.
    [[nodiscard]] platform::ImageBuffer frame();
    // The game has ended (closed by the player or by the scenario): the window goes away.
    [[nodiscard]] bool game_over();
    // Writes the report when its content changed; false when it could not be written.
    bool write_report();

  private:
    World& world_;
    WindowGameOptions options_;
    HostWindow window_;
    std::uint64_t shown_version_ = 0;
    std::string written_report_;
};

}  // namespace korvane::sim
