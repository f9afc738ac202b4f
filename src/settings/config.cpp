/*
 * Keeps the program's settings as one JSON object in memory and mirrors it to the settings file.
 * load_config lays the file's keys over the built-in defaults and writes the result back;
 * initial_control_values turns stored values into what the window shows, and save_config takes the
 * window's values back in and writes them out. The typed getters convert leniently and fall back
 * with a single warning, while a value the user wrote in another type stays in the file until it
 * is really changed. Three locks are taken in the order file_mutex_, mutex_, warn_mutex_: they
 * guard the writing of the file, config_ and the set of warnings already given.
 */
#include "settings/config.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "settings/run_entries.h"
#include "settings/skill_grid.h"
#include "support/file_system.h"
#include "support/json_write.h"
#include "support/number_parse.h"
#include "support/utf8.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace korvane {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kDamagedMessage = "用户 config.json 损坏，已自动恢复默认配置。";

// Builds one line from an errno value, so 13 on Linux reads "[Errno 13] Permission denied:
// '<path>'".
std::string error_text(int err, const fs::path& path) {
    return fmt::format("[Errno {}] {}: '{}'", err, std::generic_category().message(err),
                       path_to_utf8(path));
}

// Deepest nesting of lists and objects in a JSON text, strings skipped; stops counting once
// `limit` is passed.
int nesting_depth(std::string_view text, int limit) {
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (char ch : text) {
        // Brackets inside a string do not count: [{"a":"[["}] has depth 2. A backslash shields
        // just the next character, so an escaped quote does not end the string.
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (ch == '\\') {
                escaped = true;
            } else if (ch == '"') {
                in_string = false;
            }
            continue;
        }
        if (ch == '"') {
            in_string = true;
        } else if (ch == '[' || ch == '{') {
            if (++depth > deepest) {
                deepest = depth;
                if (deepest > limit) {
                    return deepest;
                }
            }
        } else if (ch == ']' || ch == '}') {
            // Unbalanced text can take this below zero. That does no harm to the check, since the
            // parser rejects such text at the surplus bracket.
            --depth;
        }
    }
    return deepest;
}

// Calls itself for each nested value; parse_settings_text limits the nesting before it calls this,
// which bounds the recursion. Values other than reals and containers pass as they are.
bool all_finite(const Json& value) {
    if (value.is_number_float()) {
        return std::isfinite(value.get<double>());
    }
    if (value.is_structured()) {
        for (const auto& item : value) {
            if (!all_finite(item)) {
                return false;
            }
        }
    }
    return true;
}

