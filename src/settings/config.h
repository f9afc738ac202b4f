#pragma once

// The settings map `config`: its defaults, the settings file config.json, typed reads with a
// per-key default, the skill path editor and the five settings switches.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/control_values.h"
#include "support/log_sink.h"
#include "support/ui_port.h"

namespace korvane {

// The stall watchdog's minutes when the settings name none ("watchdog_stall_minutes").
inline constexpr double kDefaultStallMinutes = 15.0;

// The 24 default settings in their fixed order.
const nlohmann::ordered_json& default_config();

// The decimal digits of `text` (any Unicode decimal digit, written as ASCII), every other
// character dropped.
std::string digits_only(std::string_view text);

// Python's truth value of a JSON value: false for false, null, 0, 0.0, "", [] and {}.
bool json_truth(const nlohmann::ordered_json& value);

// How a settings value reads as each type, at use. A value of the key's own type reads as
// itself; a value of another type reads by the obvious conversion where there is one: a whole
// number from a text holding one (or from a whole real), a number from a text holding one, a
// text from a whole number (its decimal digits). None where no sensible reading exists; the
// caller then uses its default for that read and leaves the stored value alone.
[[nodiscard]] std::optional<std::int64_t> setting_as_whole_number(
    const nlohmann::ordered_json& value);
[[nodiscard]] std::optional<double> setting_as_number(const nlohmann::ordered_json& value);
[[nodiscard]] std::optional<bool> setting_as_bool(const nlohmann::ordered_json& value);
[[nodiscard]] std::optional<std::string> setting_as_text(const nlohmann::ordered_json& value);

// The settings file's text as a JSON object; none when it is damaged: not valid UTF-8, not
// JSON, not an object, led by a byte-order mark, nested deeper than kMaxConfigDepth, larger
// than kMaxConfigFileBytes or holding a number that is not finite.
[[nodiscard]] std::optional<nlohmann::ordered_json> parse_settings_text(std::string_view text);

// The largest settings file read; a larger one is treated as damaged.
inline constexpr std::uintmax_t kMaxConfigFileBytes = 1024 * 1024;
// The deepest nesting of lists and objects accepted in a settings file.
inline constexpr int kMaxConfigDepth = 64;

// What the switches change outside the settings map; the bot wires them.
struct SettingsHooks {
    // Drops the loaded car-detection model, its path and the preload flag (under the model
    // lock).
    std::function<void()> clear_detection_model;
    // Starts loading the car-detection model in the background.
    std::function<void()> preload_ai_model_async;
    // Sets the remembered car-list page back to 0.
    std::function<void()> reset_memory_car_page;
};

class Settings {
  public:
    // `config_file` is USER_CONFIG_FILE. `log`, `ui` and `controls` must outlive this object.
    Settings(std::filesystem::path config_file, LogSink& log, UiPort& ui,
             SharedControlValues& controls);

    void set_hooks(SettingsHooks hooks);

    // Start-up: defaults, merged with the file, written back (silently on failure).
    void load_config();
    // The window's values into the map, then the map into the file. False (and a logged
    // line) when the file could not be written; the map keeps the new values either way.
    bool save_config();

    // Typed reads with a per-key default. An absent key reads as the default silently; a
    // value of another type reads through the setting_as_* conversions, and where none
    // applies as the default, logging one warning naming the key (again only once the value
    // has changed). The stored value is never replaced by a read.
    std::int64_t get_int(std::string_view key, std::int64_t fallback) const;
    double get_number(std::string_view key, double fallback) const;
    bool get_bool(std::string_view key, bool fallback) const;
    std::string get_text(std::string_view key, const std::string& fallback) const;
    std::vector<std::string> get_text_list(std::string_view key,
                                           const std::vector<std::string>& fallback) const;
    // A copy of a raw value; none when the key is absent.
    std::optional<nlohmann::ordered_json> get_value(std::string_view key) const;
    // A copy of the whole map.
    nlohmann::ordered_json snapshot() const;
    // Runs `reader` on the map under the settings lock; it must not block, log or call
    // back into this object.
    template <class Reader>
    auto read(Reader&& reader) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::forward<Reader>(reader)(static_cast<const nlohmann::ordered_json&>(config_));
    }
    // Sets one value in memory (the file follows at the next save).
    void set_value(std::string_view key, nlohmann::ordered_json value);

    // Logs `message` once for `tag` until forget_warning(tag) (or a change of the setting
    // named `tag`).
    void warn_once(const std::string& tag, const std::string& message) const;
    void forget_warning(const std::string& tag) const;

    // The control values the window starts with (the headless front end uses them as they
    // are).
    ControlValues initial_control_values() const;

    // Skill path editor.
    void update_skill_grid();
    void add_skill_dir(const std::string& direction);
    void clear_skill_dir();

    // The commands of the switches "AI辅助", "智能页码", "纯AI", "自动截图", "诊断模式". Each
    // reads its switch's state from the control values.
    void on_ai_assist_changed();
    void on_smart_page_changed();
    void on_ai_only_changed();
    void on_ai_auto_capture_changed();
    void on_diagnostic_mode_changed();

  private:
    template <class T, class Convert>
    T typed_read(std::string_view key, const T& fallback, Convert&& convert) const;
    void set_locked(const std::string& key, nlohmann::ordered_json value);
    // A value the window gives back for `key`: stored unless the stored value, of another
    // type, already reads as it (a hand edit the window only showed), which is then kept whole.
    void store_from_window(const std::string& key, nlohmann::ordered_json value);
    // Applies `edit` (if any) to the skill path, walks it, keeps what stays on the grid and
    // posts the grid colours.
    void walk_and_paint(const std::function<void(nlohmann::ordered_json&)>& edit);
    // Writes `bytes` to the settings file through a temporary file; the error text on failure.
    std::optional<std::string> write_file(const std::string& bytes) const;
    void apply_block(const ControlValues& values);
    // The unattended run's entries (schedule, watchdog, after-run action, webhook).
    void apply_unattended(const ControlValues& values);

    std::filesystem::path config_file_;
    LogSink& log_;
    UiPort& ui_;
    SharedControlValues& controls_;
    SettingsHooks hooks_;

    mutable std::mutex mutex_;  // the settings lock: guards config_
    nlohmann::ordered_json config_;
    mutable std::mutex warn_mutex_;
    mutable std::unordered_set<std::string> warned_;
    std::mutex file_mutex_;  // serialises whole saves so the newest map is written last
};

}  // namespace korvane
