#pragma once

// UTF-8 (Korvane's text) to UTF-16 (the wide Win32 calls) and back, and the system's text
// of an error code.

#include <windows.h>

#include <string>
#include <string_view>

namespace korvane::platform::win32 {

[[nodiscard]] std::wstring to_wide(std::string_view utf8);
[[nodiscard]] std::string to_utf8(std::wstring_view wide);

// The system's message for an error code, with the code, as UTF-8.
[[nodiscard]] std::string error_text(DWORD code);
// A PlatformError naming the failed call and the thread's last error.
[[noreturn]] void throw_last_error(std::string_view call);

}  // namespace korvane::platform::win32