// The settings file as a JSON object; none when it cannot be read or is damaged.
std::optional<Json> read_settings_object(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text;
    // One byte more than the limit, so a file that is too large fills the buffer past
    // kMaxConfigFileBytes and parse_settings_text turns it down, without the whole file being
    // read.
    text.resize(static_cast<std::size_t>(kMaxConfigFileBytes) + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer ends the read with the eof and fail bits set, which is the
    // normal case here. Only the bad bit means a real read error.
    if (in.bad()) {
        return std::nullopt;
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    return parse_settings_text(text);
}

// `stored` read as the type of `like` (a value the window gives back); none when it has no
// reading of that type.
std::optional<Json> read_as_type_of(const Json& stored, const Json& like) {
    // Whole numbers are tested before is_number() at the end, because that test is true for them
    // too; the last branch is therefore reached by reals only.
    if (like.is_number_integer()) {
        if (auto n = setting_as_whole_number(stored)) {
            return Json(*n);
        }
    } else if (like.is_boolean()) {
        if (auto b = setting_as_bool(stored)) {
            return Json(*b);
        }
    } else if (like.is_string()) {
        if (auto t = setting_as_text(stored)) {
            return Json(*t);
        }
    } else if (like.is_number()) {
        if (auto d = setting_as_number(stored)) {
            return Json(*d);
        }
    }
    return std::nullopt;
}

// The JSON library keeps signed and unsigned integers as two types: 99 parsed from the file is
// unsigned, 99 made from an int64 is signed. Both count as one kind here, while a whole number and
// a real do not.
bool same_kind(const Json& a, const Json& b) {
    if (a.is_number_integer() && b.is_number_integer()) {
        return true;
    }
    return a.type() == b.type();
}

}  // namespace

// Built once, on the first call, and shared by reference afterwards. The order of the keys is the
// order in the written file, and the type of each value matters: initial_control_values reads the
// counts from here as whole numbers, and store_from_window compares against these values. The keys
// of the unattended run are left out on purpose of the rule in apply_unattended, which writes them
// only once they differ from their defaults.
const Json& default_config() {
    static const Json defaults = [] {
        Json d = Json::object();
        d["race_count"] = 99;
        d["buy_count"] = 30;
        d["cj_count"] = 30;
        d["chk_1"] = true;
        d["chk_2"] = true;
        d["chk_3"] = true;
        d["next_1"] = 2;
        d["next_2"] = 3;
        d["next_3"] = 1;
        d["global_loops"] = 10;
        d["skill_dirs"] = Json::array({"right", "up", "up", "up", "left"});
        d["share_code"] = "890169683";
        d["cr_amount"] = 0;
        d["auto_restart"] = false;
        d["restart_cmd"] = "start steam://rungameid/2483190";
        d["race_timeout"] = 300;
        d["ai_assist"] = false;
        d["ai_prefer"] = false;
        d["ai_only"] = false;
        d["ai_auto_capture"] = false;
        d["diagnostic_mode"] = false;
        d["recognition_profiles"] = Json::object();
        d["smart_page"] = false;
        d["ai_model_path"] = "models/fh6_car_select_yolo.pt";
        return d;
    }();
    return defaults;
}

// Keeps each character that has a decimal digit value and writes it as the ASCII digit: "12-34 5"
// becomes "12345".
std::string digits_only(std::string_view text) {
    std::string out;
    for (char32_t c : utf8::decode(text)) {
        if (auto digit = utf8::decimal_digit_value(c)) {
            out.push_back(static_cast<char>('0' + *digit));
        }
    }
    return out;
}

// Gives a yes or no for a value of whatever type the file holds: numbers are true unless zero,
// lists and objects unless empty, null is false. load_config needs this because ai_assist may have
// been written as something other than a boolean.
bool json_truth(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::string:
        case Json::value_t::array:
        case Json::value_t::object:
        case Json::value_t::binary:
            return !value.empty();
    }
    return false;
}

// Accepts a text only if its top level is an object, since load_config merges by key. The cheap
// checks on size and encoding come first.
std::optional<Json> parse_settings_text(std::string_view text) {
    if (text.size() > kMaxConfigFileBytes) {
        return std::nullopt;
    }
    // A byte-order mark is not JSON, whatever the parser would tolerate.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB &&
        static_cast<unsigned char>(text[2]) == 0xBF) {
        return std::nullopt;
    }
    // The depth is checked on the raw text, before a value is built, so neither the parser nor a
    // later recursive walk meets deeper nesting than kMaxConfigDepth.
    if (!utf8::is_valid(text) || nesting_depth(text, kMaxConfigDepth) > kMaxConfigDepth) {
        return std::nullopt;
    }
    // With exceptions off, malformed text comes back as a discarded value, which the next test
    // turns into "none".
    Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object() || !all_finite(parsed)) {
        return std::nullopt;
    }
    return parsed;
}

