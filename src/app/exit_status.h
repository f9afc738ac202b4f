#pragma once

// The exit status of `korvane --headless --start`: 0 when the run completed or was stopped
// by the user, and one code of its own for each way a run fails, so a script or scheduler
// can tell them apart.

#include <string>

#include "app/run_control.h"

namespace korvane {

enum class ExitStatus : int {
    kOk = 0,                // the run completed, was stopped by the user (F8) or by the schedule
    kCannotStart = 1,       // the run could not start (another run still ending, set-up failed)
    kUsage = 2,             // bad arguments, an unreadable scenario file
    kNoGame = 3,            // the game was not found at the start
    kSplashOnly = 4,        // the game showed only its start-up splash window
    kInvalidBlueprint = 5,  // the race task found the blueprint invalid
    kTooManyFailures = 6,   // eleven failures in a row
    kRecoveryFailed = 7,    // a recovery could not bring the game back to its main menu
    kVideoMemory = 8,       // the game's video-memory error stopped the run
    kGameClosed = 9,        // the game closed (or its window went away) during the run
    kAlreadyRunning = 10,   // another Korvane runs in this application folder
};

[[nodiscard]] ExitStatus exit_status_for(RunEnding ending);

// The table of exit statuses as `korvane --help` prints it, one line each.
[[nodiscard]] std::string exit_status_help();

}  // namespace korvane
