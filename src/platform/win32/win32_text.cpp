/*
 * Converts text between UTF-8 and UTF-16 and turns Win32 error codes into readable exceptions.
 * Both conversions call the API twice, first to measure and then to fill a string of that size,
 * and a failed measurement throws through throw_last_error.
 */
#include "platform/win32/win32_text.h"

#include <string>

#include "platform/platform.h"

namespace korvane::platform::win32 {

std::wstring to_wide(std::string_view utf8) {
    // The API treats a length of 0 as an error, so empty text is answered here.
    if (utf8.empty()) {
        return {};
    }
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (length <= 0) {
        throw_last_error("MultiByteToWideChar");
    }
    // The input length is passed explicitly, so the count has no terminator in it: the two UTF-8
    // bytes of "é" give a length of 1.
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                        length);
    return wide;
}

std::string to_utf8(std::wstring_view wide) {
    if (wide.empty()) {
        return {};
    }
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                           nullptr, 0, nullptr, nullptr);
    if (length <= 0) {
        throw_last_error("WideCharToMultiByte");
    }
    std::string utf8(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), length,
                        nullptr, nullptr);
    return utf8;
}

std::string error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring message;
    if (length > 0 && buffer != nullptr) {
        message.assign(buffer, length);
    }
    if (buffer != nullptr) {
        // FormatMessageW allocated this buffer itself, and LocalFree is its matching release.
        LocalFree(buffer);
    }
    // System messages end in a full stop and a line break; trimming them turns code 5 into "error
    // 5: Access is denied" on an English system.
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                                message.back() == L' ' || message.back() == L'.')) {
        message.pop_back();
    }
    std::string text = "error " + std::to_string(code);
    if (!message.empty()) {
        try {
            text += ": " + to_utf8(message);
        } catch (const PlatformError&) {
            // The code alone.
        }
    }
    return text;
}

void throw_last_error(std::string_view call) {
    // Read before any other work, since a later call could replace the thread's last error.
    const DWORD code = GetLastError();
    throw PlatformError(std::string(call) + " failed (" + error_text(code) + ")");
}

}  // namespace korvane::platform::win32
