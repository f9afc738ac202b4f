#pragma once

// Recognition profiles: the tuning values of each searched screen by a dotted key such as
// "race.playevent", merged from the built-in defaults, the user's entries under the setting
// "recognition_profiles" and the values a caller passes for one call.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvane {

class Settings;

// Values passed by the calling code for one call; none changes nothing.
struct ProfileOverrides {
    std::optional<double> threshold;
    std::optional<double> timeout;
    std::optional<double> interval;
    std::optional<bool> fast_mode;
    std::optional<bool> invert_mode;
    std::optional<double> main_threshold;
    std::optional<double> like_threshold;
    std::optional<double> final_threshold;
};

// The built-in profiles by key, each holding only the fields it sets.
const nlohmann::ordered_json& default_recognition_profiles();

// The merged profile of `key`, a new object owned by the caller. A user entry that is not an
// object is ignored, and so is a user field of a known name whose value has the wrong type
// (a number field needs a number, fast_mode and invert_mode a boolean); the settings
// overload logs one warning for each such field.
nlohmann::ordered_json get_recognition_profile(const Settings& settings, std::string_view key,
                                               const ProfileOverrides& overrides = {});
// The same over a settings map (no warnings).
nlohmann::ordered_json get_recognition_profile(const nlohmann::ordered_json& config,
                                               std::string_view key,
                                               const ProfileOverrides& overrides = {});

// A field of a profile as a number / boolean, `fallback` when absent or of another type.
double profile_number(const nlohmann::ordered_json& profile, std::string_view field,
                      double fallback);
bool profile_bool(const nlohmann::ordered_json& profile, std::string_view field, bool fallback);

}  // namespace korvane
