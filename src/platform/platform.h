#pragma once

// The platform seam: the primitive calls Korvane makes of the operating system. Everything
// above this header is the same code on every platform; a backend (win32, x11, sim) only
// performs these calls and holds no game logic. Standard library only.
//
// Errors: a primitive that the system refuses throws PlatformError with the system's text;
// callers above turn it into their own log line.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane {
class Clock;
}

namespace korvane::platform {

class PlatformError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;
};

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

enum class PixelOrder { RGB, BGR, BGRA };

// A plain 8-bit image: rows top to bottom, `stride` bytes per row.
struct ImageBuffer {
    int width = 0;
    int height = 0;
    PixelOrder order = PixelOrder::BGR;
    int stride = 0;
    std::vector<std::uint8_t> data;

    int channels() const { return order == PixelOrder::BGRA ? 4 : 3; }
    static ImageBuffer blank(int width, int height, PixelOrder order);
};

// --- screen -------------------------------------------------------------------------------
class Screen {
  public:
    virtual ~Screen() = default;
    // Grabs a rectangle of the virtual desktop (all monitors); pixels on no monitor are black.
    // No rectangle: the whole virtual desktop. nullopt when the grab fails.
    virtual std::optional<ImageBuffer> grab_virtual(const std::optional<Rect>& rect) = 0;
    // The fallback grabber: the same rectangle (or the whole screen) from the primary
    // monitor alone. Throws PlatformError on failure.
    virtual ImageBuffer grab_primary(const std::optional<Rect>& rect) = 0;
    // The primary monitor's size in physical pixels.
    virtual Size primary_size() = 0;
};

// --- input --------------------------------------------------------------------------------
// The fields of the Windows INPUT record that Korvane fills.
struct KeyboardRecord {
    std::uint16_t wVk = 0;
    std::uint16_t wScan = 0;
    std::uint32_t dwFlags = 0;
    std::uint32_t time = 0;
    bool operator==(const KeyboardRecord&) const = default;
};

struct MouseRecord {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    std::uint32_t mouseData = 0;
    std::uint32_t dwFlags = 0;
    std::uint32_t time = 0;
    bool operator==(const MouseRecord&) const = default;
};

struct InputRecord {
    static constexpr std::uint32_t kMouse = 0;
    static constexpr std::uint32_t kKeyboard = 1;
    std::uint32_t type = kKeyboard;
    KeyboardRecord ki;
    MouseRecord mi;
    bool operator==(const InputRecord&) const = default;
};

// Mouse flag values used with MouseRecord::dwFlags.
inline constexpr std::uint32_t kMouseEventMove = 0x0001;
inline constexpr std::uint32_t kMouseEventLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseEventLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseEventVirtualDesk = 0x4000;
inline constexpr std::uint32_t kMouseEventAbsolute = 0x8000;

// GetSystemMetrics indices.
inline constexpr int kSmXVirtualScreen = 76;
inline constexpr int kSmYVirtualScreen = 77;
inline constexpr int kSmCxVirtualScreen = 78;
inline constexpr int kSmCyVirtualScreen = 79;

class Input {
  public:
    virtual ~Input() = default;
    // SendInput with one record; the result is not examined by callers.
    virtual void send_input(const InputRecord& record) = 0;
    // GetSystemMetrics.
    virtual int system_metric(int index) = 0;
    // Left button press / release at the current pointer position (SendInput mouse records).
    virtual void left_button_down() = 0;
    virtual void left_button_up() = 0;
};

// --- windows and processes ----------------------------------------------------------------
using WindowHandle = std::uintptr_t;  // 0 is "no window"

struct CommandResult {
    int exit_status = 0;
    std::string output;  // standard output as text
};

inline constexpr int kSwShow = 5;
inline constexpr int kSwRestore = 9;
inline constexpr unsigned kKlfActivate = 1;
inline constexpr unsigned kWmInputLangChangeRequest = 0x0050;
inline constexpr unsigned kWmImeControl = 0x0283;
inline constexpr std::uintptr_t kImcSetOpenStatus = 6;

