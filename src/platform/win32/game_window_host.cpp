/*
 * Owns one top-level window that shows frames and turns its messages into callbacks. create()
 * makes the window and hands it a raw pointer to Impl, which procedure() stores with the window
 * and uses to pass later messages to handle(). run() switches the callbacks on and pumps messages
 * until the window is gone. present() stores a converted frame and asks for a repaint, and
 * WM_PAINT draws it. Impl::window is the shared mark of life: once WM_DESTROY clears it, the loop
 * ends and the remaining calls do nothing or report a closed window.
 */
#include "platform/win32/game_window_host.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace korvane::platform::win32 {

namespace {

constexpr wchar_t kClassName[] = L"KorvaneGameWindow";
constexpr UINT_PTR kTickTimer = 1;
constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW;
constexpr DWORD kExStyle = 0;

std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(std::max(0, n)), L'\0');
    if (n > 0) {
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    }
    return out;
}

std::string system_error(const char* call) {
    return std::string(call) + " failed (error " + std::to_string(GetLastError()) + ")";
}

// BeginPaint / EndPaint as one scope.
class PaintScope {
  public:
    explicit PaintScope(HWND window) : window_(window), dc_(BeginPaint(window, &paint_)) {}
    ~PaintScope() { EndPaint(window_, &paint_); }
    PaintScope(const PaintScope&) = delete;
    PaintScope& operator=(const PaintScope&) = delete;
    HDC dc() const { return dc_; }

  private:
    HWND window_;
    // Must stay declared before dc_, whose initialiser lets BeginPaint fill it; in the other order
    // it would be cleared afterwards.
    PAINTSTRUCT paint_{};
    HDC dc_;
};

// The frame as a device-independent bitmap: BGR (24 bits) or BGRA (32 bits), rows padded
// to whole 32-bit words as the bitmap functions expect.
ImageBuffer as_dib_rows(ImageBuffer frame) {
    const int channels = frame.channels();
    const int packed = frame.width * channels;
    // Rounds up to a multiple of four: a BGR row 5 pixels wide has 15 bytes and gets 16, while one
    // of 4 pixels has 12 and stays at 12.
    const int dib_stride = (packed + 3) / 4 * 4;
    // A frame that already has the right channel order and stride is passed on without copying its
    // pixels.
    if (frame.order != PixelOrder::RGB && frame.stride == dib_stride) {
        return frame;
    }
    ImageBuffer out;
    out.width = frame.width;
    out.height = frame.height;
    out.order = frame.order == PixelOrder::BGRA ? PixelOrder::BGRA : PixelOrder::BGR;
    out.stride = dib_stride;
    // Zeros fill the padding at the end of each row. A negative height counts as 0 here, as it
    // would otherwise become a huge unsigned size.
    out.data.assign(static_cast<std::size_t>(dib_stride) * std::max(0, frame.height), 0);
    for (int y = 0; y < frame.height; ++y) {
        const std::uint8_t* src = frame.data.data() + static_cast<std::size_t>(y) * frame.stride;
        std::uint8_t* dst = out.data.data() + static_cast<std::size_t>(y) * dib_stride;
        // Only the pixels are copied, since the source may pad its rows differently.
        std::copy(src, src + packed, dst);
        if (frame.order == PixelOrder::RGB) {
            // Swapping the first and third byte turns RGB into BGR; green stays in the middle.
            for (int x = 0; x < frame.width; ++x) {
                std::swap(dst[x * 3], dst[x * 3 + 2]);
            }
        }
    }
    return out;
}

}  // namespace

struct GameWindowHost::Impl {
    GameWindowEvents events;
    HWND window = nullptr;
    bool ready = false;  // callbacks run from the first run() on
    // Follows WM_ACTIVATE even before run(), so the first placement reported is already right.
    bool active = false;
    // Set before on_close is called, so a further WM_CLOSE does not report the closing twice.
    bool closing = false;
    UINT tick_ms = 50;
    ImageBuffer frame;
    int max_track_width = 0;
    int max_track_height = 0;