std::optional<std::int64_t> setting_as_whole_number(const Json& v) {
    if (v.is_number_integer()) {
        // is_number_integer() is true for unsigned values as well. One above the int64 maximum has
        // no reading; converting it would wrap to a negative number.
        if (v.is_number_unsigned() &&
            v.get<std::uint64_t>() >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return v.get<std::int64_t>();
    }
    if (v.is_number_float()) {
        // The fraction is cut off towards zero, so 12.7 reads as 12 and -12.7 as -12. The bounds
        // of 9.2e18 lie just inside the int64 range (about 9.223e18), which keeps the cast
        // defined.
        const double d = std::trunc(v.get<double>());
        // Whole reals such as 300.0 are taken as the whole number they are.
        if (std::isfinite(d) && d >= -9.2e18 && d <= 9.2e18) {
            return static_cast<std::int64_t>(d);
        }
        return std::nullopt;
    }
    if (v.is_string()) {
        return parse_whole_number(v.get_ref<const std::string&>());
    }
    return std::nullopt;
}

// Whole numbers are widened to double, exact up to 2^53. Booleans are not numbers to the JSON
// library and have no reading.
std::optional<double> setting_as_number(const Json& v) {
    if (v.is_number()) {
        return v.get<double>();
    }
    if (v.is_string()) {
        return parse_decimal_number(v.get_ref<const std::string&>());
    }
    return std::nullopt;
}

// Strict, unlike json_truth: 1 or "true" has no reading here, so get_bool warns and uses its
// fallback.
std::optional<bool> setting_as_bool(const Json& v) {
    if (v.is_boolean()) {
        return v.get<bool>();
    }
    return std::nullopt;
}

std::optional<std::string> setting_as_text(const Json& v) {
    if (v.is_string()) {
        return v.get<std::string>();
    }
    // Lets a code written in the file without quotes still be read as text. Unsigned goes first
    // because the signed test below matches it too and would print values above the int64 maximum
    // as negative. Reals have no text reading.
    if (v.is_number_unsigned()) {
        return std::to_string(v.get<std::uint64_t>());
    }
    if (v.is_number_integer()) {
        return std::to_string(v.get<std::int64_t>());
    }
    return std::nullopt;
}

// config_ starts as the defaults, so a getter called before load_config already has values to
// give. The log, the window port and the controls are held by reference and must outlive this
// object.
Settings::Settings(fs::path config_file, LogSink& log, UiPort& ui, SharedControlValues& controls)
    : config_file_(std::move(config_file)),
      log_(log),
      ui_(ui),
      controls_(controls),
      config_(default_config()) {}

// hooks_ is written here and read by the switch handlers without a lock, so this must not run at
// the same time as one of them. A hook left empty is skipped by its handler.
void Settings::set_hooks(SettingsHooks hooks) {
    hooks_ = std::move(hooks);
}

// A missing file is not damage: the defaults stand and a new file is written without a message.
void Settings::load_config() {
    Json merged = default_config();
    bool damaged = false;
    std::error_code ec;
    if (fs::exists(config_file_, ec)) {
        if (auto file = read_settings_object(config_file_)) {
            // Each top-level key replaces the default as a whole, nested objects are not merged. A
            // file with just "race_count": 5 changes that key and leaves the other defaults; keys
            // without a default are kept and follow after them.
            for (auto& [key, value] : file->items()) {
                merged[key] = std::move(value);
            }
        } else {
            damaged = true;
        }
    }
    // ai_prefer has no switch of its own and follows ai_assist, whatever the file says;
    // save_config keeps the same rule.
    merged["ai_prefer"] = json_truth(merged["ai_assist"]);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        config_ = merged;
    }
    {
        std::lock_guard<std::mutex> lock(warn_mutex_);
        // The values are new, so a problem already reported for the old ones may be reported
        // again.
        warned_.clear();
    }
    if (damaged) {
        log_.log(kDamagedMessage);
        // The damaged file is kept beside the new one, so a hand edit gone wrong can be
        // repaired instead of retyped.
        std::error_code copy_ec;
        if (fs::is_regular_file(config_file_, copy_ec)) {
            fs::path backup = config_file_;
            // Appends to the whole name, giving config.json.damaged. The copy has to be made
            // before write_file below replaces the original, and a later damaged file overwrites
            // an earlier copy.
            backup += ".damaged";
            fs::copy_file(config_file_, backup, fs::copy_options::overwrite_existing, copy_ec);
        }
    }
    std::lock_guard<std::mutex> file_lock(file_mutex_);
    (void)write_file(json_dump_indented(merged, 4));
}

