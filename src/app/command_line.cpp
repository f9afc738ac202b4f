/*
 * Turns the program's arguments into a CommandLine, or into an error text when one cannot be used.
 * One pass over the arguments splits each into a name and an optional value and fills in the
 * options; the first bad argument ends the pass. Rules that join two options are checked after the
 * pass, so the order of arguments does not matter to them. The help text is built here too and
 * ends with the exit status table from exit_status.cpp.
 */
#include "app/command_line.h"

#include "app/exit_status.h"
#include "support/file_system.h"

namespace korvane {

namespace {

// An empty `options` is the sign of failure, so a caller must test it before reading the options.
// Successful results carry an empty `error` instead.
ParsedCommandLine fail(std::string error) {
    return {std::nullopt, std::move(error)};
}

}  // namespace

ParsedCommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::string name = arg;
        std::optional<std::string> value;
        // The split is at the first "=", so "--app-dir=/a=b" gives the name "--app-dir" and the
        // value "/a=b". Arguments without the leading "--" stay whole, so "-h=1" ends as an
        // unknown argument.
        if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        // Options that take a value accept it after "=" or as the next argument.
        auto take_value = [&]() -> std::optional<std::string> {
            if (value) {
                return value;
            }
            // A following argument that starts with "--" is taken as the next option, not as a
            // value: "--start --headless" reports a missing task. The step of `i` below keeps the
            // loop from reading a used value again as an option.
            if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) {
                return args[++i];
            }
            return std::nullopt;
        };
        auto no_value = [&]() { return !value.has_value(); };

        if (name == "--help" || name == "-h") {
            if (!no_value()) {
                return fail(name + " takes no value");
            }
            options.help = true;
        } else if (name == "--headless") {
            if (!no_value()) {
                return fail("--headless takes no value");
            }
            options.headless = true;
        } else if (name == "--simulate") {
            // The scenario is accepted only after "=", because the value is optional and a
            // separate word could not be told from a stray argument. "--simulate a.json" therefore
            // fails at "a.json" as unknown.
            options.simulate = true;
            if (value) {
                if (value->empty()) {
                    return fail("--simulate= needs a scenario file name");
                }
                options.scenario = value;
            }
        } else if (name == "--virtual-time") {
            if (!no_value()) {
                return fail("--virtual-time takes no value");
            }
            options.virtual_time = true;
        } else if (name == "--start") {
            auto task = take_value();
            if (!task) {
                return fail("--start needs a task: race, buy or cj");
            }
            if (*task != "race" && *task != "buy" && *task != "cj") {
                return fail("--start: unknown task '" + *task + "' (use race, buy or cj)");
            }
            options.start = task;
        } else if (name == "--app-dir") {
            auto dir = take_value();
            if (!dir || dir->empty()) {
                return fail("--app-dir needs a folder");
            }
            options.app_dir = path_from_utf8(*dir);
        } else if (name == "--sim-report") {
            auto file = take_value();
            if (!file || file->empty()) {
                return fail("--sim-report needs a file name");
            }
            options.sim_report = path_from_utf8(*file);
        } else {
            return fail("unknown argument '" + arg + "'");
        }
    }
    // Help skips the checks on option pairs below, so "--help --virtual-time" is accepted. An
    // unknown argument beside --help has already failed in the loop.
    if (options.help) {
        return {options, {}};
    }
    // Checked after the loop so that --virtual-time may stand before --simulate.
    if (options.virtual_time && !options.simulate) {
        return fail("--virtual-time works only with --simulate");
    }
    if (options.sim_report && !options.simulate) {
        return fail("--sim-report works only with --simulate");
    }
    return {options, {}};
}

// The option list is written by hand and has to follow the parser above, while the exit statuses
// are appended from their own table.
std::string usage_text() {
    return "Usage: korvane [--headless] [options]\n"
           "\n"
           "Korvane plays a PC racing game unattended: it sees the game through screenshots\n"
           "and drives it with synthetic keyboard and mouse input.\n"
           "\n"
           "Options:\n"
           "  --headless             run without a window; log lines and the run status go\n"
           "                         to standard output (without it: the main window)\n"
           "  --start race|buy|cj    start the task cycle at this task; without it the start-up\n"
           "                         runs, waits for its background work and exits\n"
           "  --simulate[=FILE.json] play against the built-in simulated game (optionally with\n"
           "                         a scenario file)\n"
           "  --virtual-time         with --simulate: every wait takes no real time\n"
           "  --app-dir DIR          the application folder (settings, images, cache, debug);\n"
           "                         default: the folder of the executable\n"
           "  --sim-report FILE      with --simulate: write the simulated game's ground truth\n"
           "                         as JSON at exit\n"
           "  --help                 show this text\n"
           "\n"
           "Keys while a run is live: F8 stops it; Ctrl+C or SIGTERM also stop it cleanly.\n"
           "\n"
           "Other commands:\n"
           "  korvane history [--app-dir DIR] [--json]   the runs recorded in history.db\n"
           "  korvane images ...                          the reference images (images --help)\n"
           "\n"
           "Exit status (without --start: 0 once the start-up is done):\n" +
           exit_status_help();
}

}  // namespace korvane
