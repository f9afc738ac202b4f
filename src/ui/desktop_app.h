#pragma once

// `korvane` with its window: the Qt application, the main window over the bot, the global
// F8/F3 listener, and with --simulate a small window that shows the simulated game live.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/process_host.h"

namespace korvane {
class Clock;
}

namespace korvane::ui {

struct DesktopOptions {
    platform::Platform& platform;  // the backend the bot drives
    std::filesystem::path app_dir;
    std::filesystem::path internal_dir;
    // The simulated game's screen, shown live beside the window; none for a real game.
    platform::Screen* simulated_screen = nullptr;
    // Puts a screen on display before the capture dialog's screenshot (the simulated game
    // shows the screen of the image being taken); none for a real game.
    std::function<void(const std::string& screen)> show_screen;
    // Ctrl+C and SIGTERM close the window (the stop sequence runs first); none: no signals.
    platform::ProcessHost* host = nullptr;
    // A task ("race", "buy" or "cj") started once the window is up, as its start button
    // would (--start: a start from the system's task scheduler).
    std::optional<std::string> start_task;
};

// Runs the window until it is closed (or a signal ends it); the process's exit status: 0, or
// 130 / 143 after Ctrl+C / SIGTERM.
[[nodiscard]] int run_desktop_window(int& argc, char** argv, const DesktopOptions& options);

// The second start in an application folder: a message box (in the window's style) says that
// Korvane already runs there, and nothing else happens.
void show_already_running(int& argc, char** argv, const std::filesystem::path& app_dir);

}  // namespace korvane::ui