// The caller holds mutex_, because config_ is read and changed here without locking. `adjust` is
// applied only to text that parses as a whole number.
void Settings::apply_block(const ControlValues& v) {
    // Every entry on its own: a value that is a whole number is stored as one; one that is
    // not keeps the text the user typed, so nothing typed is lost and no other key is held
    // back by it (a run refuses to start on such a count, run_entries.h). An empty entry
    // leaves the key's value as it was.
    auto whole = [this](const char* key, const std::string& text, auto adjust) {
        if (auto n = parse_whole_number(text)) {
            store_from_window(key, adjust(*n));
        } else if (!is_blank_text(text)) {
            store_from_window(key, text);
        }
    };
    const auto as_is = [](std::int64_t n) { return n; };
    whole("race_count", v.entry_race, as_is);
    whole("buy_count", v.entry_car, as_is);
    whole("cj_count", v.entry_cj, as_is);
    whole("global_loops", v.entry_global_loop, as_is);
    // An empty entry (or one of blanks only) counts as 0.
    whole("cr_amount", is_blank_text(v.entry_cr_amount) ? std::string("0") : v.entry_cr_amount,
          [](std::int64_t n) { return std::max<std::int64_t>(0, n); });
    // Numbers below 60 are raised, so "45" is stored as 60, while "abc" is stored as typed.
    whole("race_timeout", v.entry_race_timeout,
          [](std::int64_t n) { return std::max<std::int64_t>(60, n); });
    // Kept as text rather than passed through `whole`, so leading zeros survive.
    store_from_window("share_code", digits_only(v.entry_share));
    whole("next_1", v.entry_next1, as_is);
    whole("next_2", v.entry_next2, as_is);
    whole("next_3", v.entry_next3, as_is);
    apply_unattended(v);
}

void Settings::apply_unattended(const ControlValues& v) {
    // A key the file does not hold is written only once its entry says something else than
    // the default, so a file that never used these settings stays as it was.
    auto store = [this](const char* key, Json value, const Json& fallback) {
        // Once the key exists this test no longer holds it back, so an entry set back to its
        // default is stored like any other value.
        if (config_.find(key) == config_.end() && value == fallback) {
            return;
        }
        store_from_window(key, std::move(value));
    };
    // Minutes as typed: a number is stored as one (a whole one as a whole number), anything
    // else as its text; a blank entry stores `empty` (none: the key stays as it was).
    auto minutes = [&](const char* key, const std::string& text, const std::optional<Json>& empty,
                       const Json& fallback) {
        // The whole-number reading is tried before the decimal one: "90" is stored as 90, "1.5" as
        // 1.5 and "soon" as the text itself.
        if (is_blank_text(text)) {
            if (empty) {
                store(key, *empty, fallback);
            }
        } else if (auto n = parse_whole_number(text)) {
            store(key, *n, fallback);
        } else if (auto x = parse_decimal_number(text)) {
            store(key, *x, fallback);
        } else {
            store(key, text, fallback);
        }
    };
    // A blank schedule entry means no schedule.
    minutes("schedule_stop_after_minutes", v.entry_stop_after, Json(0), Json(0));
    store("schedule_stop_at", std::string(trimmed_entry(v.entry_stop_at)), Json(""));
    minutes("watchdog_stall_minutes", v.entry_stall_minutes, std::nullopt,
            Json(kDefaultStallMinutes));
    store("after_run_action", v.var_after_run_action, Json("nothing"));
    // The webhook's entry shows the stored address masked: only a typed address replaces it.
    if (v.entry_webhook_typed) {
        store("notify_webhook", std::string(trimmed_entry(*v.entry_webhook_typed)), Json(""));
    }
}

