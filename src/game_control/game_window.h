#pragma once

// Finding the running game, bringing its window to the foreground with a US English
// keyboard layout, and making its client area the frame of the named regions (followed by
// the match calibration for that window size).

#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "support/game_link.h"

namespace korvane {

class Calibration;
class Clock;
class LogSink;
class Regions;

inline constexpr const char* kGameImageName = "forzahorizon6.exe";
// The command line the task-list query stands for (also the text of its failure).
inline constexpr const char* kGameQueryCommand =
    "tasklist /FI \"IMAGENAME eq forzahorizon6.exe\" /NH /FO CSV";
inline constexpr const char* kEnglishLayoutId = "00000409";
inline constexpr int kMinGameWidth = 1000;
inline constexpr int kMinGameHeight = 600;
inline constexpr double kFocusSettleSeconds = 0.5;
inline constexpr double kSuccessSettleSeconds = 1.0;

// A process id text of the task list that is not a decimal integer.
class PidParseError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The game's process id from the task-list CSV text: the second field of the first line
// whose first field names the game. None when no line names it. An id too large for any
// process comes back as INT64_MAX (it matches no window). Throws PidParseError when the
// field is not a decimal integer.
std::optional<std::int64_t> parse_game_pid(std::string_view output);

// What the last game lookup found.
enum class GameCheck {
    found,       // the window, focused and measured
    no_process,  // no game process listed (or the list could not be read)
    no_pid,      // a process listed without a usable id
    no_window,   // the process without a visible titled window
    splash,      // only the start-up splash window (below 1000 x 600)
};

class GameWindow {
  public:
    GameWindow(platform::Windows& windows, Clock& clock, LogSink& log, Regions& regions,
               Calibration& calibration);

    // True when the game window was found, focused and (as a rule) measured. Never throws.
    bool check_and_focus_game();
    [[nodiscard]] GameCheck last_check() const { return last_check_.load(); }
    // For a screenshot outside a run: finds and focuses the game window and reads its client
    // area on the desktop, leaving the named regions, the calibration and the game link as
    // they are. None when there is no game window (or only its start-up splash).
    [[nodiscard]] std::optional<platform::Rect> focus_for_screenshot();
    // The link that watches the window found last: disarmed while a lookup runs, armed with
    // the found window when it succeeds.
    void set_game_link(GameLink* link) { link_ = link; }
    // Switches the foreground window to the US English layout and closes its input method.
    // Failures are logged and have no other effect.
    void set_english_input();

  private:
    struct FoundWindow {
        platform::WindowHandle window = 0;
        std::int64_t pid = 0;
    };
    // Steps up to the focus: the window found, or none (already logged where a line is due,
    // last_check_ set).
    std::optional<FoundWindow> find_and_focus();
    // True while `found` is still a visible window of its process.
    bool still_there(const FoundWindow& found);
    // The measurement; false for the splash window. Errors are logged; the frame stays.
    bool measure_and_frame(platform::WindowHandle window);

    platform::Windows& windows_;
    Clock& clock_;
    LogSink& log_;
    Regions& regions_;
    Calibration& calibration_;
    GameLink* link_ = nullptr;
    std::atomic<GameCheck> last_check_{GameCheck::no_process};
};

}  // namespace korvane
