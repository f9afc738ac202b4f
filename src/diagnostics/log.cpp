#include "diagnostics/log.h"

#include <exception>
#include <utility>

#include "support/time_format.h"

namespace korvane {

namespace {

std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

bool starts_with_upper(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    return upper_ascii(text.substr(0, prefix.size())) == prefix;
}

bool contains(std::string_view text, std::string_view word) {
    return text.find(word) != std::string_view::npos;
}

}  // namespace

std::string infer_log_level(std::string_view message, std::string_view level) {
    if (!level.empty()) {
        return upper_ascii(level);
    }
    if (starts_with_upper(message, "[ERROR]") || contains(message, "致命") ||
        contains(message, "异常")) {
        return "ERROR";
    }
    if (starts_with_upper(message, "[WARN]") || contains(message, "警告") ||
        contains(message, "失败") || contains(message, "未找到")) {
        return "WARN";
    }
    if (starts_with_upper(message, "[DEBUG]") || contains(message, "[Calibration]") ||
        contains(message, "[Diagnostic]")) {
        return "DEBUG";
    }
    return "INFO";
}

std::string format_log_line(std::string_view hms, std::string_view level,
                            std::string_view message) {
    std::string line = "[";
    line += hms;
    line += "] ";
    if (level != "INFO") {
        line += "[";
        line += level;
        line += "] ";
    }
    line += message;
    return line;
}

namespace {

// The run whose worker the calling thread is (see RunLogScope).
thread_local const CancelToken* t_worker_of = nullptr;

}  // namespace

RunLogScope::RunLogScope(const CancelToken& is_running) : previous_(t_worker_of) {
    t_worker_of = &is_running;
}

RunLogScope::~RunLogScope() {
    t_worker_of = previous_;
}

RunLogScope::Outside::Outside() : previous_(std::exchange(t_worker_of, nullptr)) {}

RunLogScope::Outside::~Outside() {
    t_worker_of = previous_;
}

void Log::log(std::string_view message, std::string_view level) {
    const CancelToken* run = t_worker_of;
    if (run == nullptr) {
        write_line(message, level);
        return;
    }
    // A worker's line is emitted while the run holds; after the stop it is dropped, so the
    // stop line is the last line of the run.
    const CancelToken::Hold hold = run->hold();
    if (hold) {
        write_line(message, level);
    }
}

void Log::write_line(std::string_view message, std::string_view level) {
    const std::string resolved = infer_log_level(message, level);
    const double now = clock_.now();
    std::string line = format_log_line(format_local_time(now, "%H:%M:%S"), resolved, message);
    if (TraceSink* trace = trace_.load()) {
        try {
            trace->record_diagnostic_log(resolved, std::string(message),
                                         format_local_time(now, "%Y-%m-%d %H:%M:%S"));
        } catch (const std::exception&) {
            // The trace swallows its own failures; a throwing sink must not stop the log.
        }
    }
    try {
        ui_.ui_call([this, line = std::move(line)] {
            try {
                const LogBox::Change change = box_.append(line);
                ui_.log_box_append(change.appended, change.lines_removed);
            } catch (const std::exception&) {
                // No box to write to: the line is missing from the window, not from the trace.
            }
        });
    } catch (const std::exception&) {
        // A call that cannot be posted is dropped.
    }
}

}  // namespace korvane
