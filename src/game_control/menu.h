#pragma once

// Returning the game to its main menu (recognised by the collection-journal entry) by ESC
// presses, the careful return after a failed task that also clicks known pop-ups away and
// stops at the video-memory error, the recovery decision, and the video-memory watch of a
// race.

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "input/input_injector.h"
#include "recognition/image_matcher.h"

namespace korvane {

class AppResources;
class Clock;
class GameWindow;
class LogSink;
class Regions;

inline constexpr const char* kMenuAnchorImage = "collectionjournal.png";
inline constexpr const char* kVramErrorImage = "VRAMNE.png";
inline constexpr const char* kObstacleFolder = "obstacles";
inline constexpr int kEnterMenuAttempts = 60;
inline constexpr int kAdvancedMenuAttempts = 80;
inline constexpr double kEnterMenuEscWait = 1.0;
inline constexpr double kAdvancedObstacleWait = 1.5;
inline constexpr double kAdvancedEscWait = 1.2;
inline constexpr double kMenuFoundWait = 0.5;

// How the last recovery ended.
enum class RecoveryEnd {
    recovered,         // back at the main menu
    no_game,           // the game window was not found (the game closed)
    video_memory,      // the video-memory error was on screen
    menu_not_reached,  // the menu return gave up (or the run stopped during it)
};

class Menu {
  public:
    Menu(Matcher& matcher, InputInjector& input, Clock& clock, LogSink& log,
         AppResources& resources, Regions& regions, const CancelToken& is_running,
         GameWindow& game_window);

    // The position of the menu anchor on the whole game picture, or none.
    MatchPosition is_in_menu();
    // ESC until the menu anchor shows, up to 60 attempts. False when stopped or not found.
    bool enter_menu();
    // As enter_menu with up to 80 attempts, clicking known obstacles between presses and
    // giving up at the video-memory error.
    bool advanced_enter_menu();
    // After a failed task: true when the run may go on with that task.
    bool attempt_recovery();
    // False when the video-memory error is on screen (the run must stop), else none.
    std::optional<bool> check_vramne_during_race();
    // Logs the video-memory stop; always false.
    bool handle_vramne_restart();

    // How the last attempt_recovery ended (recovered before the first).
    [[nodiscard]] RecoveryEnd last_recovery() const { return last_recovery_.load(); }

    // The obstacle images as matcher names ("obstacles/{file}"), read from the folder now,
    // in name order.
    std::vector<std::string> obstacle_images();

  private:
    // True (with its line) when the captures show nothing of the game (all black or frozen):
    // no key can bring back a menu that cannot be seen.
    bool capture_broken_stop();

    Matcher& matcher_;
    InputInjector& input_;
    Clock& clock_;
    LogSink& log_;
    AppResources& resources_;
    Regions& regions_;
    const CancelToken& is_running_;
    GameWindow& game_window_;
    // The last advanced_enter_menu gave up at the video-memory error.
    std::atomic<bool> stopped_at_video_memory_{false};
    std::atomic<RecoveryEnd> last_recovery_{RecoveryEnd::recovered};
};

}  // namespace korvane
