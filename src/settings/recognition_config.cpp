/*
 * Builds the settings of one recognition step by laying three sources over each other: a built-in
 * table, the user's entry under "recognition_profiles", then the caller's overrides, the later one
 * winning field by field. A known field of the wrong type in the user's entry is skipped, so the
 * layer below shows through. The overload on plain JSON skips it silently, while the one on
 * Settings copies the entry out under the settings lock, merges after releasing it and then warns.
 * A merged profile may lack fields, so the two readers at the end take a fallback.
 */
#include "settings/recognition_config.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "settings/config.h"

namespace korvane {

using Json = nlohmann::ordered_json;

namespace {

enum class FieldKind { number, boolean, other };

FieldKind field_kind(std::string_view field) {
    if (field == "threshold" || field == "timeout" || field == "interval" ||
        field == "main_threshold" || field == "like_threshold" || field == "final_threshold") {
        return FieldKind::number;
    }
    if (field == "fast_mode" || field == "invert_mode") {
        return FieldKind::boolean;
    }
    // A field name not listed above gets no type check, so a new typed field has to be added here
    // as well as to the merge.
    return FieldKind::other;
}

bool type_fits(std::string_view field, const Json& value) {
    switch (field_kind(field)) {
        case FieldKind::number:
            // Whole numbers and reals both pass, so a timeout of 30 or 30.5 is kept; the text "30"
            // is refused, with no conversion as in the typed reads of Settings.
            return value.is_number();
        case FieldKind::boolean:
            return value.is_boolean();
        case FieldKind::other:
            return true;
    }
    return true;
}

Json build_defaults() {
    Json t = Json::object();
    // A null argument leaves its field out of the profile instead of storing null.
    // "race.skillcar_like" thus holds just timeout 1.0 and interval 0.25, and reading its
    // threshold yields the reader's fallback.
    auto p = [&](const char* key, Json threshold, Json timeout, Json interval, Json fast,
                 Json invert) {
        Json f = Json::object();
        if (!threshold.is_null())
            f["threshold"] = threshold;
        if (!timeout.is_null())
            f["timeout"] = timeout;
        if (!interval.is_null())
            f["interval"] = interval;
        if (!fast.is_null())
            f["fast_mode"] = fast;
        if (!invert.is_null())
            f["invert_mode"] = invert;
        t[key] = std::move(f);
    };
    const Json n = nullptr;
    p("buy.collectionjournal", 0.7, 30, 0.4, true, n);
    p("buy.masterexplorer", 0.75, 30, 0.4, true, n);
    p("buy.carcollection", 0.75, 30, 0.3, true, n);
    p("buy.ccbrand", 0.75, 0.8, 0.2, true, n);
    p("buy.consumablecar", 0.82, 8, 0.3, false, n);
    p("race.eventlab", 0.7, 5, 0.25, true, n);
    p("race.playevent", 0.75, 40, 0.3, true, n);
    p("race.blueprint_not_found", 0.7, n, n, false, true);
    p("race.blueprint_ready", 0.7, n, n, false, true);
    p("race.skillcar_like", n, 1.0, 0.25, n, n);
    p("race.skillcar_brand", 0.8, 0.8, 0.2, true, n);
    p("race.start_ready", 0.75, 4.0, 0.2, true, n);
    p("race.start_loop", 0.75, 0.7, 0.2, true, n);
    p("race.restart_prompt", 0.7, 4.0, 0.3, true, n);
    p("race.author_prompt", 0.68, 2.0, 0.15, true, true);
    p("cj.designpaint", 0.62, 10, 0.25, false, n);
    p("cj.choosecar_quick", 0.62, 2, 0.25, false, n);
    p("cj.choosecar_retry", 0.62, 10, 0.25, false, n);
    p("cj.ccbrand", 0.75, 0.8, 0.2, true, n);
    p("cj.buyandsell_landing", 0.68, 15, 0.3, false, true);
    p("cj.spraycar", 0.68, 4.0, 0.2, false, true);
    p("cj.uat_menu", 0.62, 1.2, 0.15, false, n);
    p("cj.cls", 0.68, 8, 0.25, false, n);
    p("cj.exp", 0.75, 1.2, 0.3, true, n);
    p("cj.spne", 0.66, 0.8, 0.15, false, true);
    p("matcher.skillcar_switch_rc", 0.7, 2.0, 0.2, true, n);
    p("matcher.skillcar_brand_entry", 0.76, 0.8, 0.2, true, n);
    p("matcher.uat_menu", 0.62, n, n, false, n);
    p("matcher.buy_used_gray", 0.68, n, 0.25, false, n);
    p("matcher.buy_used_full", 0.65, n, 0.25, false, n);
    p("matcher.buy_used_fast", 0.7, n, 0.25, true, n);
    // Built by hand because its three thresholds have no place among the parameters of `p`; it has
    // no plain "threshold", timeout or interval.
    Json combo = Json::object();
    combo["main_threshold"] = 0.75;
    combo["like_threshold"] = 0.68;
    combo["final_threshold"] = 0.72;
    combo["fast_mode"] = true;
    t["matcher.skillcar_like_combo"] = std::move(combo);
    return t;
}

// The merge over one user entry (`user_entry` may be anything); wrongly typed known fields
// are reported through `bad_field`.
template <class OnBadField>
Json merge_profile(std::string_view key, const Json* user_entry, const ProfileOverrides& o,
                   OnBadField&& bad_field) {
    const Json& defaults = default_recognition_profiles();
    // A key missing from the table starts from an empty object, so its profile consists of the
    // user's fields and the overrides alone.
    Json result = Json::object();
    auto it = defaults.find(std::string(key));
    if (it != defaults.end()) {
        result = *it;
    }
    // An entry that is not an object is ignored whole, without a call to `bad_field`.
    if (user_entry != nullptr && user_entry->is_object()) {
        for (const auto& [field, value] : user_entry->items()) {
            if (type_fits(field, value)) {
                // Replaces one field and keeps the rest: {"timeout": 2} for "buy.ccbrand" changes
                // 0.8 to 2 and leaves threshold 0.75 and interval 0.2. A null for a known field
                // fails the type check, so it cannot remove a default.
                result[field] = value;
            } else {
                bad_field(field);
            }
        }
    }
    auto put = [&](const char* field, const auto& value) {
        // Tests whether an override is present, not what it holds, so an override of false or 0
        // still replaces the lower layers.
        if (value) {
            result[field] = *value;
        }
    };
    put("threshold", o.threshold);
    put("timeout", o.timeout);
    put("interval", o.interval);
    put("fast_mode", o.fast_mode);
    put("invert_mode", o.invert_mode);
    put("main_threshold", o.main_threshold);
    put("like_threshold", o.like_threshold);
    put("final_threshold", o.final_threshold);
    return result;
}

// The pointer leads into `config` and holds only while that map is unchanged; null means no entry.
// The entry itself may be of any type.
const Json* user_entry_of(const Json& config, std::string_view key) {
    auto profiles = config.find("recognition_profiles");
    if (profiles == config.end() || !profiles->is_object()) {
        return nullptr;
    }
    auto entry = profiles->find(std::string(key));
    return entry == profiles->end() ? nullptr : &*entry;
}

}  // namespace

// Built on the first call, which the language makes thread-safe for a local static, then shared
// for the rest of the run; callers copy a profile before changing it.
const Json& default_recognition_profiles() {
    static const Json table = build_defaults();
    return table;
}

Json get_recognition_profile(const Json& config, std::string_view key,
                             const ProfileOverrides& overrides) {
    if (!config.is_object()) {
        return merge_profile(key, nullptr, overrides, [](const std::string&) {});
    }
    return merge_profile(key, user_entry_of(config, key), overrides, [](const std::string&) {});
}

Json get_recognition_profile(const Settings& settings, std::string_view key,
                             const ProfileOverrides& overrides) {
    // Only the entry of this key is copied out under the settings lock.
    std::optional<Json> entry = settings.read([&](const Json& config) -> std::optional<Json> {
        const Json* e = user_entry_of(config, key);
        if (e == nullptr) {
            return std::nullopt;
        }
        // Copies the entry, since a pointer into the map would be unprotected once the lock is
        // released.
        return *e;
    });
    std::vector<std::string> bad;
    Json result = merge_profile(key, entry ? &*entry : nullptr, overrides,
                                [&](const std::string& field) { bad.push_back(field); });
    for (const auto& field : bad) {
        // The tag names both key and field, such as "recognition_profiles.cj.exp.timeout", so two
        // bad fields of one profile each get their own warning.
        const std::string tag = fmt::format("recognition_profiles.{}.{}", key, field);
        settings.warn_once(tag,
                           fmt::format("警告: 识别配置 {} 的 {} 类型不正确，已忽略", key, field));
    }
    return result;
}

// A whole number converts, so a stored 30 reads as 30.0.
double profile_number(const Json& profile, std::string_view field, double fallback) {
    auto it = profile.find(std::string(field));
    if (it == profile.end() || !it->is_number()) {
        return fallback;
    }
    return it->get<double>();
}

// Numbers are not taken as truth values: a stored 1 gives the fallback.
bool profile_bool(const Json& profile, std::string_view field, bool fallback) {
    auto it = profile.find(std::string(field));
    if (it == profile.end() || !it->is_boolean()) {
        return fallback;
    }
    return it->get<bool>();
}

}  // namespace korvane
