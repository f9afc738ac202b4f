// Fuzz target for the settings file (config.json): any bytes must read as an object or as
// damaged, never crash; a file that reads must merge, answer every typed read of every key
// and write back in a form that reads again as the same map.
// Built and run by scripts/fuzz; replayed over its corpus by the test suites.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "settings/config.h"
#include "settings/skill_grid.h"
#include "support/json_write.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto file = korvane::parse_settings_text(text);
    if (!file) {
        return 0;
    }
    nlohmann::ordered_json merged = korvane::default_config();
    for (const auto& [key, value] : file->items()) {
        merged[key] = value;
    }
    merged["ai_prefer"] = korvane::json_truth(merged["ai_assist"]);
    for (const auto& [key, value] : merged.items()) {
        (void)korvane::setting_as_whole_number(value);
        (void)korvane::setting_as_number(value);
        (void)korvane::setting_as_bool(value);
        (void)korvane::setting_as_text(value);
    }
    (void)korvane::walk_skill_path(merged["skill_dirs"]);
    const std::string written = korvane::json_dump_indented(merged, 4);
    const auto again = korvane::parse_settings_text(written);
    if (!again || *again != merged) {
        __builtin_trap();
    }
    return 0;
}
