// The `korvane` program, the top of the build: it wires the platform backend (or the
// simulated game), the bot of app/ and the window of ui/ together; no layer below knows them
// all. Start-up, and with --start one run of the task cycle, shown on standard output.

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/exit_status.h"
#include "app/headless_ui.h"
#include "app/history_command.h"
#include "app/images_command.h"
#include "app/korvane_bot.h"
#include "platform/instance_lock.h"
#include "platform/native_platform.h"
#include "platform/process_host.h"
#include "recognition/image_catalogue.h"
#include "sim/factory_templates.h"
#include "sim/scenario.h"
#include "sim/sim_platform.h"
#include "sim/truth_report.h"
#include "sim/world.h"
#include "support/clock.h"
#include "support/file_system.h"
#if KORVANE_DESKTOP_WINDOW
#include "ui/desktop_app.h"
#endif

namespace {

using namespace korvane;

// `korvane images ...` (app/images_command.h) over the native platform or the simulated game.
// The simulated game shows the screen an image is taken from.
void show_catalogue_screen(sim::World& world, const std::string& screen) {
    for (const CatalogueEntry& e : image_catalogue()) {
        if (e.screen == screen) {
            if (const auto state = sim::showcase_state(std::string(e.file))) {
                world.show_state(*state);
            }
            return;
        }
    }
}

int images_main(const std::vector<std::string>& args, const char* argv0) {
    const ParsedImagesCommand parsed =
        parse_images_command(std::vector<std::string>(args.begin() + 1, args.end()));
    if (!parsed.options) {
        std::cerr << "korvane: " << parsed.error << "\n" << images_usage_text();
        return 2;
    }
    const ImagesOptions& o = *parsed.options;
    sim::Scenario scenario;
    if (o.scenario) {
        std::string error;
        auto loaded = sim::load_scenario(*o.scenario, &error);
        if (!loaded) {
            std::cerr << "korvane: --simulate: cannot read the scenario " << *o.scenario << ": "
                      << error << "\n";
            return 2;
        }
        scenario = *loaded;
    }
    const std::filesystem::path exe_dir = platform::executable_path(argv0).parent_path();
    RealClock clock;
    std::unique_ptr<platform::NativePlatform> native;
    std::unique_ptr<sim::World> world;
    std::unique_ptr<sim::SimPlatform> simulated;
    std::unique_ptr<platform::Platform> bundle;
    ImagesEnvironment env;
    if (o.simulate) {
        world = std::make_unique<sim::World>(scenario, clock);
        simulated = std::make_unique<sim::SimPlatform>(*world, clock);
        bundle = std::make_unique<platform::Platform>(simulated->bundle());
        env.show_screen = [&world](const std::string& screen) {
            show_catalogue_screen(*world, screen);
        };
    } else {
        native = platform::make_native_platform();
        bundle = std::make_unique<platform::Platform>(native->bundle(clock));
    }
    env.platform = bundle.get();
    env.clock = &clock;
    env.app_dir = o.app_dir.value_or(exe_dir);
    env.internal_dir = exe_dir / "resources";
    env.out = &std::cout;
    env.err = &std::cerr;
    return run_images_command(o, env);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = platform::command_line_arguments(argc, argv);
    if (!args.empty() && args.front() == "images") {
        return images_main(args, argv[0]);
    }
    if (!args.empty() && args.front() == "history") {
        const ParsedHistoryCommand history =
            parse_history_command(std::vector<std::string>(args.begin() + 1, args.end()));
        if (!history.options) {
            std::cerr << "korvane: " << history.error << "\n" << history_usage_text();
            return 2;
        }
        return run_history_command(*history.options,
                                   platform::executable_path(argv[0]).parent_path(), std::cout,
                                   std::cerr);
    }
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
    sim::Scenario scenario;
    // The demo plays a running game; a scenario file says for itself.
    scenario.live_frames = true;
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
    // Ctrl+C, SIGTERM and the console closing reach the main thread through the host, and so
    // does the end of a run.
    const std::unique_ptr<platform::ProcessHost> host = platform::ProcessHost::install();
    if (!host) {
        std::cerr << "korvane: cannot install the signal handlers.\n";
        return 1;
    }

    const std::filesystem::path exe_dir = platform::executable_path(argv[0]).parent_path();
    const std::filesystem::path app_dir = options.app_dir.value_or(exe_dir);
    const std::filesystem::path internal_dir = exe_dir / "resources";
    std::error_code ec;
    std::filesystem::create_directories(app_dir, ec);
    // One instance per application folder: a second would drive the same game and write the
    // same settings. It is refused before anything touches the game.
    const platform::InstanceClaim instance = platform::claim_instance(app_dir);
    if (instance.state == platform::InstanceClaimState::kHeldByOther) {
        std::cerr << "korvane: another Korvane is running in the application folder "
                  << path_to_utf8(app_dir) << "; this one does nothing and exits.\n";
#if KORVANE_DESKTOP_WINDOW
        if (!options.headless) {
            ui::show_already_running(argc, argv, app_dir);
        }
#endif
        return static_cast<int>(ExitStatus::kAlreadyRunning);
    }
    if (instance.state == platform::InstanceClaimState::kUnavailable) {
        std::cerr << "korvane: cannot check for another Korvane in this folder (" << instance.error
                  << "); starting anyway.\n";
    }

    RealClock real_clock;
    VirtualClock virtual_clock;
    Clock& clock = options.virtual_time ? static_cast<Clock&>(virtual_clock) : real_clock;

    // Without --simulate: the system's own backend (platform/native_platform.h).
    std::unique_ptr<platform::NativePlatform> native;
    std::unique_ptr<sim::World> world;
    std::unique_ptr<sim::SimPlatform> simulated;
    std::unique_ptr<platform::Platform> bundle;
    if (options.simulate) {
        world = std::make_unique<sim::World>(scenario, clock);
        simulated = std::make_unique<sim::SimPlatform>(*world, clock);
        bundle = std::make_unique<platform::Platform>(simulated->bundle());
    } else {
        native = platform::make_native_platform();
        bundle = std::make_unique<platform::Platform>(native->bundle(clock));
    }

    prepare_process(bundle->system);

    if (!options.headless) {
#if KORVANE_DESKTOP_WINDOW
        // The desktop window (src/ui), with the simulated game shown beside it.
        return ui::run_desktop_window(
            argc, argv,
            ui::DesktopOptions{.platform = *bundle,
                               .app_dir = app_dir,
                               .internal_dir = internal_dir,
                               .simulated_screen = simulated ? &simulated->screen : nullptr,
                               .show_screen = world ? std::function<void(const std::string&)>(
                                                          [&world](const std::string& screen) {
                                                              show_catalogue_screen(*world, screen);
                                                          })
                                                    : nullptr,
                               .host = host.get(),
                               .start_task = options.start});
#else
        std::cerr << "korvane: this build has no desktop window (built without Qt); run with "
                     "--headless (see 'korvane --help').\n";
        return 2;
#endif
    }

    int status = 0;
    HeadlessUi ui(clock, std::cout, /*tick_in_real_time=*/!options.virtual_time);
    ui.start();
    {
        KorvaneBot bot(*bundle, ui, app_dir, internal_dir, std::cout);
        if (!options.start) {
            bot.wait_background_init();
        } else {
            bot.run.set_on_run_finished([&host] { host->post_run_finished(); });
            const std::string task = *options.start;
            ui.call_and_wait([&bot, &task] { bot.start_pipeline(task); });
            const bool started = bot.run.is_running.running() || bot.run.worker_active() ||
                                 bot.run.last_run_ending() != RunEnding::kNone;
            if (!started) {
                status = static_cast<int>(ExitStatus::kCannotStart);
            } else {
                int signal_status = 0;
                for (;;) {
                    const platform::Wake wake = host->wait();
                    if (wake == platform::Wake::kRunFinished || wake == platform::Wake::kError) {
                        break;
                    }
                    // Ctrl+C, SIGTERM or the console closing: the stop sequence releases
                    // every key first.
                    signal_status = platform::interrupt_exit_status(wake);
                    bot.stop_all();
                }
                bot.run.join_worker();
                // Completed and user-stopped runs give 0, each kind of failure its own code.
                status = signal_status != 0
                             ? signal_status
                             : static_cast<int>(exit_status_for(bot.run.last_run_ending()));
            }
        }
        // Everything the bot posted is printed, then the loop ends (dropping its timers)
        // before the bot goes away.
        bot.shutdown();
        ui.quit();
    }
    if (options.sim_report && world) {
        if (!sim::replace_file_atomically(*options.sim_report,
                                          sim::truth_report_text(world->truth()))) {
            std::cerr << "korvane: cannot write " << path_to_utf8(*options.sim_report) << "\n";
        }
    }
    return status;
}
