// The instance lock on Windows: a named mutex in the session's namespace, named by a hash of
// the application folder's full path (long form, upper case, no trailing separator). The
// system closes the handle when the process ends, so a crash leaves no stale claim.

#include "platform/instance_lock.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <cwchar>
#include <string>

#include "platform/win32/win32_handles.h"
#include "platform/win32/win32_text.h"

namespace korvane::platform {

namespace {

class MutexLock final : public InstanceLock {
  public:
    explicit MutexLock(win32::UniqueHandle handle) : handle_(std::move(handle)) {}

  private:
    win32::UniqueHandle handle_;
};

std::wstring full_folder_path(const std::filesystem::path& app_dir) {
    const std::wstring given = app_dir.wstring();
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (n == 0) {
            full = given;
            break;
        }
        if (n < full.size()) {
            full.resize(n);
            break;
        }
        full.resize(n + 1);
    }
    // The long form of 8.3 names (the folder exists once start-up created it).
    std::wstring long_form(full.size() + MAX_PATH, L'\0');
    const DWORD n =
        GetLongPathNameW(full.c_str(), long_form.data(), static_cast<DWORD>(long_form.size()));
    if (n > 0 && n < long_form.size()) {
        long_form.resize(n);
        full = long_form;
    }
    for (wchar_t& c : full) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    while (full.size() > 3 && full.back() == L'\\') {
        full.pop_back();
    }
    if (!full.empty()) {
        CharUpperBuffW(full.data(), static_cast<DWORD>(full.size()));
    }
    return full;
}

std::wstring mutex_name(const std::filesystem::path& app_dir) {
    std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a over the UTF-16 code units
    for (const wchar_t c : full_folder_path(app_dir)) {
        hash = (hash ^ static_cast<std::uint16_t>(c)) * 0x100000001b3ull;
    }
    wchar_t digits[17];
    std::swprintf(digits, 17, L"%016llx", static_cast<unsigned long long>(hash));
    return std::wstring(L"Local\\Korvane-") + digits;
}

}  // namespace

InstanceClaim claim_instance(const std::filesystem::path& app_dir) {
    InstanceClaim claim;
    const std::wstring name = mutex_name(app_dir);
    win32::UniqueHandle handle(CreateMutexW(nullptr, FALSE, name.c_str()));
    const DWORD error = GetLastError();
    if (!handle.valid()) {
        if (error == ERROR_ACCESS_DENIED) {
            // Another user's instance in this session holds the name.
            claim.state = InstanceClaimState::kHeldByOther;
        } else {
            claim.error = "CreateMutexW: " + win32::error_text(error);
        }
        return claim;
    }
    if (error == ERROR_ALREADY_EXISTS) {
        claim.state = InstanceClaimState::kHeldByOther;
        return claim;
    }
    claim.state = InstanceClaimState::kClaimed;
    claim.lock = std::make_unique<MutexLock>(std::move(handle));
    return claim;
}

}  // namespace korvane::platform
