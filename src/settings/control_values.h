#pragma once

// The values of the window's entries, check boxes and switches that the settings save and
// the run workers read. The window keeps the shared copy current on every edit, so no
// worker ever reads a widget; the headless front end fills it from the settings.

#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace korvane {

struct ControlValues {
    std::string entry_race;
    std::string entry_car;
    std::string entry_cj;
    std::string entry_share;
    std::string entry_cr_amount;
    std::string entry_global_loop;
    std::string entry_race_timeout;
    std::string entry_next1;
    std::string entry_next2;
    std::string entry_next3;
    // The unattended run: the schedule (minutes after the start, a time of day), the stall
    // watchdog's minutes and the after-run action (its settings text, "nothing" ...).
    std::string entry_stop_after;
    std::string entry_stop_at;
    std::string entry_stall_minutes;
    std::string var_after_run_action = "nothing";
    // The webhook's entry shows the stored address masked; only an address the user typed
    // there replaces it (none: the entry was left alone).
    std::optional<std::string> entry_webhook_typed;
    bool var_chk1 = true;
    bool var_chk2 = true;
    bool var_chk3 = true;
    bool var_ai_assist = false;
    bool var_smart_page = false;
    bool var_ai_only = false;
    bool var_ai_auto_capture = false;
    bool var_diagnostic_mode = false;
};

// Thread-safe holder of the current control values.
class SharedControlValues {
  public:
    ControlValues snapshot() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return values_;
    }
    void set(ControlValues values) {
        std::lock_guard<std::mutex> lock(mutex_);
        values_ = std::move(values);
    }
    // Runs `edit` on the values under the lock; `edit` must not block or call back.
    template <class Edit>
    void update(Edit&& edit) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::forward<Edit>(edit)(values_);
    }

  private:
    mutable std::mutex mutex_;
    ControlValues values_;
};

}  // namespace korvane
