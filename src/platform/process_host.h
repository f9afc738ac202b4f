#pragma once

// What the `korvane` program needs of its own process, on every system: the path of its
// executable, its arguments as UTF-8, and the interrupts that should stop a run (Ctrl+C,
// SIGTERM, the console window closed) delivered to the main thread. One implementation per
// system (posix/process_host.cpp, win32/process_host.cpp); standard library only here.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace korvane::platform {

// What woke the main thread.
enum class Wake {
    kInterrupt,    // Ctrl+C (SIGINT)
    kTerminate,    // SIGTERM, Ctrl+Break, the console closed, log-off or shut-down
    kRunFinished,  // post_run_finished()
    kError,        // the wake channel failed; nothing more will arrive
};

// The running executable's own path; `argv0` made absolute where the system cannot tell.
[[nodiscard]] std::filesystem::path executable_path(const char* argv0);

// The arguments after the program name, as UTF-8 whatever the system's code page.
[[nodiscard]] std::vector<std::string> command_line_arguments(int argc, char** argv);

// The process's interrupt handlers, installed for the life of the object (one at a time).
class ProcessHost {
  public:
    // None when the handlers cannot be installed (or another ProcessHost is alive).
    [[nodiscard]] static std::unique_ptr<ProcessHost> install();

    ProcessHost(const ProcessHost&) = delete;
    ProcessHost& operator=(const ProcessHost&) = delete;
    // Restores the default handlers. On Windows, a console close waiting for the stop
    // sequence is let go here (the system ends the process after that).
    ~ProcessHost();

    // Wakes wait() with kRunFinished; from any thread.
    void post_run_finished();
    // Blocks until the next wake.
    [[nodiscard]] Wake wait();

    struct State;

  private:
    explicit ProcessHost(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The exit status of a program stopped by `wake` (128 + the signal number, as a shell
// reports it), 0 for anything that is not an interrupt.
[[nodiscard]] int interrupt_exit_status(Wake wake);

}  // namespace korvane::platform