    HostPlacement placement() const {
        HostPlacement p;
        p.active = active;
        // Without a window the size and origin keep their defaults.
        if (!window) {
            return p;
        }
        p.minimised = IsIconic(window) != FALSE;
        RECT client{};
        if (GetClientRect(window, &client)) {
            // A client rectangle starts at (0, 0), so right and bottom are its width and height.
            p.client = {static_cast<int>(client.right), static_cast<int>(client.bottom)};
        }
        POINT origin{0, 0};
        if (ClientToScreen(window, &origin)) {
            p.client_origin = {static_cast<int>(origin.x), static_cast<int>(origin.y)};
        }
        return p;
    }

    void report_placement() {
        if (ready && events.on_placement) {
            events.on_placement(placement());
        }
    }

    void paint() {
        // Opened before the early return below as well: BeginPaint marks the area as painted, and
        // without it Windows would keep sending WM_PAINT.
        PaintScope scope(window);
        RECT client{};
        GetClientRect(window, &client);
        // Until the first present() there is no frame, and the client area is painted black.
        if (frame.width <= 0 || frame.height <= 0) {
            FillRect(scope.dc(), &client, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
            return;
        }
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(info.bmiHeader);
        info.bmiHeader.biWidth = frame.width;
        info.bmiHeader.biHeight = -frame.height;  // rows top to bottom
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = static_cast<WORD>(frame.channels() * 8);
        info.bmiHeader.biCompression = BI_RGB;
        // At equal size the pixels are copied one to one, with no scaling involved.
        if (client.right == frame.width && client.bottom == frame.height) {
            SetDIBitsToDevice(
                scope.dc(), 0, 0, static_cast<DWORD>(frame.width), static_cast<DWORD>(frame.height),
                0, 0, 0, static_cast<UINT>(frame.height), frame.data.data(), &info, DIB_RGB_COLORS);
        } else {
            // HALFTONE averages source pixels when shrinking instead of dropping rows and columns.
            // The frame is stretched over the whole client area, so its proportions follow the
            // window.
            SetStretchBltMode(scope.dc(), HALFTONE);
            StretchDIBits(scope.dc(), 0, 0, client.right, client.bottom, 0, 0, frame.width,
                          frame.height, frame.data.data(), &info, DIB_RGB_COLORS, SRCCOPY);
        }
    }

    static Point client_point(LPARAM lparam) {
        // The casts to short keep the sign. With the mouse captured, a point 5 pixels left of the
        // window arrives as 0xFFFB, which must become -5 and not 65531.
        return {static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam))};
    }

    LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) {
        switch (message) {
            case WM_GETMINMAXINFO: {
                // A window as large as the game asks for, even on a smaller screen.
                auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
                // Only ever raises the limit Windows proposes; the user can still make the window
                // as large as the system allows.
                info->ptMaxTrackSize.x = std::max<LONG>(info->ptMaxTrackSize.x, max_track_width);
                info->ptMaxTrackSize.y = std::max<LONG>(info->ptMaxTrackSize.y, max_track_height);
                return 0;
            }
            case WM_ERASEBKGND:
                return 1;  // every paint covers the whole client area
            case WM_PAINT:
                paint();
                return 0;
            case WM_KEYDOWN:
            case WM_SYSKEYDOWN:
            case WM_KEYUP:
            case WM_SYSKEYUP: {
                const bool down = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
                HostKeyMessage key;
                // The key data sits in the bits of lparam: scan code in 16 to 23, extended flag in
                // 24, previous state in 30. For 0x41480001 that gives scan 0x48, extended, and a
                // repeat if the key is down.
                key.scan = static_cast<std::uint16_t>((lparam >> 16) & 0xFF);
                key.extended = ((lparam >> 24) & 1) != 0;
                key.down = down;
                // Bit 30 is also set on every release, so it means a repeat only together with
                // down.
                key.repeat = down && ((lparam >> 30) & 1) != 0;
                if (ready && events.on_key) {
                    events.on_key(key);
                }
                // Alt+F4 arrives as ordinary keys for the same reason: the default handler is what
                // would turn it into a close.
                return 0;  // not to the default handler: F10 and Alt open no system menu
            }
            // The default handler would look for a menu shortcut here and beep when it finds none.
            case WM_SYSCHAR:
                return 0;
            case WM_MOUSEMOVE:
                if (ready && events.on_pointer) {
                    events.on_pointer(client_point(lparam));
                }
                return 0;
            case WM_LBUTTONDOWN:
                SetCapture(window);  // the release comes here even off the window
                if (ready && events.on_button) {
                    events.on_button(HostButton::LeftDown, client_point(lparam));
                }
                return 0;
            case WM_LBUTTONUP:
                ReleaseCapture();
                if (ready && events.on_button) {
                    events.on_button(HostButton::LeftUp, client_point(lparam));
                }
                return 0;
            case WM_ACTIVATE:
                active = LOWORD(wparam) != WA_INACTIVE;
                report_placement();
                return 0;
            case WM_MOVE:
            case WM_SIZE:
                report_placement();
                return 0;
            case WM_TIMER:
                if (wparam == kTickTimer && ready && events.on_tick) {
                    events.on_tick();
                }
                return 0;
            case WM_CLOSE:
                if (!closing) {
                    closing = true;
                    if (ready && events.on_close) {
                        events.on_close();
                    }
                }
                // Checked again because on_close may itself call close(), which has then already
                // destroyed the window.
                if (window) {
                    DestroyWindow(window);
                }
                return 0;
            case WM_DESTROY:
                // No quit message: the loop ends on the window being gone, and a later
                // window of this thread starts with a clean queue.
                KillTimer(window, kTickTimer);
                // Ends the loop in run() and makes is_open() false. Messages that still follow,
                // such as WM_NCDESTROY, no longer match in procedure() and go to the default
                // handler.
                window = nullptr;
                return 0;
            default:
                return DefWindowProcW(window, message, wparam, lparam);
        }
    }

    static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        // The first message that carries the pointer given to CreateWindowExW. The window handle
        // is stored now because more messages arrive before that call returns. The message then
        // goes on to the default handler, whose result lets the creation continue.
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            auto* self = static_cast<Impl*>(create->lpCreateParams);
            self->window = hwnd;
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        }
        auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        // Some messages, WM_GETMINMAXINFO among them, come before WM_NCCREATE, when no Impl is
        // attached yet.
        if (!self || self->window != hwnd) {
            return DefWindowProcW(hwnd, message, wparam, lparam);
        }
        return self->handle(message, wparam, lparam);
    }
};

