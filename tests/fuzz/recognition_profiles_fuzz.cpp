// Fuzz target for the recognition profiles a user writes under "recognition_profiles" in
// config.json: every built-in key and every key of the user's table must merge and read as
// typed values, whatever the entries hold.
// Built and run by scripts/fuzz; replayed over its corpus by the test suites.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "recognition/search_params.h"
#include "settings/config.h"
#include "settings/recognition_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto file = korvane::parse_settings_text(text);
    if (!file) {
        return 0;
    }
    // The input is the whole settings object, or just the profile table.
    nlohmann::ordered_json config = nlohmann::ordered_json::object();
    if (file->contains("recognition_profiles")) {
        config = std::move(*file);
    } else {
        config["recognition_profiles"] = std::move(*file);
    }
    std::vector<std::string> keys;
    for (const auto& [key, value] : korvane::default_recognition_profiles().items()) {
        keys.push_back(key);
    }
    if (config["recognition_profiles"].is_object()) {
        for (const auto& [key, value] : config["recognition_profiles"].items()) {
            keys.push_back(key);
        }
    }
    korvane::ProfileOverrides overrides;
    overrides.timeout = 1.5;
    for (const std::string& key : keys) {
        const auto profile = korvane::get_recognition_profile(config, key);
        if (!profile.is_object()) {
            __builtin_trap();
        }
        (void)korvane::typed_profile(profile);
        (void)korvane::typed_profile(korvane::get_recognition_profile(config, key, overrides));
        (void)korvane::profile_number(profile, "threshold", 0.8);
        (void)korvane::profile_bool(profile, "fast_mode", false);
    }
    return 0;
}
