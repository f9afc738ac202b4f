#pragma once

// The log box's content as a model the window renders: text lines, appended at the end and
// cut back from the start once too many messages have come in.

#include <cstddef>
#include <deque>
#include <string>

namespace korvane {

class LogBox {
  public:
    static constexpr int kTrimThreshold = 1200;  // _log_trim_threshold
    static constexpr int kKeepLines = 800;       // _log_keep_lines

    struct Change {
        std::string appended;       // the display line and its line break
        std::size_t lines_removed;  // text lines cut from the start after the append
    };

    // Appends one message (which may hold line breaks) and trims: once more than 1200
    // messages have come in since the last trim, everything before the last 800 text lines
    // is cut and the count restarts at 800.
    Change append(const std::string& display_line);

    const std::deque<std::string>& lines() const { return lines_; }
    // The whole box text: every line followed by a line break.
    std::string text() const;
    // _log_line_count: messages appended since the last trim (800 right after one).
    int line_count() const { return line_count_; }

  private:
    std::deque<std::string> lines_;
    int line_count_ = 0;
};

}  // namespace korvane
