// The `korvane` program: start-up, and with --start one run of the task cycle, shown on
// standard output.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/headless_ui.h"
#include "app/korvane_bot.h"
#include "platform/recording/recording_platform.h"
#include "sim/scenario.h"
#include "sim/sim_platform.h"
#include "sim/truth_report.h"
#include "sim/world.h"
#include "support/clock.h"

namespace {

using namespace korvane;

// Signals and the end of a run reach the main thread as one byte each through this pipe:
// the handler does nothing else.
int g_wake_pipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls are allowed. write() is one of them;
// locking, logging or calling the bot from here could deadlock. SIGTERM becomes 'T' and SIGINT
// becomes 'S'.
extern "C" void on_signal(int signal_number) {
    const char byte = signal_number == SIGTERM ? 'T' : 'S';
    // The handler can interrupt code between a failed call and its look at errno, so the value is
    // put back after write().
    const int saved = errno;
    [[maybe_unused]] ssize_t n = write(g_wake_pipe[1], &byte, 1);
    errno = saved;
}

// The pipe is made before the handlers are registered, so a signal can't write to descriptor -1.
// False means the pipe or one of the registrations failed.
bool install_signal_handlers() {
    if (pipe(g_wake_pipe) != 0) {
        return false;
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART a signal makes a blocked read() fail with EINTR, which wait_for_wake
    // expects.
    action.sa_flags = 0;
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

// Blocks until one byte arrives. End of file or a read error other than EINTR counts as 'E', so
// the caller stops waiting instead of spinning on a broken pipe.
char wait_for_wake() {
    for (;;) {
        char byte = 0;
        const ssize_t n = read(g_wake_pipe[0], &byte, 1);
        if (n == 1) {
            return byte;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return 'E';
    }
}

// Uses the link to the running binary, so the result doesn't depend on the working directory;
// argv0 is only the fallback. Both calls report through ec and don't throw for a missing link. A
// binary at /opt/k/korvane gives /opt/k.
std::filesystem::path executable_dir(const char* argv0) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) {
        exe = std::filesystem::absolute(argv0, ec);
    }
    return exe.parent_path();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const ParsedCommandLine parsed = parse_command_line(args);
    if (!parsed.options) {
        std::cerr << "korvane: " << parsed.error << "\n"
                  << "Try 'korvane --help' for the options.\n";
        return 2;
    }
    const CommandLine& options = *parsed.options;
    if (options.help) {
        std::cout << usage_text();
        return 0;
    }
    if (!options.headless) {
        std::cerr << "korvane: the desktop window is not built yet; run with --headless "
                     "(see 'korvane --help').\n";
        return 2;
    }
    sim::Scenario scenario;
    if (options.scenario) {
        std::string error;
        auto loaded = sim::load_scenario(*options.scenario, &error);
        if (!loaded) {
            std::cerr << "korvane: --simulate: cannot read the scenario " << *options.scenario
                      << ": " << error << "\n";
            return 2;
        }
        scenario = *loaded;
    }
    // From here on a signal is kept as a byte in the pipe, so one that arrives during set-up is
    // still found by the first wait_for_wake.
    if (!install_signal_handlers()) {
        std::cerr << "korvane: cannot install the signal handlers.\n";
        return 1;
    }

    const std::filesystem::path exe_dir = executable_dir(argv[0]);
    const std::filesystem::path app_dir = options.app_dir.value_or(exe_dir);
    const std::filesystem::path internal_dir = exe_dir / "resources";
    std::error_code ec;
    std::filesystem::create_directories(app_dir, ec);

    RealClock real_clock;
    VirtualClock virtual_clock;
    // The cast gives both arms the common type Clock; two unrelated derived types would not
    // compile in a conditional. The clocks are locals of main and outlive everything that holds
    // this reference.
    Clock& clock = options.virtual_time ? static_cast<Clock&>(virtual_clock) : real_clock;

    // Without --simulate: no platform backend for a real game exists on this system yet, so
    // the desktop is blank and has no game process, and a run ends at once for want of a
    // game window.
    platform::recording::RecordingScreen screen;
    platform::recording::RecordingInput input;
    platform::recording::RecordingWindows windows;
    platform::recording::RecordingHotkeys hotkeys;
    platform::recording::RecordingSystem system;
    platform::recording::NoDetector detector;
    std::unique_ptr<sim::World> world;
    std::unique_ptr<sim::SimPlatform> simulated;
    std::unique_ptr<platform::Platform> bundle;
    // The simulated platform works on *world, so world is declared before it and destroyed after
    // it.
    if (options.simulate) {
        world = std::make_unique<sim::World>(scenario, clock);
        simulated = std::make_unique<sim::SimPlatform>(*world, clock);
        bundle = std::make_unique<platform::Platform>(simulated->bundle());
    } else {
        bundle = std::make_unique<platform::Platform>(
            platform::Platform{clock, screen, input, windows, hotkeys, system, detector});
    }

    prepare_process(bundle->system);

    int status = 0;
    HeadlessUi ui(clock, std::cout, /*tick_in_real_time=*/!options.virtual_time);
    ui.start();
    {
        KorvaneBot bot(*bundle, ui, app_dir, internal_dir, std::cout);
        // Without --start the bot is only brought up and shut down again, and the status stays 0.
        if (!options.start) {
            bot.wait_background_init();
        } else {
            // Must be set before the start, since a short run can end before the next statement.
            // The hook runs on the worker and only wakes the main thread.
            bot.run.set_on_run_finished([] {
                const char byte = 'E';
                [[maybe_unused]] ssize_t n = write(g_wake_pipe[1], &byte, 1);
            });
            const std::string task = *options.start;
            ui.call_and_wait([&bot, &task] { bot.start_pipeline(task); });
            // A quick run may be over by now. The worker stores its ending before it clears
            // worker_active, so one of these three holds for any run that started; if none does,
            // the start was refused.
            const bool started = bot.run.is_running.running() || bot.run.worker_active() ||
                                 bot.run.last_run_ending() != RunEnding::kNone;
            if (!started) {
                status = 1;
            } else {
                int signal_status = 0;
                for (;;) {
                    const char wake = wait_for_wake();
                    if (wake == 'E') {
                        break;
                    }
                    // Ctrl+C or SIGTERM: the stop sequence releases every key first.
                    signal_status = wake == 'T' ? 128 + SIGTERM : 128 + SIGINT;
                    // The loop goes on after a stop, because the worker still has to leave its
                    // step and send 'E'. A second signal only replaces the status: SIGINT gives
                    // 130, SIGTERM 143.
                    bot.stop_all();
                }
                // 'E' is sent from inside the worker, which still has work left at that moment, so
                // its thread is collected before the bot is taken down.
                bot.run.join_worker();
                if (signal_status != 0) {
                    status = signal_status;
                } else if (bot.run.last_run_ending() == RunEnding::kNoGame) {
                    status = 1;
                }
            }
        }
        // Everything the bot posted is printed, then the loop ends (dropping its timers)
        // before the bot goes away.
        bot.shutdown();
        ui.quit();
    }
    // Read only after the block above has destroyed the bot, so nothing of the bot changes the
    // world any more. A failed write is reported but leaves the exit status as it was.
    if (options.sim_report && world) {
        if (!sim::replace_file_atomically(*options.sim_report,
                                          sim::truth_report_text(world->truth()))) {
            std::cerr << "korvane: cannot write " << options.sim_report->string() << "\n";
        }
    }
    return status;
}
