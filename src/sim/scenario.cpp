/*
 * Turns JSON text into a Scenario and back. load_scenario reads a file and passes its text to
 * parse_scenario, which parses the JSON and lets parse_object check the names and values, so a
 * caller gets a whole Scenario or none. Parsing starts from a default Scenario and overwrites only
 * the fields whose keys are present; a failure yields one message. scenario_to_json writes under
 * the same keys, so text made from values the parser accepts can be read back. A knob therefore
 * has to be known to the key list, the parser and the writer alike.
 */
#include "sim/scenario.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "sim/layout.h"
#include "support/file_system.h"

namespace korvane::sim {

using Json = nlohmann::ordered_json;

// The order matters, because `driving` indexes the list with the runs expanded: 0 is tsuru_kaze, 3
// to 16 are the fourteen marlow_sprite copies and 17 is marlow_ridge, 21 copies in all. The
// mastery value 0x1000 is bit 12, which is 3 * 4 + 0: the first cell of the bottom row is
// unlocked.
std::vector<OwnedCars> default_garage() {
    return {
        {"tsuru_kaze", 1, false, true, 0},   // the liked skill car
        {"tsuru_hoshi", 1, false, true, 0},  // liked, but not the skill car
        {"tsuru_mori", 1, false, false, 0},
        {"marlow_sprite", 14, false, false, 0x1000},  // used copies of the consumable car
        {"marlow_ridge", 1, false, true, 0},
        {"boreal_fjord", 1, false, false, 0},
        {"kestrel_dive", 1, false, true, 0},
        {"riva_lumen", 1, false, false, 0},
    };
}

namespace {

// Reads plain fields one after another and remembers the first failure, so a long run of reads
// needs just one check at its end. It holds a reference to the JSON object, which must outlive it.
struct Reader {
    const Json& obj;
    std::string error;

    bool has(const char* key) const { return obj.contains(key); }