// file_mutex_ is held from the snapshot of the controls to the end of the write. Two saves at once
// therefore run one after the other, and an older snapshot cannot land on disk after a newer one.
bool Settings::save_config() {
    std::lock_guard<std::mutex> file_lock(file_mutex_);
    const ControlValues values = controls_.snapshot();
    Json copy;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        apply_block(values);
        store_from_window("chk_1", values.var_chk1);
        store_from_window("chk_2", values.var_chk2);
        store_from_window("chk_3", values.var_chk3);
        store_from_window("ai_assist", values.var_ai_assist);
        store_from_window("ai_prefer", values.var_ai_assist);
        store_from_window("ai_only", values.var_ai_only);
        store_from_window("ai_auto_capture", values.var_ai_auto_capture);
        store_from_window("smart_page", values.var_smart_page);
        // The copy lets mutex_ go before the disk write, so threads that read settings do not wait
        // for the disk.
        copy = config_;
    }
    if (auto err = write_file(json_dump_indented(copy, 4))) {
        log_.log("保存配置失败: " + *err);
        return false;
    }
    return true;
}

// Returns the error text, or none on success. The caller holds file_mutex_, since the temporary
// file has one fixed name that two writers would share.
std::optional<std::string> Settings::write_file(const std::string& bytes) const {
    // Written beside the settings file and renamed over it, so an interrupted write leaves
    // the old file whole instead of half a file (which the next start would read as damaged).
    fs::path temp = config_file_;
    temp += ".tmp";
    // Cleared so that a failing call which sets no errno is reported as EIO below, not with a
    // stale number from earlier.
    errno = 0;
#if defined(_WIN32)
    std::FILE* f = ::_wfopen(temp.wstring().c_str(), L"wb");
#else
    std::FILE* f = std::fopen(temp.c_str(), "wb");
#endif
    if (f == nullptr) {
        const int err = errno != 0 ? errno : EIO;
        // Report the folder's trouble against the settings file the user knows.
        return error_text(err, config_file_);
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The call stands left of `&& ok`, so the flush runs even after a short write and a failure
    // from either one is kept.
    ok = std::fflush(f) == 0 && ok;
    int err = ok ? 0 : (errno != 0 ? errno : EIO);
#if defined(_WIN32)
    // fflush only hands the bytes to the system; this forces them to disk (fsync does so
    // elsewhere). Without it a power loss after the rename could leave a settings file with
    // missing content.
    if (ok && _commit(_fileno(f)) != 0) {
        ok = false;
        err = errno;
    }
#else
    if (ok && ::fsync(fileno(f)) != 0) {
        ok = false;
        err = errno;
    }
#endif
    // The file is closed on every path, but a close error counts only when nothing failed earlier,
    // so the first cause is the one reported.
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        err = errno != 0 ? errno : EIO;
    }
    std::error_code ec;
    if (!ok) {
        fs::remove(temp, ec);
        return error_text(err, config_file_);
    }
    // Replaces the old settings file in one step. Up to this point it is untouched, and each
    // failure removes the temporary file.
    fs::rename(temp, config_file_, ec);
    if (ec) {
        std::error_code rm_ec;
        fs::remove(temp, rm_ec);
        return error_text(ec.value(), config_file_);
    }
    return std::nullopt;
}

// The caller holds mutex_. An equal value returns early, which also leaves its warnings silenced;
// numbers compare by value, so 300 does not replace a stored 300.0.
void Settings::set_locked(const std::string& key, Json value) {
    auto it = config_.find(key);
    if (it != config_.end() && *it == value) {
        return;
    }
    config_[key] = std::move(value);
    // Warnings about this setting (and about parts of it, "key.…") may be given again.
    std::lock_guard<std::mutex> lock(warn_mutex_);
    // The dot keeps neighbours apart: changing "next" would clear "next.a" but not "next_1".
    const std::string prefix = key + ".";
    for (auto w = warned_.begin(); w != warned_.end();) {
        if (*w == key || w->compare(0, prefix.size(), prefix) == 0) {
            w = warned_.erase(w);
        } else {
            ++w;
        }
    }
}

