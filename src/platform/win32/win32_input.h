#pragma once

// Input through SendInput: each record Korvane builds is sent as it is, one record per call,
// and carries Korvane's mark in dwExtraInfo so that the global key listener can tell
// Korvane's own keys from the user's.

#include <cstdint>

#include "platform/platform.h"

namespace korvane::platform::win32 {

// The dwExtraInfo of every record Korvane sends ("KRVN").
inline constexpr std::uintptr_t kKorvaneInputMark = 0x4B52564E;

class Win32Input : public Input {
  public:
    void send_input(const InputRecord& record) override;
    int system_metric(int index) override;
    void left_button_down() override;
    void left_button_up() override;
};

}  // namespace korvane::platform::win32
