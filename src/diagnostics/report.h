#pragma once

// The text report of a diagnostic session (report.txt), built from the summary object, the
// snapshots kept in memory and the event and log lines read back from disk.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.h"

namespace korvane {

// One snapshot written during a session (kept in memory only).
struct CaptureRecord {
    std::string ts;  // local time "%Y-%m-%d %H:%M:%S"
    std::string kind = "capture";
    std::string name;
    std::string level = "WARN";
    std::optional<std::string> reason;
    std::string file;  // full path of the PNG, UTF-8
    std::optional<platform::Rect> region;
    nlohmann::ordered_json meta = nlohmann::ordered_json::object();
};

// The JSON objects of a JSON-lines text, in order. Lines end at "\n", "\r\n" or "\r"; blank
// lines, lines that are not valid UTF-8 or not valid JSON, and JSON values other than
// objects are skipped. With `skip_bom` a byte-order mark at the very start is ignored.
std::vector<nlohmann::ordered_json> read_json_lines(std::string_view text, bool skip_bom);

// The report's lines, without line ends.
std::vector<std::string> build_report_lines(const nlohmann::ordered_json& summary,
                                            const std::vector<CaptureRecord>& captures,
                                            const std::vector<nlohmann::ordered_json>& events,
                                            const std::vector<nlohmann::ordered_json>& logs);

// The lines joined by `line_end` (also every line feed inside a line becomes `line_end`), no
// line end after the last line.
std::string join_report_lines(const std::vector<std::string>& lines, std::string_view line_end);

}  // namespace korvane