void Settings::store_from_window(const std::string& key, Json value) {
    auto it = config_.find(key);
    // Suppose the file has race_count as the text "50". The window shows 50, and a save gives back
    // the number 50: the reading equals it, so the text stays. Typing 60 stores the number 60. If
    // the file had true there, which has no whole-number reading, the window shows the default 99,
    // and giving back 99 leaves true in place.
    if (it != config_.end() && !same_kind(*it, value)) {
        // The window showed this value's reading (or the default, where it has none); given
        // back unchanged, the file keeps what the user wrote.
        std::optional<Json> reading = read_as_type_of(*it, value);
        if (!reading) {
            const Json& defaults = default_config();
            if (auto d = defaults.find(key); d != defaults.end()) {
                reading = *d;
            }
        }
        if (reading && *reading == value) {
            return;
        }
    }
    set_locked(key, std::move(value));
}

// Stores the value whatever type was there before, without the comparison store_from_window makes
// for values coming from the window.
void Settings::set_value(std::string_view key, Json value) {
    std::lock_guard<std::mutex> lock(mutex_);
    set_locked(std::string(key), std::move(value));
}

// Hands out a copy made under the lock, so a later change does not reach the caller. An absent key
// gives none, without a warning.
std::optional<Json> Settings::get_value(std::string_view key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = config_.find(std::string(key));
    if (it == config_.end()) {
        return std::nullopt;
    }
    return *it;
}

Json Settings::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_;
}

// Logs a message the first time its tag is seen; set_locked, forget_warning and load_config make a
// tag usable again. The log is called after the lock is released.
void Settings::warn_once(const std::string& tag, const std::string& message) const {
    {
        std::lock_guard<std::mutex> lock(warn_mutex_);
        if (!warned_.insert(tag).second) {
            return;
        }
    }
    log_.log(message);
}

void Settings::forget_warning(const std::string& tag) const {
    std::lock_guard<std::mutex> lock(warn_mutex_);
    warned_.erase(tag);
}

// Three outcomes: a value that converts is returned, an absent key gives the fallback silently,
// and a value that does not convert gives the fallback with one warning. `convert` runs under
// mutex_, so it must not call a getter of this class.
template <class T, class Convert>
T Settings::typed_read(std::string_view key, const T& fallback, Convert&& convert) const {
    std::optional<T> result;
    bool present = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = config_.find(std::string(key));
        if (it != config_.end()) {
            present = true;
            result = convert(*it);
        }
    }
    if (result) {
        return *result;
    }
    // Runs after mutex_ is released. The key itself is the tag, which is how set_locked finds it
    // when the setting changes.
    if (present) {
        warn_once(std::string(key), fmt::format("警告: 配置项 {} 的类型不正确，已使用默认值 {}",
                                                key, json_dump_line(Json(fallback))));
    }
    return fallback;
}

std::int64_t Settings::get_int(std::string_view key, std::int64_t fallback) const {
    return typed_read<std::int64_t>(key, fallback, setting_as_whole_number);
}

double Settings::get_number(std::string_view key, double fallback) const {
    return typed_read<double>(key, fallback, setting_as_number);
}

bool Settings::get_bool(std::string_view key, bool fallback) const {
    return typed_read<bool>(key, fallback, setting_as_bool);
}

std::string Settings::get_text(std::string_view key, const std::string& fallback) const {
    return typed_read<std::string>(key, fallback, setting_as_text);
}

