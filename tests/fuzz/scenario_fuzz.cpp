// Fuzz target for the simulated game's scenario files: any text must parse or be refused
// with a message, never crash; a scenario that parses must write out as JSON that parses to
// a scenario writing out the same text.
// Built and run by scripts/fuzz; replayed over its corpus by the test suites.

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto scenario = korvane::sim::parse_scenario(text, &error);
    if (!scenario) {
        if (error.empty()) {
            __builtin_trap();
        }
        return 0;
    }
    const std::string written = korvane::sim::scenario_to_json(*scenario);
    const auto again = korvane::sim::parse_scenario(written, &error);
    if (!again || korvane::sim::scenario_to_json(*again) != written) {
        __builtin_trap();
    }
    return 0;
}
