#pragma once

// What happens after an unattended run, by the user's choice (setting "after_run_action":
// "nothing", the default, "close", "sleep" or "shutdown"): after a 60-second countdown in the
// window that one click cancels, Korvane closes, or the PC sleeps or shuts down. Only after a
// run that completed or was ended by the schedule, never after a stop by the user or a
// failure; the game's process is never touched.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/run_control.h"
#include "platform/platform.h"
#include "settings/config.h"
#include "support/log_sink.h"
#include "support/ui_port.h"

namespace korvane {

inline constexpr int kAfterRunCountdownSeconds = 60;

enum class AfterRunAction { nothing, close_korvane, sleep, shut_down };

// "nothing", "close", "sleep", "shutdown"; none for anything else.
[[nodiscard]] std::optional<AfterRunAction> after_run_action_from_text(std::string_view text);
// True for the endings after which the chosen action may follow: the run completed (its
// loops, an unticked step, the purchase limit) or the schedule ended it.
[[nodiscard]] bool ending_allows_after_run(RunEnding ending);

class AfterRunCountdown {
  public:
    AfterRunCountdown(UiPort& ui, platform::System& system, LogSink& log);

    // UI thread. Starts the countdown for `action` (nothing: no countdown); a countdown under
    // way starts again.
    void start(AfterRunAction action);
    // UI thread: the click on the banner, or a new run starting.
    void cancel();
    // UI thread: a run ended; starts the countdown of the setting "after_run_action" when
    // the ending allows it (a setting that cannot be read is warned about once).
    void run_ended(RunEnding ending, const Settings& settings);
    [[nodiscard]] bool active() const { return action_ != AfterRunAction::nothing; }
    [[nodiscard]] int remaining_seconds() const { return remaining_; }

  private:
    void tick(std::uint64_t generation);
    void show();
    void act();

    UiPort& ui_;
    platform::System& system_;
    LogSink& log_;
    // UI thread only.
    AfterRunAction action_ = AfterRunAction::nothing;
    int remaining_ = 0;
    std::uint64_t generation_ = 0;  // a cancelled or restarted countdown's ticks end
};

}  // namespace korvane
