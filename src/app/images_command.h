#pragma once

// `korvane images capture|verify|list`: making and checking the user's own reference images
// against the game window (or, for verify, a folder of saved screenshots).

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

#include <opencv2/core.hpp>

namespace korvane {

class Clock;
class KorvaneBot;

// The game window's client area as the flows see it: the game found and focused, the
// regions framed on it, one capture of "全界面". Empty, with the reason in `error`, when the
// game or the capture fails. The capture dialog calls it with the window's own bot.
[[nodiscard]] cv::Mat game_window_screenshot(KorvaneBot& bot, std::string& error);

// The same screenshot with the reason of a failure as a value, for callers that word it
// themselves (the capture dialog).
enum class ScreenshotFailure { none, no_game_window, capture_failed };
struct GameWindowShot {
    cv::Mat bgr;  // empty on failure
    ScreenshotFailure failure = ScreenshotFailure::none;
    std::string error;  // the reason, in the command line's words
};
[[nodiscard]] GameWindowShot take_game_window_screenshot(KorvaneBot& bot);

enum class ImagesAction { list, capture, verify };

struct ImagesOptions {
    ImagesAction action = ImagesAction::list;
    std::optional<std::string> name;  // capture: the image (default: the next one to take)
    std::optional<platform::Rect> rect;
    std::vector<platform::Rect> transparent;
    std::optional<std::string> screen;            // verify: what the game shows now
    std::optional<std::filesystem::path> folder;  // verify: saved screenshots instead
    bool simulate = false;
    std::optional<std::string> scenario;
    std::optional<std::filesystem::path> app_dir;
};

struct ParsedImagesCommand {
    std::optional<ImagesOptions> options;
    std::string error;
};

// The arguments after "images".
[[nodiscard]] ParsedImagesCommand parse_images_command(const std::vector<std::string>& args);
[[nodiscard]] std::string images_usage_text();

// What the command needs from the program around it.
struct ImagesEnvironment {
    platform::Platform* platform = nullptr;  // the game's platform (none: verify --folder only)
    Clock* clock = nullptr;
    std::filesystem::path app_dir;
    std::filesystem::path internal_dir;  // the resource folder (factory images)
    // Puts the screen on display, where the platform can do that (the simulated game).
    std::function<void(const std::string& screen)> show_screen;
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
};

// Runs the command; the exit status (0 success, 1 a failed capture or verification, 2 bad
// input).
[[nodiscard]] int run_images_command(const ImagesOptions& options, const ImagesEnvironment& env);

}  // namespace korvane
