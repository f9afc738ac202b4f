// Fuzz target for the diagnostic report's read-back of events.jsonl and logs.jsonl lines.
// Built and run by scripts/fuzz; replayed over its corpus by the test suites.
// The first byte chooses whether a leading byte-order mark is skipped; the rest is the file.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "diagnostics/report.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool skip_bom = (data[0] & 1) != 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto objects = korvane::read_json_lines(text, skip_bom);
    for (const auto& object : objects) {
        if (!object.is_object()) {
            __builtin_trap();
        }
    }
    korvane::CaptureRecord capture;
    capture.name = "fuzz";
    capture.file = "captures/001_fuzz.png";
    if (!objects.empty()) {
        capture.meta = objects.front();
    }
    const auto summary = objects.empty() ? nlohmann::ordered_json::object() : objects.back();
    const auto lines = korvane::build_report_lines(summary, {capture}, objects, objects);
    (void)korvane::join_report_lines(lines, "\r\n");
    return 0;
}
