/*
 * Measures how large and how sharp the game draws its interface, and keeps the result as a shared
 * snapshot for the searches. A calibration captures the full region, scores the anchor templates
 * at the candidate scales and lets decide_calibration turn the best hit into a scale, a threshold
 * offset and a status. Updates copy the record under the mutex and swap the pointer, so a reader's
 * older snapshot never changes. The view is refreshed only after the mutex is released, because
 * the refresh locks it again.
 */
#include "recognition/calibration.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "engine/match_engine.h"
#include "engine/score_map.h"
#include "recognition/regions.h"
#include "recognition/scale_ladder.h"
#include "recognition/template_store.h"
#include "support/clock.h"
#include "support/log_sink.h"
#include "support/py_format.h"
#include "support/ui_port.h"

namespace korvane {

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
nlohmann::ordered_json MatchCalibration::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["state"] = state;
    j["status"] = status;
    j["detail"] = detail;
    j["preferred_scale"] = preferred_scale;
    j["gray_threshold_offset"] = gray_threshold_offset;
    j["edge_bias"] = edge_bias;
    j["sharpness"] = sharpness;
    j["brightness"] = brightness;
    j["anchor"] = anchor;
    j["anchor_score"] = anchor_score;
    if (window_signature) {
        j["window_signature"] =
            nlohmann::ordered_json::array({window_signature->first, window_signature->second});
    } else {
        j["window_signature"] = nullptr;
    }
    j["updated_at"] = updated_at;
    return j;
}

void UiPortCalibrationView::show_calibration(const std::string& status, const std::string& colour,
                                             const std::string& detail) {
    UiPort* ui = &ui_;
    // The call may run after this method has returned, so it owns copies of the texts and points
    // at the port, not at this view. The port must outlive it.
    ui_.ui_call([ui, shown = CalibrationStatus{status, colour, detail}] {
        try {
            ui->show_calibration_status(shown);
        } catch (...) {
        }
    });
}

std::string calibration_state_colour(std::string_view state) {
    if (state == "ready") {
        return "#238636";
    }
    if (state == "fallback") {
        return "#9A6700";
    }
    if (state == "error") {
        return "#DA3633";
    }
    return "#D29922";
}

// The unscaled size comes first, then the frame width against three reference widths, then small
// steps around 1.0. A width of 1920 proposes 1.2, 1.0 and 0.75 from the divisions.
std::vector<double> calibration_candidate_scales(double width) {
    std::vector<double> out;
    for (const double v : {1.0, width / 1600.0, width / 1920.0, width / 2560.0, 0.995, 1.005, 0.99,
                           1.01, 0.985, 1.015, 0.97, 1.03, 0.95, 1.05}) {
        append_scale_candidate(out, v);
    }
    return out;
}

// Starts from the fallback outcome and upgrades it only when an anchor reached 0.58. A weaker
// anchor is still reported by name and score, but the scale stays 1.0.
CalibrationOutcome decide_calibration(double sharpness, double brightness,
                                      const std::optional<AnchorBest>& best) {
    CalibrationOutcome o;
    o.preferred_scale = 1.0;
    o.anchor = "none";
    o.anchor_score = 0.0;
    o.state = "fallback";
    o.status = "兜底模式";
    if (best) {
        o.anchor = best->anchor;
        o.anchor_score = best->score;
        if (best->score >= 0.58) {
            o.preferred_scale = best->scale;
            o.state = "ready";
            o.status = "已校准";
        }
    }
    // The less sharp the picture, the lower the threshold: sharpness 150 gives -0.04, and an
    // anchor score of 0.60 takes off another 0.02, so -0.06 in total, although 0.60 already counts
    // as ready.
    double offset = 0.0;
    if (sharpness < 120) {
        offset -= 0.06;
    } else if (sharpness < 180) {
        offset -= 0.04;
    } else if (sharpness < 260) {
        offset -= 0.02;
    }
    if (o.anchor_score < 0.62) {
        offset -= 0.02;
    }
    // The strongest reductions, -0.06 and -0.02, add up to the lower bound.
    o.gray_threshold_offset = std::clamp(offset, -0.08, 0.02);
    o.edge_bias = (sharpness < 140 || brightness < 55 || brightness > 210) ? 1.0 : 0.0;
    o.detail = "scale=" + format_fixed(o.preferred_scale, 3) +
               " | threshold=" + format_fixed_signed(o.gray_threshold_offset, 2) +
               " | sharp=" + format_fixed(sharpness, 0) + " | anchor=" + o.anchor + " " +
               format_fixed(o.anchor_score, 2);
    return o;
}

Calibration::Calibration(Regions& regions, TemplateStore& templates, Clock& clock, LogSink& log,
                         CalibrationView& view)
    : regions_(regions),
      templates_(templates),
      clock_(clock),
      log_(log),
      view_(view),
      record_(std::make_shared<const MatchCalibration>()) {}

// The lock covers only the copy of the pointer. The caller's snapshot stays alive after a newer
// one is published.
std::shared_ptr<const MatchCalibration> Calibration::match_calibration() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return record_;
}

void Calibration::publish(MatchCalibration record) {
    auto next = std::make_shared<const MatchCalibration>(std::move(record));
    std::lock_guard<std::mutex> lock(mutex_);
    record_ = std::move(next);
}

// The defaults carry no window signature, so the next calibrate_match_profile measures again.
void Calibration::init_match_calibration() {
    publish(MatchCalibration{});
}

void Calibration::update_match_calibration_ui() {
    const auto rec = match_calibration();
    view_.show_calibration(rec->status, calibration_state_colour(rec->state), rec->detail);
}

