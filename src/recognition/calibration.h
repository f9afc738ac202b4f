#pragma once

// The match calibration: measures once per window size the scale at which the game draws
// its interface (from the best of a set of anchor images) and the picture's sharpness, and
// turns them into the preferred scale that heads every ladder and a small negative offset on
// every gray threshold. The record is published as one immutable snapshot.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvane {

class Clock;
class LogSink;
class Regions;
class TemplateStore;
class UiPort;

struct MatchCalibration {
    std::string state = "idle";
    std::string status = "未校准";
    std::string detail = "等待游戏窗口";
    double preferred_scale = 1.0;
    double gray_threshold_offset = 0.0;
    double edge_bias = 0.0;
    double sharpness = 0.0;
    double brightness = 0.0;
    std::string anchor;
    double anchor_score = 0.0;
    std::optional<std::pair<int, int>> window_signature;
    double updated_at = 0.0;

    // Every key, in record order (window_signature as [w, h] or null).
    nlohmann::ordered_json to_json() const;
};

// The anchor images, in search order.
inline constexpr const char* kCalibrationAnchors[] = {
    "collectionjournal.png", "eventlab.png",  "continue-b.png",
    "continue-w.png",        "horizon6.png",  "buyandsell-w.png",
    "designpaint-w.png",     "choosecar.png", "rc.png"};

// Where the calibration status is shown: called with the texts and the status colour read
// at posting time; an implementation posts them to the UI thread.
class CalibrationView {
  public:
    virtual ~CalibrationView() = default;
    virtual void show_calibration(const std::string& status, const std::string& colour,
                                  const std::string& detail) = 0;
};

class NullCalibrationView final : public CalibrationView {
  public:
    void show_calibration(const std::string&, const std::string&, const std::string&) override {}
};

// Posts the texts and the colour to the window through UiPort::ui_call, as a
// CalibrationStatus; a failure there is ignored.
class UiPortCalibrationView final : public CalibrationView {
  public:
    explicit UiPortCalibrationView(UiPort& ui) : ui_(ui) {}
    void show_calibration(const std::string& status, const std::string& colour,
                          const std::string& detail) override;

  private:
    UiPort& ui_;
};

// The display colour of a state ("#D29922" for unknown states).
std::string calibration_state_colour(std::string_view state);
// The candidate scales for a frame `width` pixels wide.
std::vector<double> calibration_candidate_scales(double width);

// The outcome of a measurement, before it is written into the record.
struct CalibrationOutcome {
    std::string state, status, detail, anchor;
    double preferred_scale = 1.0, gray_threshold_offset = 0.0, edge_bias = 0.0, anchor_score = 0.0;
};
struct AnchorBest {
    std::string anchor;
    double scale = 1.0;
    double score = 0.0;
};
CalibrationOutcome decide_calibration(double sharpness, double brightness,
                                      const std::optional<AnchorBest>& best);

class Calibration {
  public:
    Calibration(Regions& regions, TemplateStore& templates, Clock& clock, LogSink& log,
                CalibrationView& view);

    void init_match_calibration();
    void update_match_calibration_ui();
    void set_match_calibration_state(const std::string& state, const std::string& status,
                                     const std::string& detail);
    // True when the record is valid for the current frame (calibrated, fallback or reused).
    bool calibrate_match_profile();

    std::shared_ptr<const MatchCalibration> match_calibration() const;

    std::vector<double> get_scales_to_try(bool fast_mode = true) const;
    double get_calibrated_gray_threshold(double threshold) const;

  private:
    void publish(MatchCalibration record);

    Regions& regions_;
    TemplateStore& templates_;
    Clock& clock_;
    LogSink& log_;
    CalibrationView& view_;
    mutable std::mutex mutex_;
    std::shared_ptr<const MatchCalibration> record_;
};

}  // namespace korvane
