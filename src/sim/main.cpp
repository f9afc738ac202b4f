// korvane-sim: tools of the simulated game.
//
//   korvane-sim export-templates DIR          write the factory reference images into DIR
//   korvane-sim render TEMPLATE OUT.png       write the screen that shows a reference image
//   korvane-sim check-scenario FILE           read a scenario file and print it with defaults
//   korvane-sim car-list-samples DIR COUNT [FIRST_SEED]
//                                             write car-list screens with the car detector's
//                                             boxes (DIR/images, DIR/labels; YOLO layout)
//
// On Windows also the game itself, in a real window, and two acts of a person at the desktop:
//
//   korvane-sim window [--scenario FILE] [--report FILE] [--title TEXT] [--tick SECONDS]
//                                             play the simulated game in real time in a window
//   korvane-sim send-key KEY                  press and release KEY as a keyboard does
//   korvane-sim close-window [TITLE]          ask the game's window to close
//   korvane-sim raise-window TITLE            bring a window to the front, as its taskbar
//                                             button does

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "imaging/image_codec.h"
#include "sim/car_list_samples.h"
#include "sim/factory_templates.h"
#include "sim/layout.h"
#include "sim/renderer.h"
#include "sim/scenario.h"
#include "support/file_system.h"

#ifdef _WIN32
#include <memory>

#include "platform/win32/desktop_tools.h"
#include "platform/win32/game_window_host.h"
#include "sim/window_game.h"
#include "sim/world.h"
#include "support/clock.h"
#endif

namespace {

// Gives back 2, so main can end a badly formed command with "return usage();". Commands that were
// well formed but failed mostly end with 1, which lets a script tell the two apart.
int usage() {
    std::fprintf(stderr,
                 "usage: korvane-sim export-templates DIR\n"
                 "       korvane-sim render TEMPLATE OUT.png\n"
                 "       korvane-sim check-scenario FILE\n"
                 "       korvane-sim car-list-samples DIR COUNT [FIRST_SEED]\n"
#ifdef _WIN32
                 "       korvane-sim window [--scenario FILE] [--report FILE] [--title TEXT]"
                 " [--tick SECONDS]\n"
                 "       korvane-sim send-key KEY\n"
                 "       korvane-sim close-window [TITLE]\n"
                 "       korvane-sim raise-window TITLE\n"
#endif
    );
    return 2;
}

#ifdef _WIN32

// The title of the game's window (any non-empty title is what the game lookup takes).
constexpr const char* kWindowTitle = "Forza Horizon 6";

// An unset scenario means the default-constructed sim::Scenario, and an unset report leaves the
// report path of the game's options at its default.
struct WindowCommand {
    std::optional<std::string> scenario;
    std::optional<std::string> report;
    std::string title = kWindowTitle;
    double tick_seconds = 0.1;
};

// Reads the arguments as pairs of option and value. Any unknown name or bad value rejects the
// whole line, an empty list gives the defaults, and a repeated option keeps its last value.
std::optional<WindowCommand> parse_window_command(const std::vector<std::string>& args) {
    WindowCommand command;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        // An option in last place has no value. Testing this first keeps the args[++i] below
        // inside the list.
        if (i + 1 >= args.size()) {
            return std::nullopt;
        }
        const std::string& value = args[++i];
        if (name == "--scenario") {
            command.scenario = value;
        } else if (name == "--report") {
            // An empty title fails this condition and falls through to the final else, so it is
            // rejected like an unknown option.
            command.report = value;
        } else if (name == "--title" && !value.empty()) {
            command.title = value;
        } else if (name == "--tick") {
            char* end = nullptr;
            const double seconds = std::strtod(value.c_str(), &end);
            // The three tests refuse text without a number, text with a tail such as "0.1s", and
            // values outside 0.01 to 1.0. The range is written as a negated "inside" test because
            // NaN, which strtod accepts, fails both comparisons and is then refused too.
            if (end == value.c_str() || *end != '\0' || !(seconds >= 0.01 && seconds <= 1.0)) {
                return std::nullopt;
            }
            command.tick_seconds = seconds;
        } else {
            return std::nullopt;
        }
    }
    return command;
}

// Carries the window's placement over to the simulator's own type. The values are passed by
// position, so their order matters.
korvane::sim::HostWindow host_window(const korvane::platform::win32::HostPlacement& p) {
    return {p.client_origin, p.client, p.active, p.minimised};
}

