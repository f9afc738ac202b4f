#pragma once

// The visual report of a diagnostic session (report.html): one self-contained page with the
// run's timeline, every snapshot with the boxes of the searches around it drawn in, and a
// plot of scores against thresholds per reference image. No network, no script: pictures
// are embedded as data URIs, plots as inline SVG.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/report.h"

namespace korvane {

struct HtmlReportInput {
    nlohmann::ordered_json summary = nlohmann::ordered_json::object();
    std::vector<CaptureRecord> captures;
    std::vector<nlohmann::ordered_json> events;
    std::vector<nlohmann::ordered_json> logs;
    // Where the reference images are, for the size of a search's box.
    std::filesystem::path images_dir;
};

// Longest side of an embedded picture, in pixels.
inline constexpr int kReportPictureSide = 640;

[[nodiscard]] std::string build_html_report(const HtmlReportInput& input);

// "&", "<", ">", '"' and "'" as entities.
[[nodiscard]] std::string html_escape(std::string_view text);
// Standard base64 with padding.
[[nodiscard]] std::string base64_encode(std::string_view bytes);

}  // namespace korvane
