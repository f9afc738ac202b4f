/*
 * Acts on the real desktop through the Win32 API: it injects one key press and release, or finds
 * windows by title and closes or raises them. Both window functions widen the title to UTF-16, let
 * EnumWindows fill a TitleSearch through collect_titled, and act only once the enumeration is
 * over.
 */
#include "platform/win32/desktop_tools.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <vector>

namespace korvane::platform::win32 {

namespace {

std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) {
        return {};
    }
    // The first call only measures, the second converts. The length is passed explicitly, so no
    // terminator is counted in n.
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) {
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    }
    return out;
}

struct TitleSearch {
    std::wstring title;
    std::vector<HWND> found;
};

// Returns TRUE on every path because FALSE would end the enumeration, and all matches are wanted.
BOOL CALLBACK collect_titled(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<TitleSearch*>(param);
    if (!IsWindowVisible(window)) {
        return TRUE;
    }
    const int length = GetWindowTextLengthW(window);
    if (length != static_cast<int>(search->title.size())) {
        return TRUE;
    }
    // One more character than the title, for the terminator GetWindowTextW writes; the resize
    // below drops it again so that the comparison is exact.
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    GetWindowTextW(window, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(length));
    if (text == search->title) {
        search->found.push_back(window);
    }
    return TRUE;
}

}  // namespace

bool press_key_like_keyboard(std::uint16_t scan, bool extended) {
    // Navigation keys carry the DirectInput value (0x80 set) with the extended flag; the
    // layout knows them by their make code.
    const UINT make = extended ? (scan & 0x7F) | 0xE000 : scan;
    // For example, scan 0xC8 with the extended flag becomes 0x48 and then 0xE048.
    const UINT vk = MapVirtualKeyW(make, MAPVK_VSC_TO_VK_EX);
    INPUT records[2] = {};
    for (INPUT& record : records) {
        record.type = INPUT_KEYBOARD;
        record.ki.wVk = static_cast<WORD>(vk);
        record.ki.wScan = scan;
        record.ki.dwFlags = extended ? KEYEVENTF_EXTENDEDKEY : 0;
    }
    records[1].ki.dwFlags |= KEYEVENTF_KEYUP;
    const UINT down = SendInput(1, &records[0], sizeof(INPUT));
    const UINT up = SendInput(1, &records[1], sizeof(INPUT));
    return down + up > 0;
}

int close_windows_titled(const std::string& title) {
    TitleSearch search{widen(title), {}};
    EnumWindows(&collect_titled, reinterpret_cast<LPARAM>(&search));
    int asked = 0;
    for (HWND window : search.found) {
        if (PostMessageW(window, WM_CLOSE, 0, 0)) {
            ++asked;
        }
    }
    return asked;
}

bool raise_window_titled(const std::string& title) {
    TitleSearch search{widen(title), {}};
    EnumWindows(&collect_titled, reinterpret_cast<LPARAM>(&search));
    if (search.found.empty()) {
        return false;
    }
    HWND window = search.found.front();
    if (IsIconic(window)) {
        ShowWindow(window, SW_RESTORE);
    }
    // The zeros for position and size are ignored because of SWP_NOMOVE and SWP_NOSIZE; only the Z
    // order and visibility change.
    SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    SetForegroundWindow(window);
    return true;
}

}  // namespace korvane::platform::win32
