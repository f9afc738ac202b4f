#pragma once

// Test windows for the Win32 backend's tests: a top-most popup that paints a given picture,
// a window living on a thread of its own, and bounded message pumping (the bound is a
// thread timer, so a wait ends on a message, never on a sleep).

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace korvane::platform::win32::testing {

// Pixels as GDI stores them: blue, green, red, unused; rows top to bottom.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;  // 0x00RRGGBB

    static Picture pattern(int width, int height);
    static Picture filled(int width, int height, std::uint32_t rgb);
    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// A message seen by a test window (kept for key tests).
struct SeenMessage {
    UINT message = 0;
    WPARAM wparam = 0;
    LPARAM lparam = 0;
};

struct WindowOptions {
    RECT bounds{0, 0, 100, 100};
    std::wstring title = L"Korvane test window";
    DWORD style = WS_POPUP;
    bool topmost = true;
    const Picture* picture = nullptr;  // painted into the client area; grey when none
};

// A window of the calling thread. Messages are handled while the thread pumps.
class TestWindow {
  public:
    explicit TestWindow(const WindowOptions& options);
    ~TestWindow();
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    HWND hwnd() const { return hwnd_; }
    // Messages seen so far (keys, app messages); cleared by take_messages.
    std::vector<SeenMessage> take_messages();
    const std::vector<SeenMessage>& messages() const { return seen_; }

  private:
    static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

    HWND hwnd_ = nullptr;
    Picture picture_;
    bool has_picture_ = false;
    std::vector<SeenMessage> seen_;
};

// Pumps this thread's messages until `done` holds or `timeout_ms` passes (a thread timer);
// true when `done` held.
bool pump_until(const std::function<bool()>& done, unsigned timeout_ms = 5000);
// Handles the messages already queued.
void pump_pending();

// A window made and pumped on a thread of its own (another input thread than the test's).
class ThreadWindow {
  public:
    explicit ThreadWindow(WindowOptions options);
    ~ThreadWindow();
    ThreadWindow(const ThreadWindow&) = delete;
    ThreadWindow& operator=(const ThreadWindow&) = delete;
    HWND hwnd() const { return hwnd_; }

  private:
    std::thread thread_;
    HWND hwnd_ = nullptr;
    DWORD thread_id_ = 0;
};

// The executable beside the running test.
std::wstring executable_dir();

}  // namespace korvane::platform::win32::testing
