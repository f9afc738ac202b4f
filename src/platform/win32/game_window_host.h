#pragma once

// A real top-level window that shows frames it is handed and reports the input it receives,
// for programs that play the part of a game on the desktop (the korvane-sim window program).
// It reports keyboard messages as the scan code and extended bit of their lParam, the
// pointer in client coordinates, the left button, its place, size and activation, and the
// close request. Standard library only; the window exists on Windows alone.
//
// Threads: the window belongs to the thread that creates it; run(), present() and close()
// are called on that thread (the callbacks run there too).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace korvane::platform::win32 {

struct HostKeyMessage {
    std::uint16_t scan = 0;  // bits 16..23 of lParam
    bool extended = false;   // bit 24
    bool down = true;        // WM_KEYDOWN / WM_SYSKEYDOWN
    // Bit 30, the key's previous state: set on an auto-repeat, but under Wine also for any
    // scan-code key pressed while another is held (they all share virtual key 0).
    bool repeat = false;
};

enum class HostButton { LeftDown, LeftUp };

struct HostPlacement {
    Point client_origin;  // client area's top-left corner on the desktop
    Size client;          // empty while minimised
    bool active = false;
    bool minimised = false;
};

struct GameWindowOptions {
    std::string title;    // UTF-8
    Point client_origin;  // where the client area's top-left corner goes
    Size client;
    double tick_seconds = 0.05;  // period of on_tick
};

struct GameWindowEvents {
    std::function<void(const HostKeyMessage&)> on_key;
    std::function<void(Point client_point)> on_pointer;
    std::function<void(HostButton, Point client_point)> on_button;
    std::function<void(const HostPlacement&)> on_placement;
    // The window was asked to close (by its user or a WM_CLOSE); the window then goes away.
    std::function<void()> on_close;
    std::function<void()> on_tick;
};

class GameWindowHost {
  public:
    // Creates and shows the window, activated; nullptr (and the system's reason in `error`)
    // when it cannot be created.
    [[nodiscard]] static std::unique_ptr<GameWindowHost> create(const GameWindowOptions& options,
                                                                GameWindowEvents events,
                                                                std::string* error = nullptr);
    ~GameWindowHost();
    GameWindowHost(const GameWindowHost&) = delete;
    GameWindowHost& operator=(const GameWindowHost&) = delete;

    // Runs the message loop until the window is gone (closed or close()); returns at once
    // when it is already gone.
    void run();
    // Shows this frame in the client area from now on (BGR or BGRA; scaled to the client
    // area when the sizes differ).
    void present(ImageBuffer frame);
    // Destroys the window; run() then returns.
    void close();
    [[nodiscard]] HostPlacement placement() const;
    [[nodiscard]] bool is_open() const;

    struct Impl;

  private:
    explicit GameWindowHost(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::platform::win32
