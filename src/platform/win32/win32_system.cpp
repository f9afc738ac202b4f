/*
 * Wraps the process-wide Windows services: message boxes, library loading, DPI awareness,
 * environment variables and power actions. Text arrives as UTF-8 and is widened before each wide
 * call. Failures are reported in two ways: message_box and set_environment throw with the system's
 * error text, while the library, DPI and power calls return false. Functions that may be absent
 * are looked up by name at run time, and each pointer is checked before it is called.
 */
#include "platform/win32/win32_system.h"

#include <windows.h>

#include <cstdlib>

#include "platform/win32/win32_handles.h"
#include "platform/win32/win32_text.h"

namespace korvane::platform::win32 {

namespace {

// Only a build against Microsoft's C runtime DLLs (MSVC with /MD) loads vcruntime140 and
// msvcp140; a MinGW build never does, and a static one loads no C++ runtime DLL at all.
#if defined(_MSC_VER) && defined(_DLL)
constexpr RuntimeLibraries kRuntimeLibraries = RuntimeLibraries::microsoft_crt_dlls;
#else
constexpr RuntimeLibraries kRuntimeLibraries = RuntimeLibraries::none_needed;
#endif

constexpr int kPerMonitorDpiAware = 2;  // PROCESS_PER_MONITOR_DPI_AWARE

}  // namespace

int Win32System::message_box(const std::string& title, const std::string& text, unsigned flags) {
    const std::wstring wide_title = to_wide(title);
    const std::wstring wide_text = to_wide(text);
    const int answer = MessageBoxW(nullptr, wide_text.c_str(), wide_title.c_str(), flags);
    // Button answers are nonzero, so 0 can only mean that the box was not shown.
    if (answer == 0) {
        throw_last_error("MessageBoxW");
    }
    return answer;
}

// Tells whether the library can be loaded; a missing one is an ordinary false, not an exception.
bool Win32System::load_library(const std::string& name) {
    const std::wstring wide = to_wide(name);
    LoadedModule module(LoadLibraryW(wide.c_str()));
    return module.get() != nullptr;
}

bool Win32System::set_dpi_awareness() {
    using SetAwareness = HRESULT(WINAPI*)(int);
    LoadedModule shcore(LoadLibraryW(L"shcore.dll"));
    if (shcore.get() != nullptr) {
        const auto set = reinterpret_cast<SetAwareness>(
            reinterpret_cast<void*>(GetProcAddress(shcore.get(), "SetProcessDpiAwareness")));
        // Any result but S_OK, such as access denied because the awareness was already set, goes
        // on to the older call below.
        if (set != nullptr && set(kPerMonitorDpiAware) == S_OK) {
            return true;
        }
    }
    using SetAware = BOOL(WINAPI*)();
    // GetModuleHandleW takes no reference on the module, so there is nothing to release
    // afterwards.
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    const auto set_aware = user32 != nullptr ? reinterpret_cast<SetAware>(reinterpret_cast<void*>(
                                                   GetProcAddress(user32, "SetProcessDPIAware")))
                                             : nullptr;
    return set_aware != nullptr && set_aware() != FALSE;
}

void Win32System::set_environment(const std::string& name, const std::string& value) {
    // Both names are converted before either copy is changed, so a failed conversion leaves the
    // environment as it was.
    const std::wstring wide_name = to_wide(name);
    const std::wstring wide_value = to_wide(value);
    // Both the process block (what child libraries read through the API) and the C
    // runtime's copy (what getenv reads).
    if (!SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str())) {
        throw_last_error("SetEnvironmentVariableW");
    }
    _wputenv_s(wide_name.c_str(), wide_value.c_str());
}

RuntimeLibraries Win32System::runtime_libraries() const {
    return kRuntimeLibraries;
}

}  // namespace korvane::platform::win32

namespace korvane::platform::win32 {

namespace {

// The shutdown privilege of this process's token, asked for before ExitWindowsEx.
bool enable_shutdown_privilege() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw)) {
        return false;
    }
    const UniqueHandle token(raw);
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // The order matters: the lookup fills in the Luid that the adjustment uses.
    // AdjustTokenPrivileges also succeeds when the token lacks the privilege and tells so only
    // through the last error, so GetLastError must follow it directly.
    const bool ok =
        LookupPrivilegeValueW(nullptr, L"SeShutdownPrivilege", &privileges.Privileges[0].Luid) &&
        AdjustTokenPrivileges(token.get(), FALSE, &privileges, 0, nullptr, nullptr) &&
        GetLastError() == ERROR_SUCCESS;
    return ok;
}

}  // namespace

bool Win32System::power_action(PowerAction action) {
    if (action == PowerAction::sleep) {
        // SetSuspendState(hibernate = FALSE, force = FALSE, wake events allowed).
        using SetSuspendStateFn = BOOLEAN(WINAPI*)(BOOLEAN, BOOLEAN, BOOLEAN);
        const LoadedModule powrprof(LoadLibraryW(L"powrprof.dll"));
        if (powrprof.get() == nullptr) {
            return false;
        }
        // The module has to stay loaded until the call through this pointer has returned.
        const auto suspend = reinterpret_cast<SetSuspendStateFn>(
            reinterpret_cast<void*>(GetProcAddress(powrprof.get(), "SetSuspendState")));
        return suspend != nullptr && suspend(FALSE, FALSE, FALSE) != FALSE;
    }
    // ExitWindowsEx refuses to shut down for a process without this privilege, so there is no
    // point in going on.
    if (!enable_shutdown_privilege()) {
        return false;
    }
    // True means that the shutdown was started, not that it has finished; without a force flag,
    // running programs can still hold it up.
    return ExitWindowsEx(EWX_SHUTDOWN | EWX_POWEROFF,
                         SHTDN_REASON_MAJOR_APPLICATION | SHTDN_REASON_FLAG_PLANNED) != FALSE;
}

}  // namespace korvane::platform::win32