// One item that is not text makes the whole list unreadable, so the caller gets the fallback and
// not a shortened list. An empty list is a valid value and is returned as such.
std::vector<std::string> Settings::get_text_list(std::string_view key,
                                                 const std::vector<std::string>& fallback) const {
    return typed_read<std::vector<std::string>>(
        key, fallback, [](const Json& v) -> std::optional<std::vector<std::string>> {
            if (!v.is_array()) {
                return std::nullopt;
            }
            std::vector<std::string> out;
            out.reserve(v.size());
            for (const auto& item : v) {
                if (!item.is_string()) {
                    return std::nullopt;
                }
                out.push_back(item.get<std::string>());
            }
            return out;
        });
}

// The way from stored values to the window, the reverse of apply_block. `count` looks its default
// up with at(), which throws for a key that default_config lacks.
ControlValues Settings::initial_control_values() const {
    const Json& d = default_config();
    auto count = [&](const char* key) {
        return std::to_string(get_int(key, d.at(key).get<std::int64_t>()));
    };
    ControlValues v;
    v.entry_race = count("race_count");
    v.entry_car = count("buy_count");
    v.entry_cj = count("cj_count");
    v.entry_share = get_text("share_code", d.at("share_code").get<std::string>());
    const std::int64_t cr = get_int("cr_amount", 0);
    // Zero is shown as a blank entry, and apply_block reads a blank one as 0 again.
    v.entry_cr_amount = cr == 0 ? std::string() : std::to_string(cr);
    v.entry_global_loop = count("global_loops");
    v.entry_race_timeout = count("race_timeout");
    v.entry_next1 = count("next_1");
    v.entry_next2 = count("next_2");
    v.entry_next3 = count("next_3");
    v.var_chk1 = get_bool("chk_1", true);
    v.var_chk2 = get_bool("chk_2", true);
    v.var_chk3 = get_bool("chk_3", true);
    v.var_ai_assist = get_bool("ai_assist", false);
    v.var_smart_page = get_bool("smart_page", false);
    v.var_ai_only = get_bool("ai_only", false);
    v.var_ai_auto_capture = get_bool("ai_auto_capture", false);
    v.var_diagnostic_mode = get_bool("diagnostic_mode", false);
    // The unattended run's entries: a value the file holds that is no number is shown as it
    // is written, so a start names it and a save keeps it.
    auto minutes_text = [this](const char* key, double fallback, bool zero_is_blank) {
        // Read raw instead of through get_number, which would warn and hide the text behind the
        // default.
        const auto value = get_value(key);
        if (!value) {
            return zero_is_blank ? std::string() : fmt::format("{:g}", fallback);
        }
        if (const auto x = setting_as_number(*value)) {
            // The g format drops needless zeros: 90.0 is shown as "90", 1.5 as "1.5".
            return zero_is_blank && *x == 0.0 ? std::string() : fmt::format("{:g}", *x);
        }
        return value->is_string() ? value->get<std::string>() : value->dump();
    };
    v.entry_stop_after = minutes_text("schedule_stop_after_minutes", 0.0, true);
    v.entry_stop_at = get_text("schedule_stop_at", "");
    // A zero is shown as "0" here, not as blank, because a blank stall entry means "leave the key
    // as it was" when saved.
    v.entry_stall_minutes = minutes_text("watchdog_stall_minutes", kDefaultStallMinutes, false);
    v.var_after_run_action = get_text("after_run_action", "nothing");
    return v;
}

// With no edit the path is only walked and painted again.
void Settings::update_skill_grid() {
    walk_and_paint(nullptr);
}