    // An absent key leaves `out` at the default it came with. Once an error is set, later calls do
    // nothing, so the message names the first bad key in the order of the read calls, not in the
    // order of the text.
    template <typename T>
    void read(const char* key, T& out) {
        if (!error.empty() || !obj.contains(key)) {
            return;
        }
        try {
            // get throws when the JSON type cannot become T, for example a string for a number;
            // the assignment then never happens and `out` keeps its old value.
            out = obj.at(key).get<T>();
        } catch (const std::exception&) {
            error = std::string("bad value for ") + key;
        }
    }
};

// Takes [x, y, width, height]. Only the form is checked here, so negative numbers pass and the
// caller decides which ranges it accepts.
bool read_rect(const Json& j, platform::Rect& r) {
    if (!j.is_array() || j.size() != 4) {
        return false;
    }
    // A number written with a fraction, such as 1920.0, is a float to the JSON library and is
    // refused even though its value is whole.
    for (const auto& v : j) {
        if (!v.is_number_integer()) {
            return false;
        }
    }
    r = {j[0].get<int>(), j[1].get<int>(), j[2].get<int>(), j[3].get<int>()};
    return true;
}

// Takes exactly two integers, such as [1280, 720]. Both are checked before either output is
// written, so a failure leaves a and b as they were. The size test has to come first, since
// indexing a const JSON array past its end is undefined.
bool read_pair(const Json& j, int& a, int& b) {
    if (!j.is_array() || j.size() != 2 || !j[0].is_number_integer() || !j[1].is_number_integer()) {
        return false;
    }
    a = j[0].get<int>();
    b = j[1].get<int>();
    return true;
}

// Accepts a bare number as a delay without jitter, or an object with `delay` and `jitter`. Either
// form replaces the whole Delay: a search_delay of 2 gives {2.0, 0.0}, and the default jitter of
// 0.5 is gone.
bool read_delay(const Json& j, Delay& d) {
    if (j.is_number()) {
        d = {j.get<double>(), 0.0};
        return true;
    }
    if (!j.is_object()) {
        return false;
    }
    // Every entry is checked before the values are taken, so a misspelt name inside the object is
    // refused and does not quietly count as 0.
    for (auto it = j.begin(); it != j.end(); ++it) {
        if ((it.key() != "delay" && it.key() != "jitter") || !it.value().is_number()) {
            return false;
        }
    }
    // A part left out becomes 0, not the field's former value: {"jitter": 0.5} gives {0.0, 0.5}.
    // An empty object gives no delay at all.
    d.delay = j.value("delay", 0.0);
    d.jitter = j.value("jitter", 0.0);
    return true;
}

// The top-level keys a scenario may hold. parse_object refuses anything else before it reads a
// value, so a knob that is read below but not listed here could never be set from JSON.
const std::vector<std::string>& known_keys() {
    static const std::vector<std::string> keys = {"seed",
                                                  "monitors",
                                                  "window_position",
                                                  "client_size",
                                                  "start_minimised",
                                                  "start_foreground",
                                                  "process_ids",
                                                  "splash_seconds",
                                                  "splash_size",
                                                  "close_at",
                                                  "window_changes",
                                                  "virtual_grab_fails",
                                                  "blur_sigma",
                                                  "brightness_gain",
                                                  "brightness_offset",
                                                  "invert_menu_anchor",
                                                  "start_prompt_white",
                                                  "landing_variant_b",
                                                  "live_frames",
                                                  "hdr",
                                                  "frozen_grabs_at",
                                                  "black_grabs_at",
                                                  "slow_screens",
                                                  "missing_screens",
                                                  "search_delay",
                                                  "drive_time",
                                                  "drive_never_finishes",
                                                  "popups_at",
                                                  "random_popups",
                                                  "random_popup_window",
                                                  "vram_error_at_race",
                                                  "vram_error_delay",
                                                  "vram_error_at",
                                                  "valid_codes",
                                                  "skill_points",
                                                  "skill_points_per_race",
                                                  "mastery_cell_cost",
                                                  "mastery_costs",
                                                  "credits",
                                                  "owned_cars",
                                                  "driving",
                                                  "new_cars_first",
                                                  "consumable_in_collection",
                                                  "brand_window",
                                                  "rating_popup",
                                                  "start_screen"};
    return keys;
}

// Works in steps: refuse unknown keys, read the plain fields, then check or convert those that
// need more than a type test. `error` is set on every path that returns nullopt.
std::optional<Scenario> parse_object(const Json& j, std::string& error) {
    if (!j.is_object()) {
        error = "a scenario is a JSON object";
        return std::nullopt;
    }
    // The JSON type keeps the order of the text, so with several unknown keys the message names
    // the one written first.
    for (auto it = j.begin(); it != j.end(); ++it) {
        const auto& keys = known_keys();
        if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) {
            error = "unknown key " + it.key();
            return std::nullopt;
        }
    }
    Scenario s;
    Reader r{j, {}};
    // These fields convert directly from their JSON type, and the rules that go beyond the type
    // follow further down. Some of those rules use values read here, so the reads have to come
    // first.
    r.read("seed", s.seed);
    r.read("start_minimised", s.start_minimised);
    r.read("start_foreground", s.start_foreground);
    r.read("process_ids", s.process_ids);
    r.read("splash_seconds", s.splash_seconds);
    r.read("virtual_grab_fails", s.virtual_grab_fails);
    r.read("blur_sigma", s.blur_sigma);
    r.read("brightness_gain", s.brightness_gain);
    r.read("brightness_offset", s.brightness_offset);
    r.read("invert_menu_anchor", s.invert_menu_anchor);
    r.read("start_prompt_white", s.start_prompt_white);
    r.read("landing_variant_b", s.landing_variant_b);
    r.read("live_frames", s.live_frames);
    r.read("hdr", s.hdr);
    r.read("drive_time", s.drive_time);
    r.read("drive_never_finishes", s.drive_never_finishes);
    r.read("missing_screens", s.missing_screens);
    r.read("popups_at", s.popups_at);
    r.read("random_popups", s.random_popups);
    r.read("random_popup_window", s.random_popup_window);
    r.read("vram_error_at_race", s.vram_error_at_race);
    r.read("vram_error_delay", s.vram_error_delay);
    r.read("valid_codes", s.valid_codes);
    r.read("skill_points", s.skill_points);
    r.read("skill_points_per_race", s.skill_points_per_race);
    r.read("mastery_cell_cost", s.mastery_cell_cost);
    r.read("mastery_costs", s.mastery_costs);
    r.read("credits", s.credits);
    r.read("driving", s.driving);
    r.read("new_cars_first", s.new_cars_first);
    r.read("consumable_in_collection", s.consumable_in_collection);
    r.read("brand_window", s.brand_window);
    r.read("rating_popup", s.rating_popup);
    r.read("start_screen", s.start_screen);
    // One test covers all the reads above. It has to stand before the checks below, which would
    // otherwise judge fields that kept their defaults because reading had stopped.
    if (!r.error.empty()) {
        error = r.error;
        return std::nullopt;
    }
    // Sets the message and returns nullopt in one expression, so a check can end parsing with
    // `return fail(...)`.
    auto fail = [&](const std::string& key) {
        error = "bad value for " + key;
        return std::nullopt;
    };
    // An absent key leaves the optional empty, which means the event never comes; that differs
    // from 0, the session start. An explicit null is not a number and is refused. The other
    // optional moments follow the same pattern.
    if (j.contains("close_at")) {
        if (!j["close_at"].is_number()) {
            return fail("close_at");
        }
        s.close_at = j["close_at"].get<double>();
    }
    if (j.contains("frozen_grabs_at")) {
        if (!j["frozen_grabs_at"].is_number()) {
            return fail("frozen_grabs_at");
        }
        s.frozen_grabs_at = j["frozen_grabs_at"].get<double>();
    }
    if (j.contains("black_grabs_at")) {
        if (!j["black_grabs_at"].is_number()) {
            return fail("black_grabs_at");
        }
        s.black_grabs_at = j["black_grabs_at"].get<double>();
    }
    // Two tests give two messages: one for a name that is no screen, one for a real screen that
    // the game has no way to skip.
    for (const std::string& name : s.missing_screens) {
        if (!is_scenario_screen(name)) {
            error = "unknown screen " + name + " in missing_screens";
            return std::nullopt;
        }
        if (!is_skippable_screen(name)) {
            error = "the game cannot skip the screen " + name + " (missing_screens)";
            return std::nullopt;
        }
    }
    // The default passes this test, so it can run whether or not the key was given. Both kinds of
    // bad name are refused; is_scenario_screen only picks the message.
    if (s.start_screen != "free_roam" && s.start_screen != "pause_menu" &&
        s.start_screen != "vram_error") {
        error = is_scenario_screen(s.start_screen)
                    ? "the game cannot start on the screen " + s.start_screen + " (start_screen)"
                    : "unknown screen " + s.start_screen + " in start_screen";
        return std::nullopt;
    }
    if (j.contains("vram_error_at")) {
        if (!j["vram_error_at"].is_number()) {
            return fail("vram_error_at");
        }
        s.vram_error_at = j["vram_error_at"].get<double>();
    }
    // An empty list is valid and leaves the cost to mastery_cell_cost. Otherwise there must be one
    // value for each of the 16 cells; 0 makes a cell free, and a negative cost is refused.
    if (!s.mastery_costs.empty() &&
        (s.mastery_costs.size() != 16 || std::any_of(s.mastery_costs.begin(), s.mastery_costs.end(),
                                                     [](int c) { return c < 0; }))) {
        return fail("mastery_costs");
    }
    if (j.contains("monitors")) {
        const Json& m = j["monitors"];
        if (!m.is_array() || m.empty()) {
            return fail("monitors");
        }
        // The default monitor has to go first, or it would stay in front of the listed ones as the
        // primary.
        s.monitors.clear();
        for (const auto& e : m) {
            platform::Rect rect;
            // Only the size must be positive. x and y may be negative, as for a monitor to the
            // left of the primary.
            if (!read_rect(e, rect) || rect.width <= 0 || rect.height <= 0) {
                return fail("monitors");
            }
            s.monitors.push_back(rect);
        }
    }
    if (j.contains("window_position") &&
        !read_pair(j["window_position"], s.window_position.x, s.window_position.y)) {
        return fail("window_position");
    }
    if (j.contains("client_size") &&
        !read_pair(j["client_size"], s.client_size.width, s.client_size.height)) {
        return fail("client_size");
    }
    if (j.contains("splash_size") &&
        !read_pair(j["splash_size"], s.splash_size.width, s.splash_size.height)) {
        return fail("splash_size");
    }
    // Runs even without the key, which is harmless because the default is positive. It must come
    // before the window changes, which may take over this size.
    if (s.client_size.width <= 0 || s.client_size.height <= 0) {
        return fail("client_size");
    }
    if (j.contains("window_changes")) {
        const Json& w = j["window_changes"];
        if (!w.is_array()) {
            return fail("window_changes");
        }
        for (const auto& e : w) {
            WindowChange c;
            if (!e.is_object() || !e.contains("at") || !e["at"].is_number()) {
                return fail("window_changes");
            }
            c.at = e["at"].get<double>();
            // What a change leaves out comes from the starting window, not from the change before
            // it. With a start at (0, 0), a move to (100, 50) followed by a change that names only
            // client_size puts the window back at (0, 0). Hence window_position and client_size
            // are read before this loop.
            c.position = s.window_position;
            c.client = s.client_size;
            if (e.contains("position") && !read_pair(e["position"], c.position.x, c.position.y)) {
                return fail("window_changes");
            }
            if (e.contains("client_size") &&
                !read_pair(e["client_size"], c.client.width, c.client.height)) {
                return fail("window_changes");
            }
            s.window_changes.push_back(c);
        }
    }
    if (j.contains("slow_screens")) {
        const Json& m = j["slow_screens"];
        if (!m.is_object()) {
            return fail("slow_screens");
        }
        for (auto it = m.begin(); it != m.end(); ++it) {
            // Names are checked here because the map would take any string, and a delay under a
            // misspelt name would match no screen.
            if (!is_scenario_screen(it.key())) {
                error = "unknown screen " + it.key() + " in slow_screens";
                return std::nullopt;
            }
            Delay d;
            if (!read_delay(it.value(), d)) {
                return fail("slow_screens");
            }
            s.slow_screens[it.key()] = d;
        }
    }
    if (j.contains("search_delay") && !read_delay(j["search_delay"], s.search_delay)) {
        return fail("search_delay");
    }
    if (j.contains("owned_cars")) {
        const Json& m = j["owned_cars"];
        if (!m.is_array()) {
            return fail("owned_cars");
        }
        for (const auto& e : m) {
            if (!e.is_object() || !e.contains("model") || !e["model"].is_string()) {
                return fail("owned_cars");
            }
            OwnedCars c;
            // value() returns the fallback for a missing key but throws when the key holds a type
            // that does not convert; the catch turns that into the usual message.
            try {
                c.model = e["model"].get<std::string>();
                c.count = e.value("count", 1);
                c.is_new = e.value("new", false);
                c.liked = e.value("liked", false);
                c.mastery = e.value("mastery", std::uint16_t{0});
            } catch (const std::exception&) {
                return fail("owned_cars");
            }
            // A count of 0 is accepted and stands for a run without copies.
            if (c.count < 0) {
                return fail("owned_cars");
            }
            s.owned_cars.push_back(c);
        }
    }
    return s;
}

}  // namespace

