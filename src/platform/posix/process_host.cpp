// The process host on POSIX systems: a self-pipe that the signal handlers and the end of a
// run write one byte each to, read by the main thread; the executable from /proc/self/exe.

#include "platform/process_host.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace korvane::platform {

namespace {

// The pipe carries only the cause of a wake. wait() turns 'S' and 'T' into their own wakes and
// reads any other byte as the end of the run.
constexpr char kInterruptByte = 'S';
constexpr char kTerminateByte = 'T';
constexpr char kFinishedByte = 'E';

// The write end for the handlers; -1 while no host is installed.
std::atomic<int> g_wake_fd{-1};

// Runs in the middle of whatever the signal interrupted, so it keeps to an atomic load and
// write(). errno is put back because the interrupted code may not have read its own yet.
extern "C" void on_signal(int signal_number) {
    const char byte = signal_number == SIGTERM ? kTerminateByte : kInterruptByte;
    const int saved = errno;
    const int fd = g_wake_fd.load();
    if (fd >= 0) {
        [[maybe_unused]] ssize_t n = write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

struct ProcessHost::State {
    int pipe_fds[2] = {-1, -1};
};

std::filesystem::path executable_path(const char* argv0) {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) {
        exe = std::filesystem::absolute(argv0 != nullptr ? argv0 : "", ec);
    }
    return exe;
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    // The test also covers argc 0, where argv + 1 would lie past argv + argc. With argc 3 the
    // result is argv[1] and argv[2].
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
}

std::unique_ptr<ProcessHost> ProcessHost::install() {
    auto state = std::make_unique<State>();
    if (g_wake_fd.load() >= 0 || pipe(state->pipe_fds) != 0) {
        return nullptr;
    }
    // Published before the handlers go in, so the first signal already finds the pipe.
    g_wake_fd.store(state->pipe_fds[1]);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    // Built before sigaction() so that a failure there is undone by the destructor.
    std::unique_ptr<ProcessHost> host(new ProcessHost(std::move(state)));
    if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0) {
        return nullptr;  // the destructor restores the defaults and closes the pipe
    }
    return host;
}

ProcessHost::ProcessHost(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The order matters: default handlers first, so new signals stay out of on_signal, then -1, and
// the descriptors last, since a closed number can be given to another file.
ProcessHost::~ProcessHost() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    g_wake_fd.store(-1);
    close(state_->pipe_fds[0]);
    close(state_->pipe_fds[1]);
}

void ProcessHost::post_run_finished() {
    [[maybe_unused]] ssize_t n = write(state_->pipe_fds[1], &kFinishedByte, 1);
}

Wake ProcessHost::wait() {
    for (;;) {
        char byte = 0;
        const ssize_t n = read(state_->pipe_fds[0], &byte, 1);
        if (n == 1) {
            switch (byte) {
                case kInterruptByte:
                    return Wake::kInterrupt;
                case kTerminateByte:
                    return Wake::kTerminate;
                default:
                    return Wake::kRunFinished;
            }
        }
        // A signal can interrupt the blocked read; its byte is in the pipe, so the next round
        // returns it.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return Wake::kError;
    }
}

int interrupt_exit_status(Wake wake) {
    switch (wake) {
        case Wake::kInterrupt:
            // For SIGINT, which is 2, this gives 130; SIGTERM, 15, gives 143.
            return 128 + SIGINT;
        case Wake::kTerminate:
            return 128 + SIGTERM;
        default:
            return 0;
    }
}

}  // namespace korvane::platform
