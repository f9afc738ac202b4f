#pragma once

// The calls through which recognition and flows report to the diagnostic trace. Every call
// does nothing while no trace session is open. NullTrace is the sink when diagnostics are
// not wired.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "platform/platform.h"

namespace korvane {

// One template search, with the defaults of an events.jsonl line where a field is unset.
struct MatchEvent {
    std::string kind;  // "find_image_gray" or "find_any_image_gray"
    std::string name;
    std::optional<std::string> region_name;
    std::optional<double> threshold;
    std::optional<double> effective_threshold;
    std::optional<bool> fast_mode;
    std::optional<bool> invert_mode;
    bool hit = false;
    std::optional<double> score;  // written as 0.0 when unset or 0
    std::optional<double> scale;  // written as 1.0 when unset or 0
    std::string mode = "原图";
    std::optional<std::string> template_name;
    std::optional<platform::Point> position;
    std::optional<std::int64_t> elapsed_ms;
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();  // written when non-empty
};

struct SnapshotRequest {
    std::string name;
    std::optional<platform::Rect> region;
    std::optional<cv::Mat> image_bgr;  // captured now from `region` when absent
    std::optional<std::string> reason;
    std::string level = "WARN";
    nlohmann::ordered_json meta = nlohmann::ordered_json::object();
    std::optional<std::string> dedupe_key;
};

class TraceSink {
  public:
    virtual ~TraceSink() = default;
    // `ts` is the local time text "%Y-%m-%d %H:%M:%S"; empty means now.
    virtual void record_diagnostic_log(const std::string& level, const std::string& message,
                                       const std::string& ts = {}) = 0;
    virtual void record_diagnostic_match(const MatchEvent& event) = 0;
    // The path of the PNG written, or none.
    virtual std::optional<std::string> capture_diagnostic_snapshot(
        const SnapshotRequest& request) = 0;
    // Whether match events and snapshots are kept at the moment (a session is running);
    // when not, what a search records of a miss beyond the miss itself goes nowhere.
    virtual bool recording() { return true; }
};

class NullTrace final : public TraceSink {
  public:
    bool recording() override { return false; }
    void record_diagnostic_log(const std::string&, const std::string&,
                               const std::string& = {}) override {}
    void record_diagnostic_match(const MatchEvent&) override {}
    std::optional<std::string> capture_diagnostic_snapshot(const SnapshotRequest&) override {
        return std::nullopt;
    }
};

}  // namespace korvane
