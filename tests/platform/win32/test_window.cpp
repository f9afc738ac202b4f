/*
 * Gives the tests real windows that paint known pixels and record messages sent to them. A
 * TestWindow belongs to the thread that made it and reacts only while that thread handles
 * messages, which pump_until does up to a condition and pump_pending until the queue is empty. The
 * window procedure finds its object through the window's user data and adds to the record that
 * take_messages empties. ThreadWindow runs such a window on a thread with its own message loop, so
 * the test thread need not pump for it.
 */
#include "test_window.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace korvane::platform::win32::testing {

namespace {

constexpr wchar_t kClassName[] = L"KorvaneTestWindow";

void register_class() {
    // A static local is initialised once even when several threads arrive together, and a second
    // registration of the same name would fail. If the registration fails, creating the window
    // fails and the constructor throws.
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        // Handles the messages that come during creation, before the window is tied to its object;
        // the constructor then puts window_proc in its place.
        wc.lpfnWndProc = [](HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) -> LRESULT {
            return DefWindowProcW(hwnd, message, wparam, lparam);
        };
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kClassName;
        wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
        return RegisterClassExW(&wc) != 0;
    }();
    (void)registered;
}

}  // namespace

Picture Picture::pattern(int width, int height) {
    Picture p{width, height, {}};
    p.pixels.resize(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Red steps by 7 per column, green by 11 per row and blue by both, each wrapping at
            // 256, so shifted rows or swapped channels show up. Pixel (5, 3) has 48, 62 and 71,
            // which is 0x303E47.
            const std::uint32_t r = (x * 7 + 13) & 0xFF;
            const std::uint32_t g = (y * 11 + 29) & 0xFF;
            const std::uint32_t b = (x * 3 + y * 5 + 41) & 0xFF;
            p.pixels[static_cast<std::size_t>(y) * width + x] = (r << 16) | (g << 8) | b;
        }
    }
    return p;
}

Picture Picture::filled(int width, int height, std::uint32_t rgb) {
    Picture p{width, height, {}};
    p.pixels.assign(static_cast<std::size_t>(width) * height, rgb);
    return p;
}

TestWindow::TestWindow(const WindowOptions& options) {
    register_class();
    if (options.picture != nullptr) {
        // The picture is copied, so repainting does not depend on the caller's object.
        picture_ = *options.picture;
        has_picture_ = true;
    }
    const DWORD ex_style = options.topmost ? WS_EX_TOPMOST : 0;
    hwnd_ = CreateWindowExW(ex_style, kClassName, options.title.c_str(), options.style,
                            options.bounds.left, options.bounds.top,
                            options.bounds.right - options.bounds.left,
                            options.bounds.bottom - options.bounds.top, nullptr, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
    if (hwnd_ == nullptr) {
        throw std::runtime_error("CreateWindowExW failed");
    }
    // The object is stored before the procedure is switched, so window_proc can find it from its
    // first message.
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TestWindow::window_proc));
    ShowWindow(hwnd_, SW_SHOWNORMAL);
    InvalidateRect(hwnd_, nullptr, TRUE);
    // Paints at once instead of waiting for the queue, so the pixels are drawn before the
    // constructor returns.
    UpdateWindow(hwnd_);
    pump_pending();
}

TestWindow::~TestWindow() {
    if (hwnd_ != nullptr) {
        // Cut the link first: the messages sent during destruction then get default handling and
        // no longer reach this object.
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
        DestroyWindow(hwnd_);
        pump_pending();
    }
}

std::vector<SeenMessage> TestWindow::take_messages() {
    return std::exchange(seen_, {});
}

LRESULT CALLBACK TestWindow::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<TestWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) {
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }
    switch (message) {
        case WM_KEYDOWN:
        case WM_KEYUP:
        case WM_SYSKEYDOWN:
        case WM_SYSKEYUP:
        case WM_INPUTLANGCHANGEREQUEST:
            self->seen_.push_back({message, wparam, lparam});
            // Alt and F10 would open the (absent) window menu.
            return 0;
        case WM_SYSCOMMAND:
            // Windows uses the low four bits of wparam itself, so they are masked off before the
            // comparison.
            if ((wparam & 0xFFF0) == SC_KEYMENU) {
                return 0;
            }
            break;
        case WM_APP + 1:
            self->seen_.push_back({message, wparam, lparam});
            // The sum lets a sender check that both values arrived and that the answer came back:
            // 3 and 4 give 7.
            return static_cast<LRESULT>(wparam + lparam);
        case WM_ERASEBKGND:
            // Says that the background is done, so it is not filled before WM_PAINT draws.
            return 1;
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(hwnd, &ps);
            RECT client;
            GetClientRect(hwnd, &client);
            if (self->has_picture_) {
                BITMAPINFO info{};
                info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
                info.bmiHeader.biWidth = self->picture_.width;
                // A negative height means that the first row is the top one, as in the picture; a
                // positive one would turn it upside down.
                info.bmiHeader.biHeight = -self->picture_.height;
                info.bmiHeader.biPlanes = 1;
                info.bmiHeader.biBitCount = 32;
                info.bmiHeader.biCompression = BI_RGB;
                SetDIBitsToDevice(dc, 0, 0, self->picture_.width, self->picture_.height, 0, 0, 0,
                                  self->picture_.height, self->picture_.pixels.data(), &info,
                                  DIB_RGB_COLORS);
            } else {
                FillRect(dc, &client, static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH)));
            }
            EndPaint(hwnd, &ps);
            return 0;
        }
        default:
            break;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

bool pump_until(const std::function<bool()>& done, unsigned timeout_ms) {
    if (done()) {
        return true;
    }
    // The condition is tested only after a message, so this timer guarantees one at the time limit
    // even when the queue stays silent.
    const UINT_PTR timer = SetTimer(nullptr, 0, timeout_ms, nullptr);
    bool result = false;
    MSG msg;
    // WM_QUIT gives 0 and an error gives -1; both end the wait with false.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        // The timer belongs to no window, which tells it from the timers of windows; the condition
        // gets one last look.
        if (msg.message == WM_TIMER && msg.hwnd == nullptr && msg.wParam == timer) {
            result = done();
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        if (done()) {
            result = true;
            break;
        }
    }
    KillTimer(nullptr, timer);
    return result;
}

void pump_pending() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

ThreadWindow::ThreadWindow(WindowOptions options) {
    std::mutex mutex;
    std::condition_variable ready;
    bool made = false;
    thread_ = std::thread([&, options] {
        // The window is created here because its messages go to the thread that creates it.
        TestWindow window(options);
        {
            std::lock_guard lock(mutex);
            hwnd_ = window.hwnd();
            thread_id_ = GetCurrentThreadId();
            made = true;
        }
        ready.notify_all();
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    });
    std::unique_lock lock(mutex);
    // The flag covers the case where the window is ready before the wait begins.
    ready.wait(lock, [&] { return made; });
}

ThreadWindow::~ThreadWindow() {
    // Ends the loop on the window's thread, where the window is then destroyed, as DestroyWindow
    // works only on the creating thread.
    PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
}

std::wstring executable_dir() {
    std::wstring path(MAX_PATH, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), MAX_PATH);
    // Cuts the buffer to the length written; the result then has no trailing separator, so
    // C:\t\a.exe gives C:\t.
    path.resize(length);
    return path.substr(0, path.find_last_of(L"\\/"));
}

}  // namespace korvane::platform::win32::testing
