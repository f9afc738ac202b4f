/*
 * Translates the ending of a run into the number the process returns, and prints the table that
 * explains those numbers. The two functions are separate lists over ExitStatus, so a new status
 * needs a row in the help as well as a case in the switch if an ending leads to it.
 */
#include "app/exit_status.h"

#include <fmt/format.h>

namespace korvane {

// Several endings share kOk: a purchase limit and a stop by the user both give 0. kUsage and
// kAlreadyRunning have no case, since no ending stands for them.
ExitStatus exit_status_for(RunEnding ending) {
    switch (ending) {
        case RunEnding::kCycleComplete:
        case RunEnding::kUnticked:
        case RunEnding::kBuyLimit:
        case RunEnding::kStopped:
        case RunEnding::kScheduled:
            return ExitStatus::kOk;
        case RunEnding::kNone:
            return ExitStatus::kCannotStart;
        case RunEnding::kNoGame:
            return ExitStatus::kNoGame;
        case RunEnding::kSplashOnly:
            return ExitStatus::kSplashOnly;
        case RunEnding::kInvalidBlueprint:
            return ExitStatus::kInvalidBlueprint;
        case RunEnding::kRecoveryExhausted:
            return ExitStatus::kTooManyFailures;
        case RunEnding::kRecoveryFailed:
            return ExitStatus::kRecoveryFailed;
        case RunEnding::kVideoMemory:
            return ExitStatus::kVideoMemory;
        case RunEnding::kGameClosed:
            return ExitStatus::kGameClosed;
    }
    // Reached only by a value outside the cases above; it counts as a run that could not start.
    return ExitStatus::kCannotStart;
}

std::string exit_status_help() {
    struct Row {
        ExitStatus status;
        const char* meaning;
    };
    static constexpr Row kRows[] = {
        {ExitStatus::kOk, "the run completed, or was stopped with F8"},
        {ExitStatus::kCannotStart, "the run could not start"},
        {ExitStatus::kUsage, "bad arguments or an unreadable scenario file"},
        {ExitStatus::kNoGame, "the game was not found at the start"},
        {ExitStatus::kSplashOnly, "the game showed only its start-up splash window"},
        {ExitStatus::kInvalidBlueprint, "the blueprint (share code) is invalid"},
        {ExitStatus::kTooManyFailures, "eleven task failures in a row"},
        {ExitStatus::kRecoveryFailed, "a recovery could not return to the main menu"},
        {ExitStatus::kVideoMemory, "the game's video-memory error stopped the run"},
        {ExitStatus::kGameClosed, "the game closed during the run"},
        {ExitStatus::kAlreadyRunning, "another Korvane runs in this application folder"},
    };
    std::string text;
    for (const Row& row : kRows) {
        // The number is padded to three places so that the texts line up with the 130 and 143 line
        // below, which is added by hand because those two are not in ExitStatus.
        text += fmt::format("  {:<3} {}\n", static_cast<int>(row.status), row.meaning);
    }
    text += "  130 stopped by Ctrl+C, 143 by SIGTERM (the keys are released first)\n";
    return text;
}

}  // namespace korvane