// Compares the exact text with screen_name of each id, so the accepted names follow that function
// and no second list is kept here.
bool is_scenario_screen(const std::string& name) {
    // Relies on the ids running without gaps from 0 to Closed as the last one; a screen added
    // after Closed would not be found.
    for (int i = 0; i <= static_cast<int>(ScreenId::Closed); ++i) {
        const auto id = static_cast<ScreenId>(i);
        if (id != ScreenId::Loading && id != ScreenId::Closed && name == screen_name(id)) {
            return true;
        }
    }
    return false;
}

// These names must also be ones screen_name returns. parse_object tests is_scenario_screen first,
// so a name changed only there would be refused as unknown before this list is asked.
bool is_skippable_screen(const std::string& name) {
    return name == "purchase_done" || name == "purchase_refused" || name == "rating" ||
           name == "skill_points_notice";
}

// `error` may be null, and it is written only on failure, so after a success it still holds
// whatever the caller had in it.
std::optional<Scenario> parse_scenario(const std::string& text, std::string* error) {
    std::string err;
    std::optional<Scenario> result;
    try {
        // Parsing is strict: empty text, comments or trailing commas throw, and the catch turns
        // the exception into a message.
        Json j = Json::parse(text);
        result = parse_object(j, err);
    } catch (const std::exception& e) {
        err = std::string("not JSON: ") + e.what();
    }
    if (!result && error) {
        *error = err;
    }
    return result;
}