// Reads the path, applies `edit` if there is one, stores what the walk kept and sends the colours
// to the window. `edit` runs under mutex_, so it may change only the list it is given.
void Settings::walk_and_paint(const std::function<void(nlohmann::ordered_json&)>& edit) {
    bool wrong_type = false;
    SkillGridWalk walk;
    {
        // The edit and the walk happen under one hold of the lock, so a worker never sees a
        // path that leaves the grid.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = config_.find("skill_dirs");
        Json dirs = default_config().at("skill_dirs");
        if (it != config_.end()) {
            if (it->is_array()) {
                dirs = *it;
            } else {
                wrong_type = true;
            }
        }
        if (edit) {
            edit(dirs);
        }
        walk = walk_skill_path(dirs);
        // A path of another type in the file is shown as the default and kept as written
        // until the user edits the path.
        if (!wrong_type || edit) {
            set_locked("skill_dirs", walk.kept);
        }
    }
    if (wrong_type) {
        warn_once("skill_dirs", fmt::format("警告: 配置项 skill_dirs 的类型不正确，已使用默认值 {}",
                                            json_dump_line(default_config().at("skill_dirs"))));
    }
    // Called after mutex_ is released. The colours are copied into the call, so it does not depend
    // on this function's local variables.
    ui_.ui_call([this, colours = walk.colours] { ui_.set_skill_grid_colours(colours); });
}

void Settings::add_skill_dir(const std::string& direction) {
    // The step is appended unchecked; the walk that follows under the same lock decides what is
    // kept. save_config comes after walk_and_paint has returned because it takes mutex_ itself.
    walk_and_paint([&](Json& dirs) { dirs.push_back(direction); });
    save_config();
}

void Settings::clear_skill_dir() {
    walk_and_paint([](Json& dirs) { dirs = Json::array(); });
    save_config();
}

// Together with on_ai_only_changed this keeps one rule: ai_only is never left on while ai_assist
// is switched off.
void Settings::on_ai_assist_changed() {
    const bool on = controls_.snapshot().var_ai_assist;
    set_value("ai_assist", on);
    set_value("ai_prefer", on);
    if (!on) {
        // The shared control value must change before save_config, which takes its snapshot from
        // there and would otherwise store ai_only as on again.
        controls_.update([](ControlValues& v) { v.var_ai_only = false; });
        ui_.ui_call([this] { ui_.force_switch(SettingsSwitch::ai_only, false); });
        set_value("ai_only", false);
        if (hooks_.clear_detection_model) {
            hooks_.clear_detection_model();
        }
    }
    save_config();
    log_.log(on ? "AI assist enabled." : "AI assist disabled.");
    if (on && hooks_.preload_ai_model_async) {
        hooks_.preload_ai_model_async();
    }
}

void Settings::on_smart_page_changed() {
    const bool on = controls_.snapshot().var_smart_page;
    set_value("smart_page", on);
    // The remembered page is dropped only when the switch goes off; turning it on calls no hook.
    if (!on && hooks_.reset_memory_car_page) {
        hooks_.reset_memory_car_page();
    }
    save_config();
    log_.log(on ? "Smart page enabled." : "Smart page disabled.");
}

void Settings::on_ai_only_changed() {
    const bool on = controls_.snapshot().var_ai_only;
    set_value("ai_only", on);
    // Turning this on brings ai_assist and ai_prefer along; turning it off leaves both as they
    // are. As in on_ai_assist_changed, the controls are updated before the save reads them.
    if (on) {
        controls_.update([](ControlValues& v) { v.var_ai_assist = true; });
        ui_.ui_call([this] { ui_.force_switch(SettingsSwitch::ai_assist, true); });
        set_value("ai_assist", true);
        set_value("ai_prefer", true);
    }
    save_config();
    log_.log(on ? "AI only enabled." : "AI only disabled.");
}

void Settings::on_ai_auto_capture_changed() {
    const bool on = controls_.snapshot().var_ai_auto_capture;
    set_value("ai_auto_capture", on);
    save_config();
    log_.log(on ? "AI auto capture enabled." : "AI auto capture disabled.");
}

void Settings::on_diagnostic_mode_changed() {
    const bool on = controls_.snapshot().var_diagnostic_mode;
    // save_config does not take this switch from the controls, so this call is what brings it into
    // the file.
    set_value("diagnostic_mode", on);
    save_config();
    log_.log(on ? "诊断记录已开启。" : "诊断记录已关闭。");
}

}  // namespace korvane