// Changes only the three display fields. Scale and offset carry over, so searches running during a
// new calibration keep the previous values.
void Calibration::set_match_calibration_state(const std::string& state, const std::string& status,
                                              const std::string& detail) {
    {
        // Reading and replacing share one lock, otherwise an update from another thread in between
        // would be overwritten.
        std::lock_guard<std::mutex> lock(mutex_);
        MatchCalibration next = *record_;
        next.state = state;
        next.status = status;
        next.detail = detail;
        record_ = std::make_shared<const MatchCalibration>(std::move(next));
    }
    update_match_calibration_ui();
}

// Until the game's region is known, the width of the primary screen stands in for it.
std::vector<double> Calibration::get_scales_to_try(bool fast_mode) const {
    const std::optional<Region> full = regions_.region(RegionName::full);
    const double width = full ? static_cast<double>(full->width)
                              : static_cast<double>(regions_.screen().primary_size().width);
    return build_scale_ladder(width, match_calibration()->preferred_scale, fast_mode);
}

double Calibration::get_calibrated_gray_threshold(double threshold) const {
    return calibrated_gray_threshold(threshold, match_calibration()->gray_threshold_offset);
}

bool Calibration::calibrate_match_profile() {
    const std::optional<Region> full = regions_.region(RegionName::full);
    if (!full) {
        set_match_calibration_state("error", "校准失败", "未获取到游戏窗口区域");
        return false;
    }
    const std::pair<int, int> signature{full->width, full->height};
    {
        const auto rec = match_calibration();
        // An empty signature equals no size, so a fresh record is always measured. For an
        // unchanged size the record is reused while its age is below 20.0; at exactly 20.0 the
        // measurement runs again.
        if (rec->window_signature == signature && clock_.now() - rec->updated_at < 20.0) {
            update_match_calibration_ui();
            return true;
        }
    }
    const std::string size_text =
        std::to_string(signature.first) + "x" + std::to_string(signature.second);
    set_match_calibration_state("running", "校准中",
                                "窗口 " + size_text + "，正在分析模板缩放与清晰度");
    log_.log("[Calibration] 开始自适应校准，窗口 " + size_text);

    try {
        CaptureResult capture = regions_.capture_region(*full);
        if (!capture.ok()) {
            throw std::runtime_error(capture.error);
        }
        const cv::Mat gray = to_gray_image(capture.image);
        cv::Mat laplacian;
        // Float output keeps the negative responses, which an 8-bit result would clip to 0. The
        // squared deviation below is the variance of the Laplacian, which grows with fine detail.
        cv::Laplacian(gray, laplacian, CV_64F);
        cv::Scalar mean, stddev;
        cv::meanStdDev(laplacian, mean, stddev);
        const double sharpness = stddev[0] * stddev[0];
        const double brightness = cv::mean(gray)[0];

        std::optional<AnchorBest> best;
        PreparedImage prepared(gray);
        const std::vector<double> scales =
            calibration_candidate_scales(static_cast<double>(signature.first));
        for (const char* anchor : kCalibrationAnchors) {
            const ImagePtr templ = templates_.load_template_gray(anchor);
            if (!templ) {
                continue;
            }
            for (const double scale : scales) {
                // At exactly 1.0 the loaded template is used without resampling.
                ImagePtr scaled = scale == 1.0 ? templ : scale_template(*templ, scale);
                if (!scaled || !template_fits(*scaled, gray)) {
                    continue;
                }
                const double score = best_score(prepared, *scaled).score;
                // Strictly greater, so on a tie the earlier anchor and scale stay. No score ends
                // the loops early.
                if (!best || score > best->score) {
                    best = AnchorBest{anchor, scale, score};
                }
            }
        }
        const CalibrationOutcome o = decide_calibration(sharpness, brightness, best);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            MatchCalibration next = *record_;
            next.state = o.state;
            next.status = o.status;
            next.detail = o.detail;
            next.preferred_scale = o.preferred_scale;
            next.gray_threshold_offset = o.gray_threshold_offset;
            next.edge_bias = o.edge_bias;
            next.sharpness = sharpness;
            next.brightness = brightness;
            next.anchor = o.anchor;
            next.anchor_score = o.anchor_score;
            next.window_signature = signature;
            next.updated_at = clock_.now();
            record_ = std::make_shared<const MatchCalibration>(std::move(next));
        }
        update_match_calibration_ui();
        log_.log("[Calibration] " + o.status + ": scale=" + format_fixed(o.preferred_scale, 3) +
                 ", threshold=" + format_fixed_signed(o.gray_threshold_offset, 2) + ", sharp=" +
                 format_fixed(sharpness, 0) + ", brightness=" + format_fixed(brightness, 0) +
                 ", anchor=" + o.anchor + ", score=" + format_fixed(o.anchor_score, 3));
        return true;
    } catch (const std::exception& e) {
        // OpenCV errors derive from std::exception, so they arrive here like a failed capture.
        // Scale, offset and edge bias return to neutral values, so later searches run as if
        // uncalibrated.
        const std::string error = e.what();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            MatchCalibration next = *record_;
            next.state = "error";
            next.status = "校准失败";
            next.detail = "使用默认参数继续: " + error;
            next.preferred_scale = 1.0;
            next.gray_threshold_offset = 0.0;
            next.edge_bias = 0.0;
            next.window_signature = signature;
            next.updated_at = clock_.now();
            record_ = std::make_shared<const MatchCalibration>(std::move(next));
        }
        update_match_calibration_ui();
        log_.log("[Calibration] 校准失败，已回退默认参数: " + error);
        return false;
    }
}

}  // namespace korvane
