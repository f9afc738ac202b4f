#pragma once

// The `korvane` command line.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

struct CommandLine {
    bool help = false;
    bool headless = false;
    bool simulate = false;
    std::optional<std::string> scenario;  // --simulate=SCENARIO.json
    bool virtual_time = false;
    std::optional<std::string> start;  // "race", "buy" or "cj"
    std::optional<std::filesystem::path> app_dir;
    std::optional<std::filesystem::path> sim_report;
};

struct ParsedCommandLine {
    std::optional<CommandLine> options;  // none on a bad argument
    std::string error;                   // what was wrong
};

// Parses the arguments after the program name.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args);

std::string usage_text();

}  // namespace korvane