// The simulated game in real time in a real window, until the window closes or the game
// ends; the report is kept current throughout.
int run_window(const WindowCommand& command) {
    using namespace korvane;
    using namespace korvane::platform::win32;
    sim::Scenario scenario;
    if (command.scenario) {
        std::string error;
        auto loaded = sim::load_scenario(*command.scenario, &error);
        if (!loaded) {
            std::fprintf(stderr, "korvane-sim: %s\n", error.c_str());
            return 2;
        }
        scenario = *loaded;
    }
    RealClock clock;
    sim::World world(scenario, clock);
    sim::WindowGameOptions options;
    if (command.report) {
        options.report = std::filesystem::path(*command.report);
    }
    sim::WindowGame game(world, options);

    // The callbacks are built before the window exists. They capture this pointer by reference and
    // so see the value assigned after creation.
    GameWindowHost* host = nullptr;
    // Advances the game and presents a picture only when tick returns one. The end of the game is
    // tested afterwards, so the last picture is shown before the window is asked to close.
    auto show_changes = [&] {
        if (auto frame = game.tick()) {
            host->present(std::move(*frame));
        }
        if (game.game_over()) {
            host->close();
        }
    };
    GameWindowEvents events;
    // The game is advanced right after the key, so its effect shows without waiting for the next
    // timer tick.
    events.on_key = [&](const HostKeyMessage& key) {
        game.key({key.scan, key.extended, key.down});
        show_changes();
    };
    // A pointer move only informs the game. Whatever it changes on the screen appears with the
    // next tick, key or button.
    events.on_pointer = [&](platform::Point p) { game.pointer(p); };
    events.on_button = [&](HostButton button, platform::Point p) {
        game.button(button == HostButton::LeftDown ? sim::WindowButton::LeftDown
                                                   : sim::WindowButton::LeftUp,
                    p);
        show_changes();
    };
    events.on_placement = [&](const HostPlacement& p) { game.placement(host_window(p)); };
    events.on_close = [&] { game.close(); };
    events.on_tick = show_changes;

    std::string error;
    // The callbacks move into the window but still refer to locals of this function. The window is
    // declared after all of them, so it is destroyed first and no callback outlives what it uses.
    auto window = GameWindowHost::create(
        {command.title, scenario.window_position, scenario.client_size, command.tick_seconds},
        std::move(events), &error);
    if (!window) {
        std::fprintf(stderr, "korvane-sim: cannot open the game window: %s\n", error.c_str());
        return 1;
    }
    host = window.get();
    // The game learns its placement and the window gets a first picture here, before the message
    // loop starts.
    game.placement(host_window(host->placement()));
    host->present(game.frame());
    // A failed first write is only reported, and the game still runs.
    if (!game.write_report()) {
        std::fprintf(stderr, "korvane-sim: cannot write %s\n", command.report->c_str());
    }
    const auto at = host->placement();
    std::printf("korvane-sim: the game runs in \"%s\", client area %dx%d at %d,%d\n",
                command.title.c_str(), at.client.width, at.client.height, at.client_origin.x,
                at.client_origin.y);
    // Output to a pipe is buffered in blocks, so without the flush a program waiting for this line
    // would not see it until much later.
    std::fflush(stdout);
    // Blocks until the window has closed. If on_close has fired by then, the close below is a
    // second call on the same game.
    host->run();
    game.close();
    const sim::GroundTruth truth = world.truth();
    std::printf("korvane-sim: the game ended after %d finished races\n", truth.races_finished);
    return 0;
}

#endif  // _WIN32

}  // namespace

// Each command is matched together with its argument count, so a known command with the wrong
// number of arguments falls through to the usage text at the end.
int main(int argc, char** argv) {
    using namespace korvane::sim;
    if (argc < 2) {
        return usage();
    }
    std::string command = argv[1];
    if (command == "export-templates" && argc == 3) {
        std::string error;
        if (!export_templates(argv[2], &error)) {
            std::fprintf(stderr, "export failed: %s\n", error.c_str());
            return 1;
        }
        std::printf("wrote %zu images to %s\n", factory_template_names().size(), argv[2]);
        return 0;
    }
    if (command == "render" && argc == 4) {
        // The result is empty when no screen shows the named template, and nothing is written
        // then.
        auto state = showcase_state(argv[2]);
        if (!state) {
            std::fprintf(stderr, "no screen shows %s\n", argv[2]);
            return 1;
        }
        cv::Mat img = render_screen(*state, layout_screen(*state));
        if (!korvane::imaging::write_png_file(korvane::path_from_utf8(argv[3]), img)) {
            std::fprintf(stderr, "cannot write %s\n", argv[3]);
            return 1;
        }
        return 0;
    }
    if (command == "check-scenario" && argc == 3) {
        std::string error;
        auto scenario = load_scenario(argv[2], &error);
        if (!scenario) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        // The scenario goes to stdout and errors go to stderr, so the printed JSON can be
        // redirected to a file.
        std::printf("%s\n", scenario_to_json(*scenario).c_str());
        return 0;
    }
    if (command == "car-list-samples" && (argc == 4 || argc == 5)) {
        char* end = nullptr;
        const long count = std::strtol(argv[3], &end, 10);
        // Refuses an empty argument, a tail such as "12x" and negative numbers. A count of 0 is
        // accepted.
        if (end == argv[3] || *end != '\0' || count < 0) {
            return usage();
        }
        unsigned long long first = 1;
        if (argc == 5) {
            first = std::strtoull(argv[4], &end, 10);
            if (end == argv[4] || *end != '\0') {
                return usage();
            }
        }
        std::string error;
        if (!export_car_list_samples({argv[2], first, static_cast<int>(count)}, &error)) {
            std::fprintf(stderr, "korvane-sim: %s\n", error.c_str());
            return 1;
        }
        std::printf("wrote %ld samples to %s\n", count, argv[2]);
        return 0;
    }
#ifdef _WIN32
    if (command == "window") {
        // Skips the program name and the command. With no options the list is empty and the
        // defaults apply.
        auto window = parse_window_command(std::vector<std::string>(argv + 2, argv + argc));
        return window ? run_window(*window) : usage();
    }
    if (command == "send-key" && argc == 3) {
        auto code = scan_from_key(argv[2]);
        if (!code) {
            std::fprintf(stderr, "korvane-sim: unknown key %s\n", argv[2]);
            // An unknown key name counts as a usage error and gives 2, while a key press that
            // fails gives 1.
            return 2;
        }
        return korvane::platform::win32::press_key_like_keyboard(code->scan, code->extended) ? 0
                                                                                             : 1;
    }
    if (command == "close-window" && argc <= 3) {
        // Without an argument the default title is used, so a window opened with --title must be
        // named here. The command succeeds if at least one window was asked to close.
        const std::string title = argc == 3 ? argv[2] : kWindowTitle;
        return korvane::platform::win32::close_windows_titled(title) > 0 ? 0 : 1;
    }
    if (command == "raise-window" && argc == 3) {
        return korvane::platform::win32::raise_window_titled(argv[2]) ? 0 : 1;
    }
#endif
    return usage();
}
