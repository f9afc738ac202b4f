#pragma once

// The diagnostic trace: while a session is open, every log line, every gray template search
// and the snapshots of failed recognitions are written to a report folder
// debug/diagnostics/<start stamp>/ in the application folder; finishing the session adds
// summary.json and report.txt.
//
// One mutex guards the session pointer, every file write, the counters and the finish, so
// the calls may come from any thread. A call without an open session does nothing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "diagnostics/report.h"
#include "diagnostics/trace.h"
#include "platform/platform.h"
#include "support/clock.h"
#include "support/log_sink.h"

namespace korvane {

#ifdef _WIN32
inline constexpr const char* kPlatformLineEnd = "\r\n";
#else
inline constexpr const char* kPlatformLineEnd = "\n";
#endif

// The state of an open session.
struct DiagnosticTraceRecord {
    std::string session_name;
    std::filesystem::path report_dir;
    std::filesystem::path events_path;
    std::filesystem::path logs_path;
    std::filesystem::path captures_dir;
    std::string started_at;
    std::int64_t event_count = 0;
    std::int64_t hit_count = 0;
    std::int64_t miss_count = 0;
    std::int64_t log_count = 0;
    nlohmann::ordered_json log_levels = nlohmann::ordered_json::object();
    std::int64_t capture_count = 0;
    std::set<std::string> capture_keys;
    std::vector<CaptureRecord> captures;
};

class DiagnosticTrace final : public TraceSink {
  public:
    // Takes a capture of a region (none: the whole virtual desktop); may throw or return an
    // empty image on failure.
    using CaptureFunction = std::function<cv::Mat(std::optional<platform::Rect>)>;
    // The window measures or the calibration record as a JSON object (empty when none).
    using InfoProvider = std::function<nlohmann::ordered_json()>;

    // `log_sink` receives the trace's own "[Diagnostic] ..." lines; in the bot it is the log
    // channel, which hands every line back to record_diagnostic_log on the calling thread.
    DiagnosticTrace(std::filesystem::path app_dir, Clock& clock, LogSink& log_sink,
                    CaptureFunction capture, InfoProvider window_info, InfoProvider calibration,
                    std::string line_end = kPlatformLineEnd);

    // Opens a session when `diagnostic_mode_on`; true when one was opened. A session still
    // open is finished first. A report folder that cannot be created is logged once and the
    // run goes on without a trace.
    bool start_diagnostic_trace_session(const std::string& session_name, bool diagnostic_mode_on);
    // Creates a new report folder named by the current local time (with "_2", "_3", ... when
    // that name is taken) and returns it; none when it cannot be created.
    std::optional<std::filesystem::path> create_diagnostic_report_dir();

    void record_diagnostic_log(const std::string& level, const std::string& message,
                               const std::string& ts = {}) override;
    void record_diagnostic_match(const MatchEvent& event) override;
    std::optional<std::string> capture_diagnostic_snapshot(const SnapshotRequest& request) override;
    bool recording() override;

    // Writes summary.json and report.txt, logs the saved folder and closes the session.
    void finish_diagnostic_trace_session();

    // A copy of the open session's record, none when no session is open.
    std::optional<DiagnosticTraceRecord> diagnostic_trace() const;

  private:
    struct Session {
        DiagnosticTraceRecord record;
        bool finishing = false;  // report made; only the closing log lines are still taken
    };

    std::optional<std::filesystem::path> create_report_dir(std::string& error);
    std::string now_text() const;
    nlohmann::ordered_json provided(const InfoProvider& provider) const;
    // Writes report.txt; the error text on failure.
    std::optional<std::string> write_report(const Session& session,
                                            const nlohmann::ordered_json& summary) const;

    std::filesystem::path app_dir_;
    Clock& clock_;
    LogSink& log_sink_;
    CaptureFunction capture_;
    InfoProvider window_info_;
    InfoProvider calibration_;
    std::string line_end_;

    mutable std::mutex mutex_;
    std::shared_ptr<Session> trace_;  // none while no session is open
};

}  // namespace korvane
