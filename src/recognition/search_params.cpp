/*
 * Turns a JSON profile into typed structs, field by field, with a fallback value for each.
 * search_profile goes through recognition_profile, which gets the merged profile from the settings
 * and hands it to typed_profile.
 */
#include "recognition/search_params.h"

#include <nlohmann/json.hpp>

namespace korvane {

RecognitionProfile typed_profile(const nlohmann::ordered_json& profile,
                                 const RecognitionProfile& fallback) {
    RecognitionProfile p;
    const SearchParams& s = fallback.search;
    p.search.threshold = profile_number(profile, "threshold", s.threshold);
    // The profile holds plain numbers of seconds, so the fallback is unwrapped with count() and
    // the result wrapped again.
    p.search.timeout = Seconds{profile_number(profile, "timeout", s.timeout.count())};
    p.search.interval = Seconds{profile_number(profile, "interval", s.interval.count())};
    p.search.fast_mode = profile_bool(profile, "fast_mode", s.fast_mode);
    p.search.invert_mode = profile_bool(profile, "invert_mode", s.invert_mode);
    const CompositeParams& c = fallback.composite;
    p.composite.main_threshold = profile_number(profile, "main_threshold", c.main_threshold);
    p.composite.like_threshold = profile_number(profile, "like_threshold", c.like_threshold);
    p.composite.final_threshold = profile_number(profile, "final_threshold", c.final_threshold);
    // This is the same key as for the search values: one entry in the profile switches both, while
    // their fallbacks may differ.
    p.composite.fast_mode = profile_bool(profile, "fast_mode", c.fast_mode);
    return p;
}

RecognitionProfile recognition_profile(const Settings& settings, std::string_view key,
                                       const RecognitionProfile& fallback,
                                       const ProfileOverrides& overrides) {
    return typed_profile(get_recognition_profile(settings, key, overrides), fallback);
}

SearchParams search_profile(const Settings& settings, std::string_view key,
                            const SearchParams& fallback, const ProfileOverrides& overrides) {
    // The composite part is filled with its defaults only to complete the struct, and is dropped
    // again.
    return recognition_profile(settings, key, RecognitionProfile{fallback, {}}, overrides).search;
}

}  // namespace korvane