// `path` is UTF-8. An unreadable file gets its own message; an empty but readable one goes on to
// parse_scenario and fails there as invalid JSON.
std::optional<Scenario> load_scenario(const std::string& path, std::string* error) {
    const std::optional<std::string> text = read_file_bytes(path_from_utf8(path));
    if (!text) {
        if (error) {
            *error = "cannot read " + path;
        }
        return std::nullopt;
    }
    return parse_scenario(*text, error);
}

// Writes defaults as well, so the text describes the session in full even if the defaults change
// later. Keys appear in the order they are assigned here.
std::string scenario_to_json(const Scenario& s) {
    Json j;
    j["seed"] = s.seed;
    Json mons = Json::array();
    for (const auto& m : s.monitors) {
        mons.push_back({m.x, m.y, m.width, m.height});
    }
    j["monitors"] = mons;
    j["window_position"] = {s.window_position.x, s.window_position.y};
    j["client_size"] = {s.client_size.width, s.client_size.height};
    j["start_minimised"] = s.start_minimised;
    j["start_foreground"] = s.start_foreground;
    j["process_ids"] = s.process_ids;
    j["splash_seconds"] = s.splash_seconds;
    j["splash_size"] = {s.splash_size.width, s.splash_size.height};
    // Unset moments are left out, since a null under these keys would be refused when the text is
    // read back.
    if (s.vram_error_at) {
        j["vram_error_at"] = *s.vram_error_at;
    }
    if (s.close_at) {
        j["close_at"] = *s.close_at;
    }
    // Starts as an explicit array because a default JSON value is null. With no changes, which is
    // the default, null would be written and parse_object would refuse it.
    Json changes = Json::array();
    for (const auto& c : s.window_changes) {
        changes.push_back({{"at", c.at},
                           {"position", {c.position.x, c.position.y}},
                           {"client_size", {c.client.width, c.client.height}}});
    }
    j["window_changes"] = changes;
    j["virtual_grab_fails"] = s.virtual_grab_fails;
    j["blur_sigma"] = s.blur_sigma;
    j["brightness_gain"] = s.brightness_gain;
    j["brightness_offset"] = s.brightness_offset;
    j["invert_menu_anchor"] = s.invert_menu_anchor;
    j["start_prompt_white"] = s.start_prompt_white;
    j["landing_variant_b"] = s.landing_variant_b;
    j["live_frames"] = s.live_frames;
    j["hdr"] = s.hdr;
    if (s.frozen_grabs_at) {
        j["frozen_grabs_at"] = *s.frozen_grabs_at;
    }
    if (s.black_grabs_at) {
        j["black_grabs_at"] = *s.black_grabs_at;
    }
    // An explicit object for the same reason: an empty map has to come out as {} to be readable
    // again.
    Json slow = Json::object();
    for (const auto& [name, d] : s.slow_screens) {
        slow[name] = {{"delay", d.delay}, {"jitter", d.jitter}};
    }
    j["slow_screens"] = slow;
    j["search_delay"] = {{"delay", s.search_delay.delay}, {"jitter", s.search_delay.jitter}};
    j["missing_screens"] = s.missing_screens;
    j["drive_time"] = s.drive_time;
    j["drive_never_finishes"] = s.drive_never_finishes;
    j["popups_at"] = s.popups_at;
    j["random_popups"] = s.random_popups;
    j["random_popup_window"] = s.random_popup_window;
    j["vram_error_at_race"] = s.vram_error_at_race;
    j["vram_error_delay"] = s.vram_error_delay;
    j["valid_codes"] = s.valid_codes;
    j["skill_points"] = s.skill_points;
    j["skill_points_per_race"] = s.skill_points_per_race;
    j["mastery_cell_cost"] = s.mastery_cell_cost;
    j["mastery_costs"] = s.mastery_costs;
    j["credits"] = s.credits;
    // An empty list is written as [], which reads back as empty and so still stands for the
    // built-in garage.
    Json cars = Json::array();
    for (const auto& c : s.owned_cars) {
        cars.push_back({{"model", c.model},
                        {"count", c.count},
                        {"new", c.is_new},
                        {"liked", c.liked},
                        {"mastery", c.mastery}});
    }
    j["owned_cars"] = cars;
    j["driving"] = s.driving;
    j["new_cars_first"] = s.new_cars_first;
    j["consumable_in_collection"] = s.consumable_in_collection;
    j["brand_window"] = s.brand_window;
    j["rating_popup"] = s.rating_popup;
    j["start_screen"] = s.start_screen;
    // Indents by two spaces. dump throws if a string is not valid UTF-8, which can happen only for
    // a Scenario filled in by code, as parsed text has already been checked.
    return j.dump(2);
}

}  // namespace korvane::sim
