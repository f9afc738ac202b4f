// The process host on Windows: a console control handler (Ctrl+C, Ctrl+Break, the console
// closed, log-off, shut-down) that queues a wake for the main thread; the executable from
// GetModuleFileNameW; the arguments from the wide command line, as UTF-8.
//
// The system calls the control handler on a thread of its own, so a mutex and a condition
// variable carry the wakes. After a close, log-off or shut-down event the system ends the
// process as soon as the handler returns, so the handler waits there until the main thread
// has run the stop sequence (the host is destroyed) or a few seconds have passed.

#include "platform/process_host.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// windows.h first.
#include <shellapi.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace korvane::platform {

namespace {

// Windows gives a handler of the closing events about five seconds in all.
constexpr std::chrono::milliseconds kCloseGrace{4500};

std::string utf8_from_wide(const wchar_t* text, int length) {
    if (length == 0) {
        return {};
    }
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) {
        return {};
    }
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), bytes, nullptr, nullptr);
    return out;
}

}  // namespace

struct ProcessHost::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Wake> wakes;
    bool closing = false;  // the host is going away: a waiting handler may return
    int handlers_inside = 0;
};

namespace {

std::mutex g_host_mutex;
ProcessHost::State* g_state = nullptr;  // guarded by g_host_mutex

BOOL WINAPI on_console_event(DWORD event) {
    std::unique_lock host_lock(g_host_mutex);
    ProcessHost::State* state = g_state;
    if (state == nullptr) {
        return FALSE;  // the default handler ends the process
    }
    const bool ends_process =
        event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    std::unique_lock lock(state->mutex);
    host_lock.unlock();
    // The host's destructor frees the state only once no handler is inside.
    ++state->handlers_inside;
    state->wakes.push_back(event == CTRL_C_EVENT ? Wake::kInterrupt : Wake::kTerminate);
    state->changed.notify_all();
    if (ends_process) {
        state->changed.wait_for(lock, kCloseGrace, [state] { return state->closing; });
    }
    --state->handlers_inside;
    state->changed.notify_all();
    return TRUE;
}

}  // namespace

std::filesystem::path executable_path(const char* argv0) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            break;
        }
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
    std::error_code ec;
    return std::filesystem::absolute(argv0 != nullptr ? argv0 : "", ec);
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc)
                        : std::vector<std::string>{};
    }
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) {
        args.push_back(utf8_from_wide(wide[i], static_cast<int>(wcslen(wide[i]))));
    }
    LocalFree(wide);
    return args;
}

std::unique_ptr<ProcessHost> ProcessHost::install() {
    auto state = std::make_unique<State>();
    {
        std::lock_guard host_lock(g_host_mutex);
        if (g_state != nullptr) {
            return nullptr;
        }
        g_state = state.get();
    }
    // The program writes UTF-8; the console shows it as such.
    SetConsoleOutputCP(CP_UTF8);
    std::unique_ptr<ProcessHost> host(new ProcessHost(std::move(state)));
    if (!SetConsoleCtrlHandler(on_console_event, TRUE)) {
        return nullptr;
    }
    return host;
}

ProcessHost::ProcessHost(std::unique_ptr<State> state) : state_(std::move(state)) {}

ProcessHost::~ProcessHost() {
    SetConsoleCtrlHandler(on_console_event, FALSE);
    std::lock_guard host_lock(g_host_mutex);
    g_state = nullptr;
    std::unique_lock lock(state_->mutex);
    state_->closing = true;
    state_->changed.notify_all();
    state_->changed.wait(lock, [this] { return state_->handlers_inside == 0; });
}

void ProcessHost::post_run_finished() {
    std::lock_guard lock(state_->mutex);
    state_->wakes.push_back(Wake::kRunFinished);
    state_->changed.notify_all();
}

Wake ProcessHost::wait() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [this] { return !state_->wakes.empty(); });
    const Wake wake = state_->wakes.front();
    state_->wakes.pop_front();
    return wake;
}

int interrupt_exit_status(Wake wake) {
    switch (wake) {
        case Wake::kInterrupt:
            return 128 + 2;  // SIGINT
        case Wake::kTerminate:
            return 128 + 15;  // SIGTERM
        default:
            return 0;
    }
}

}  // namespace korvane::platform
