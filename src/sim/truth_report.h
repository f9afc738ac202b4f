#pragma once

// The simulated game's ground truth as the JSON report that scripts and end-to-end tests
// read: written by `korvane --simulate --sim-report FILE` at exit and by the korvane-sim
// window program while it runs.

#include <filesystem>
#include <string>

#include "sim/world.h"

namespace korvane::sim {

// The report's text (two-space indented JSON and a line end).
[[nodiscard]] std::string truth_report_text(const GroundTruth& truth);

// Replaces `path` with `text` in one step: the text goes to a temporary file beside it,
// which is then renamed over it, so a reader sees the old report or the new one, never a
// part. False when the file cannot be written.
[[nodiscard]] bool replace_file_atomically(const std::filesystem::path& path,
                                           const std::string& text);

}  // namespace korvane::sim