std::unique_ptr<GameWindowHost> GameWindowHost::create(const GameWindowOptions& options,
                                                       GameWindowEvents events,
                                                       std::string* error) {
    auto fail = [error](std::string why) -> std::unique_ptr<GameWindowHost> {
        if (error) {
            *error = std::move(why);
        }
        return nullptr;
    };
    if (options.client.width <= 0 || options.client.height <= 0) {
        return fail("the client area must not be empty");
    }
    // Pixels are the screen's pixels, whatever the desktop's scaling.
    SetProcessDPIAware();

    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    // A class can be registered only once per process, so a later window reuses the one already
    // there.
    if (!GetClassInfoExW(instance, kClassName, &wc)) {
        wc = WNDCLASSEXW{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = &Impl::procedure;
        wc.hInstance = instance;
        wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        wc.lpszClassName = kClassName;
        if (!RegisterClassExW(&wc)) {
            return fail(system_error("RegisterClassExW"));
        }
    }

    // The options describe the client area, but CreateWindowExW wants the outer rectangle.
    // AdjustWindowRectEx grows this one by the borders and caption, so the client area lands on
    // the requested origin.
    RECT frame{options.client_origin.x, options.client_origin.y,
               options.client_origin.x + options.client.width,
               options.client_origin.y + options.client.height};
    if (!AdjustWindowRectEx(&frame, kStyle, FALSE, kExStyle)) {
        return fail(system_error("AdjustWindowRectEx"));
    }
    auto impl = std::make_unique<Impl>();
    impl->events = std::move(events);
    // Rounded to milliseconds and held within what the timer accepts and one minute: 0.05 s gives
    // 50, 0 gives USER_TIMER_MINIMUM and 120 s gives 60000.
    impl->tick_ms = static_cast<UINT>(std::clamp(std::lround(options.tick_seconds * 1000.0),
                                                 static_cast<long>(USER_TIMER_MINIMUM), 60000L));
    // The outer size, set before the window exists so that messages sent during its creation can
    // use it.
    impl->max_track_width = frame.right - frame.left;
    impl->max_track_height = frame.bottom - frame.top;
    const std::wstring title = widen(options.title);
    // The window keeps this raw pointer. Moving the unique_ptr later is fine because Impl itself
    // stays at its heap address.
    HWND hwnd = CreateWindowExW(kExStyle, kClassName, title.c_str(), kStyle, frame.left, frame.top,
                                frame.right - frame.left, frame.bottom - frame.top, nullptr,
                                nullptr, instance, impl.get());
    if (!hwnd) {
        return fail(system_error("CreateWindowExW"));
    }
    if (!SetTimer(hwnd, kTickTimer, impl->tick_ms, nullptr)) {
        // Done while impl is still alive, because the destruction sends messages to it.
        DestroyWindow(hwnd);
        return fail(system_error("SetTimer"));
    }
    // ready is still false here, so the activation, move and size messages these calls cause reach
    // no callback; run() makes up for them with one placement report.
    ShowWindow(hwnd, SW_SHOW);
    SetForegroundWindow(hwnd);
    // Sends WM_PAINT at once, so the window is painted before run() starts.
    UpdateWindow(hwnd);
    return std::unique_ptr<GameWindowHost>(new GameWindowHost(std::move(impl)));
}

GameWindowHost::GameWindowHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GameWindowHost::~GameWindowHost() {
    // DestroyWindow works only on the thread that created the window, so the host has to be
    // destroyed there.
    if (impl_->window) {
        impl_->ready = false;  // no callbacks from the destruction
        DestroyWindow(impl_->window);
    }
}

void GameWindowHost::run() {
    if (!impl_->window) {
        return;
    }
    impl_->ready = true;
    impl_->report_placement();
    MSG message;
    // The window is tested first: no quit message is posted, so GetMessageW could block forever
    // once it is gone. The comparison with 0 also stops on WM_QUIT and on the error value -1.
    while (impl_->window && GetMessageW(&message, nullptr, 0, 0) > 0) {
        DispatchMessageW(&message);
    }
}

void GameWindowHost::present(ImageBuffer frame) {
    // Converted once here rather than at every repaint. paint() reads the frame without a lock, so
    // this belongs on the window's thread.
    impl_->frame = as_dib_rows(std::move(frame));
    if (impl_->window) {
        // Requests merge until the next WM_PAINT, so of several frames presented in between only
        // the last is drawn.
        InvalidateRect(impl_->window, nullptr, FALSE);
    }
}

void GameWindowHost::close() {
    if (impl_->window) {
        impl_->closing = true;
        // Goes straight to WM_DESTROY without a WM_CLOSE, so on_close is not called; the window is
        // already cleared when this returns.
        DestroyWindow(impl_->window);
    }
}

HostPlacement GameWindowHost::placement() const {
    return impl_->placement();
}

bool GameWindowHost::is_open() const {
    return impl_->window != nullptr;
}

}  // namespace korvane::platform::win32
