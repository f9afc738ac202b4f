#pragma once

// The typed values of one search or timed wait, and their construction from a recognition
// profile. Profiles are read once per step, here; the matchers and waits only see the struct.

#include <chrono>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "settings/recognition_config.h"

namespace korvane {

class Settings;

using Seconds = std::chrono::duration<double>;

// How one search runs; the time fields only matter to timed waits.
struct SearchParams {
    double threshold = 0.75;
    Seconds timeout{30.0};     // a wait gives up after this long
    Seconds interval{0.3};     // the pause between a wait's attempts
    bool fast_mode = true;     // the short scale ladder instead of the full one
    bool invert_mode = false;  // gray searches also try the inverted template at each scale

    // The same values with the inverted template left out, for steps that never try it.
    [[nodiscard]] constexpr SearchParams without_invert() const {
        SearchParams p = *this;
        p.invert_mode = false;
        return p;
    }
};

// The defaults of the alpha-masked searches and waits, and of the colour wait over a list.
inline constexpr SearchParams kTransparentSearch{.threshold = 0.7, .interval = Seconds{0.4}};
inline constexpr SearchParams kColourListWait{.interval = Seconds{0.4}};

// How one composite search runs: the thresholds of the card, of the tag beside it and of the
// blended score, used as given (no calibration offset).
struct CompositeParams {
    double main_threshold = 0.6;
    double like_threshold = 0.75;
    double final_threshold = 0.72;
    bool fast_mode = true;
};

// A profile's values as typed ones. A field the profile lacks, or holds with another type,
// keeps the value of `fallback`.
struct RecognitionProfile {
    SearchParams search;
    CompositeParams composite;
};
[[nodiscard]] RecognitionProfile typed_profile(const nlohmann::ordered_json& profile,
                                               const RecognitionProfile& fallback = {});

// The merged profile of `key` (built-in defaults, the user's entry, `overrides`) as typed
// values; wrongly typed user fields are warned about once, as get_recognition_profile does.
[[nodiscard]] RecognitionProfile recognition_profile(const Settings& settings, std::string_view key,
                                                     const RecognitionProfile& fallback = {},
                                                     const ProfileOverrides& overrides = {});
// Only the search values of the above.
[[nodiscard]] SearchParams search_profile(const Settings& settings, std::string_view key,
                                          const SearchParams& fallback = {},
                                          const ProfileOverrides& overrides = {});

}  // namespace korvane
