#pragma once

// The log channel's stand-in for every suite: records each line with its level, thread-safe,
// with the queries the tests assert on.

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/log_sink.h"

namespace korvane::testing {

class RecordingLog : public LogSink {
  public:
    void log(std::string_view message, std::string_view level = {}) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(message);
            levels_.emplace_back(level);
        }
        if (on_line) {
            on_line(std::string(message));
        }
    }
    // Called on the logging thread after each line is recorded (set before logging starts).
    std::function<void(const std::string&)> on_line;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // The level given with each line ("" when none was given), in order.
    std::vector<std::string> levels() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return levels_;
    }
    // The lines so far, forgetting them.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out = std::move(lines_);
        lines_.clear();
        levels_.clear();
        return out;
    }
    void clear() { (void)take(); }

    int count(std::string_view line) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
    }
    bool has(std::string_view line) const { return count(line) > 0; }
    bool has_prefix(std::string_view prefix) const { return !with_prefix(prefix).empty(); }
    // The lines that begin with `prefix`, in order.
    std::vector<std::string> with_prefix(std::string_view prefix) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& l : lines_) {
            if (l.rfind(prefix, 0) == 0) {
                out.push_back(l);
            }
        }
        return out;
    }
    // The lines logged after the first line equal to `line` (all of them when never logged).
    std::vector<std::string> after(std::string_view line) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find(lines_.begin(), lines_.end(), line);
        return std::vector<std::string>(it == lines_.end() ? lines_.begin() : it + 1, lines_.end());
    }
    // The level given with the first line equal to `line`; "?" when never logged.
    std::string level_of(std::string_view line) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (lines_[i] == line) {
                return levels_[i];
            }
        }
        return "?";
    }
    // Every line, one a line, for failure messages.
    std::string text() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string out;
        for (const auto& l : lines_) {
            out += l + "\n";
        }
        return out;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::string> levels_;
};

}  // namespace korvane::testing
