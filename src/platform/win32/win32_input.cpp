/*
 * Turns platform input records into Win32 INPUT structures and hands them to SendInput one at a
 * time. Both send_input and the button calls go through to_win32, the one place that sets the
 * mark, so nothing is sent from here without it.
 */
#include "platform/win32/win32_input.h"

#include <windows.h>

namespace korvane::platform::win32 {

namespace {

INPUT to_win32(const InputRecord& record) {
    INPUT input{};
    input.type = record.type;
    // The type selects which union member is filled; anything but a keyboard record is read as a
    // mouse record.
    if (record.type == InputRecord::kKeyboard) {
        input.ki.wVk = record.ki.wVk;
        input.ki.wScan = record.ki.wScan;
        input.ki.dwFlags = record.ki.dwFlags;
        input.ki.time = record.ki.time;
        input.ki.dwExtraInfo = kKorvaneInputMark;
    } else {
        input.mi.dx = record.mi.dx;
        input.mi.dy = record.mi.dy;
        input.mi.mouseData = record.mi.mouseData;
        input.mi.dwFlags = record.mi.dwFlags;
        input.mi.time = record.mi.time;
        input.mi.dwExtraInfo = kKorvaneInputMark;
    }
    return input;
}

void send_button(std::uint32_t flags) {
    // Only the type and flags are set; the other mouse fields keep the record's defaults.
    InputRecord record;
    record.type = InputRecord::kMouse;
    record.mi.dwFlags = flags;
    INPUT input = to_win32(record);
    SendInput(1, &input, sizeof(INPUT));
}

}  // namespace

void Win32Input::send_input(const InputRecord& record) {
    INPUT input = to_win32(record);
    // Callers do not examine the result: refused input is lost, as documented by the seam.
    SendInput(1, &input, sizeof(INPUT));
}

int Win32Input::system_metric(int index) {
    return GetSystemMetrics(index);
}

void Win32Input::left_button_down() {
    send_button(kMouseEventLeftDown);
}

void Win32Input::left_button_up() {
    send_button(kMouseEventLeftUp);
}

}  // namespace korvane::platform::win32