class Windows {
  public:
    virtual ~Windows() = default;
    // The task-list query for one image name, answered as the text that
    // `tasklist /FI "IMAGENAME eq NAME" /NH /FO CSV` prints, with its exit status.
    virtual CommandResult query_process_list(const std::string& image_name) = 0;
    // Top-level windows, top of the Z order first (EnumWindows).
    virtual std::vector<WindowHandle> enum_windows() = 0;
    virtual bool is_window_visible(WindowHandle window) = 0;
    virtual int window_text_length(WindowHandle window) = 0;
    virtual std::uint32_t window_process_id(WindowHandle window) = 0;
    virtual bool is_iconic(WindowHandle window) = 0;
    virtual bool show_window(WindowHandle window, int show_code) = 0;
    virtual bool set_foreground_window(WindowHandle window) = 0;
    // GetClientRect: only width and height carry meaning (right and bottom).
    virtual Size client_size(WindowHandle window) = 0;
    // ClientToScreen of a client point.
    virtual Point client_to_screen(WindowHandle window, Point client_point) = 0;
    virtual WindowHandle foreground_window() = 0;
    // LoadKeyboardLayoutW; returns the layout handle.
    virtual std::uintptr_t load_keyboard_layout(const std::string& layout_id, unsigned flags) = 0;
    virtual bool post_message(WindowHandle window, unsigned message, std::uintptr_t wparam,
                              std::intptr_t lparam) = 0;
    virtual std::intptr_t send_message(WindowHandle window, unsigned message, std::uintptr_t wparam,
                                       std::intptr_t lparam) = 0;
};

// --- global keys --------------------------------------------------------------------------
// Virtual-key codes reported by the listener.
inline constexpr int kVkF3 = 0x72;
inline constexpr int kVkF8 = 0x77;

class HotkeyListener {
  public:
    virtual ~HotkeyListener() = default;
    // Starts listening on a thread of the backend; `on_key` gets each key press (virtual-key
    // code) whichever window has the focus. Keys are never swallowed. Returns false when no
    // listener can be installed.
    virtual bool start(std::function<void(int vk)> on_key) = 0;
    virtual void stop() = 0;
};

// --- dialogs, libraries, process environment ----------------------------------------------
inline constexpr unsigned kMbOk = 0x0;
inline constexpr unsigned kMbIconWarning = 0x30;
inline constexpr unsigned kMbOkCancel = 0x1;
inline constexpr unsigned kMbIconInformation = 0x40;
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;

// The C++ runtime DLLs a build loads, a fact of how the backend was built: a statically
// linked build needs none, so there is nothing to check (or warn about) at start-up.
enum class RuntimeLibraries {
    none_needed,
    microsoft_crt_dlls,  // vcruntime140.dll, msvcp140.dll, vcruntime140_1.dll
};

// What the PC is told to do after an unattended run (never anything about the game).
enum class PowerAction { sleep, shut_down };

class System {
  public:
    virtual ~System() = default;
    // Puts the PC to sleep or shuts it down; false when the system refused or cannot.
    virtual bool power_action(PowerAction action) {
        (void)action;
        return false;
    }
    // MessageBoxW with no owner; returns the button pressed.
    virtual int message_box(const std::string& title, const std::string& text, unsigned flags) = 0;
    // Tries to load a shared library by name; true when it loads.
    virtual bool load_library(const std::string& name) = 0;
    // SetProcessDpiAwareness(2), then SetProcessDPIAware(); false when both fail.
    virtual bool set_dpi_awareness() = 0;
    virtual void set_environment(const std::string& name, const std::string& value) = 0;
    // True on Windows (runtime-library check and DPI calls only run there).
    virtual bool is_windows() const = 0;
    // Which runtime DLLs this build loads; the start-up check looks only for these.
    virtual RuntimeLibraries runtime_libraries() const {
        return is_windows() ? RuntimeLibraries::microsoft_crt_dlls : RuntimeLibraries::none_needed;
    }
};

// --- object detector runtime --------------------------------------------------------------
struct Detection {
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    float confidence = 0;
    int class_id = 0;
    std::string class_name;
};

class DetectorModel {
  public:
    virtual ~DetectorModel() = default;
    virtual std::vector<Detection> predict(const ImageBuffer& image, int image_size,
                                           float confidence, const std::string& device) = 0;
};

class DetectorRuntime {
  public:
    virtual ~DetectorRuntime() = default;
    // Loads a model file; throws PlatformError when the file cannot be loaded.
    virtual std::shared_ptr<DetectorModel> load_model(const std::string& path) = 0;
    virtual int cuda_device_count() = 0;
};

// --- the bundle ---------------------------------------------------------------------------
// What the bot receives: references to one backend's primitives.
struct Platform {
    Clock& clock;
    Screen& screen;
    Input& input;
    Windows& windows;
    HotkeyListener& hotkeys;
    System& system;
    DetectorRuntime& detector;
};

}  // namespace korvane::platform
