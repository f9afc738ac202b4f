/*
 * Thin wrappers that pass a WindowHandle, the integer form of an HWND, to the Win32 window calls.
 * Most hand the system's answer straight back, while calls whose result would be meaningless after
 * a failure throw with the last error. Bringing a window forward is the one operation with several
 * steps, because Windows restricts who may change the foreground.
 */
#include "platform/win32/win32_windows.h"

#include <windows.h>

#include "platform/win32/task_list.h"
#include "platform/win32/win32_handles.h"
#include "platform/win32/win32_text.h"

namespace korvane::platform::win32 {

namespace {

HWND to_hwnd(WindowHandle window) {
    return reinterpret_cast<HWND>(window);
}

// EnumWindows passes its LPARAM through untouched, which is how the vector from enum_windows gets
// here.
BOOL CALLBACK collect_window(HWND window, LPARAM out) {
    reinterpret_cast<std::vector<WindowHandle>*>(out)->push_back(
        reinterpret_cast<WindowHandle>(window));
    return TRUE;  // the whole list is walked
}

}  // namespace

CommandResult Win32Windows::query_process_list(const std::string& image_name) {
    return query_task_list(image_name);
}

std::vector<WindowHandle> Win32Windows::enum_windows() {
    std::vector<WindowHandle> windows;
    if (!EnumWindows(collect_window, reinterpret_cast<LPARAM>(&windows))) {
        throw_last_error("EnumWindows");
    }
    return windows;
}

bool Win32Windows::is_window_visible(WindowHandle window) {
    return IsWindowVisible(to_hwnd(window)) != FALSE;
}

int Win32Windows::window_text_length(WindowHandle window) {
    return GetWindowTextLengthW(to_hwnd(window));
}

// The result stays 0 when the handle names no window, because the call then leaves pid alone.
std::uint32_t Win32Windows::window_process_id(WindowHandle window) {
    DWORD pid = 0;
    GetWindowThreadProcessId(to_hwnd(window), &pid);
    return pid;
}

bool Win32Windows::is_iconic(WindowHandle window) {
    return IsIconic(to_hwnd(window)) != FALSE;
}

// ShowWindow returns whether the window was visible before, so false is not a failure.
bool Win32Windows::show_window(WindowHandle window, int show_code) {
    return ShowWindow(to_hwnd(window), show_code) != FALSE;
}

bool Win32Windows::set_foreground_window(WindowHandle window) {
    const HWND target = to_hwnd(window);
    const HWND current = GetForegroundWindow();
    if (current == target) {
        return true;
    }
    // The foreground lock lets only the foreground's own input thread hand the foreground
    // on; sharing that thread's input state for the switch lifts it.
    const DWORD this_thread = GetCurrentThreadId();
    // With no foreground window there is no thread to attach to, and the id is 0.
    const DWORD foreground_thread =
        current != nullptr ? GetWindowThreadProcessId(current, nullptr) : 0;
    // Must live until the end of the function, so that the input state is still shared during all
    // three calls below.
    ThreadInputAttachment to_foreground(this_thread, foreground_thread);
    BringWindowToTop(target);
    const bool switched = SetForegroundWindow(target) != FALSE;
    SetActiveWindow(target);
    // Only SetForegroundWindow decides the answer; the calls around it are not checked.
    return switched;
}

Size Win32Windows::client_size(WindowHandle window) {
    RECT client{};
    if (!GetClientRect(to_hwnd(window), &client)) {
        throw_last_error("GetClientRect");
    }
    // Client coordinates start at 0,0, so the right and bottom edges are already the width and
    // height.
    return Size{client.right, client.bottom};
}

Point Win32Windows::client_to_screen(WindowHandle window, Point client_point) {
    POINT point{client_point.x, client_point.y};
    if (!ClientToScreen(to_hwnd(window), &point)) {
        throw_last_error("ClientToScreen");
    }
    return Point{point.x, point.y};
}

// Gives 0 when no window has the foreground, which can happen while activation is changing.
WindowHandle Win32Windows::foreground_window() {
    return reinterpret_cast<WindowHandle>(GetForegroundWindow());
}

std::uintptr_t Win32Windows::load_keyboard_layout(const std::string& layout_id, unsigned flags) {
    const std::wstring id = to_wide(layout_id);
    HKL layout = LoadKeyboardLayoutW(id.c_str(), flags);
    if (layout == nullptr) {
        throw_last_error("LoadKeyboardLayoutW");
    }
    return reinterpret_cast<std::uintptr_t>(layout);
}

// True means that the message was queued, not that the window has handled it.
bool Win32Windows::post_message(WindowHandle window, unsigned message, std::uintptr_t wparam,
                                std::intptr_t lparam) {
    return PostMessageW(to_hwnd(window), message, static_cast<WPARAM>(wparam),
                        static_cast<LPARAM>(lparam)) != FALSE;
}

std::intptr_t Win32Windows::send_message(WindowHandle window, unsigned message,
                                         std::uintptr_t wparam, std::intptr_t lparam) {
    // The window's reply comes back separately from the call's success, so a reply of 0 is a valid
    // answer and does not throw.
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutW(to_hwnd(window), message, static_cast<WPARAM>(wparam),
                             static_cast<LPARAM>(lparam), SMTO_NORMAL | SMTO_ABORTIFHUNG,
                             kSendMessageTimeoutMs, &result)) {
        throw_last_error("SendMessageTimeoutW");
    }
    return static_cast<std::intptr_t>(result);
}

}  // namespace korvane::platform::win32
