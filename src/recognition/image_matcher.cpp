#include "recognition/image_matcher.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "diagnostics/trace.h"
#include "engine/match_engine.h"
#include "engine/score_map.h"
#include "recognition/calibration.h"
#include "recognition/template_store.h"
#include "support/clock.h"
#include "support/log_sink.h"
#include "support/py_format.h"

namespace korvane {

namespace {

constexpr double kSlice = 0.05;

std::string last_component(const std::string& name) {
    const std::size_t cut = name.find_last_of("/\\");
    return cut == std::string::npos ? name : name.substr(cut + 1);
}

platform::Point centre_of(const cv::Point& loc, const cv::Mat& templ, const OptRegion& region) {
    platform::Point p{loc.x + templ.cols / 2, loc.y + templ.rows / 2};
    if (region) {
        p.x += region->x;
        p.y += region->y;
    }
    return p;
}

cv::Mat capture_or_throw(const Regions& regions, const OptRegion& region) {
    CaptureResult c = regions.capture_region(region);
    if (!c.ok()) {
        throw std::runtime_error(c.error);
    }
    return std::move(c.image);
}

// The gray template at a scale: the template itself for exactly 1.0.
ImagePtr gray_at_scale(const ImagePtr& templ, double scale) {
    return scale == 1.0 ? templ : scale_template(*templ, scale);
}

nlohmann::ordered_json name_list(const std::vector<std::string>& names) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& n : names) {
        list.push_back(n);
    }
    return list;
}

}  // namespace

Matcher::Matcher(Regions& regions, TemplateStore& templates, Calibration& calibration, Clock& clock,
                 LogSink& log, TraceSink& trace, const RunFlag& is_running)
    : regions_(regions),
      templates_(templates),
      calibration_(calibration),
      clock_(clock),
      log_(log),
      trace_(trace),
      is_running_(is_running) {}

MatchPosition Matcher::find_image_gray(const std::string& name, const OptRegion& region,
                                       double threshold, bool fast_mode, bool invert_mode) {
    return gray_search("find_image_gray", {name}, region, threshold, fast_mode, invert_mode);
}

MatchPosition Matcher::find_any_image_gray(const std::vector<std::string>& names,
                                           const OptRegion& region, double threshold,
                                           bool fast_mode, bool invert_mode) {
    return gray_search("find_any_image_gray", names, region, threshold, fast_mode, invert_mode);
}

MatchPosition Matcher::gray_search(const std::string& kind, const std::vector<std::string>& names,
                                   const OptRegion& region, double threshold, bool fast_mode,
                                   bool invert_mode) {
    if (!is_running_.load()) {
        return std::nullopt;
    }
    const bool any = kind == "find_any_image_gray";
    try {
        const cv::Mat capture = capture_or_throw(regions_, region);
        const cv::Mat gray = to_gray_image(capture);
        const std::vector<double> scales = calibration_.get_scales_to_try(fast_mode);
        const double effective = calibration_.get_calibrated_gray_threshold(threshold);
        const std::string label = regions_.region_label(region);
        const double started = clock_.now();

        double best_score_so_far = 0.0;
        double best_scale = 1.0;
        std::string best_mode = "原图";
        MatchPosition best_position;
        std::optional<std::string> best_name;

        auto event_base = [&](const std::string& event_name) {
            MatchEvent ev;
            ev.kind = kind;
            ev.name = event_name;
            ev.region_name = label;
            ev.threshold = threshold;
            ev.effective_threshold = effective;
            ev.fast_mode = fast_mode;
            ev.invert_mode = invert_mode;
            ev.elapsed_ms =
                static_cast<std::int64_t>(std::trunc((clock_.now() - started) * 1000.0));
            return ev;
        };
        auto report_hit = [&](const std::string& hit_name, double score, double scale,
                              const std::string& mode, const platform::Point& position) {
            MatchEvent ev = event_base(hit_name);
            ev.hit = true;
            ev.score = score;
            ev.scale = scale;
            ev.mode = mode;
            ev.template_name = hit_name;
            ev.position = position;
            trace_.record_diagnostic_match(ev);
            log_.log(std::string(any ? "[GrayMatchAny] 命中: " : "[GrayMatch] 命中: ") + hit_name +
                     " | 模式: " + mode + " | 灰度得分: " + format_fixed(score, 3) + " (阈值 " +
                     repr_float(effective) + ") | 缩放比: " + format_fixed(scale, 3));
        };

        // One prepared capture serves every scale of every name.
        PreparedImage prepared(gray);
        std::vector<LadderEntry> entries;
        for (const std::string& name : names) {
            const ImagePtr templ = templates_.load_template_gray(name);
            if (!templ) {
                if (!any) {
                    return std::nullopt;
                }
                continue;
            }
            entries.clear();
            for (const double scale : scales) {
                const ImagePtr scaled = gray_at_scale(templ, scale);
                entries.push_back(
                    LadderEntry{scaled ? *scaled : cv::Mat(), cv::Mat(), invert_mode});
            }
            const LadderOutcome found = prepared.search(entries, effective);
            if (!found.error.empty()) {
                throw std::runtime_error(found.error);
            }
            if (found.index < 0) {
                continue;
            }
            const std::string mode = found.mode == MatchMode::inverted ? "反相" : "原图";
            const platform::Point position = centre_of(
                found.location, entries[static_cast<std::size_t>(found.index)].templ, region);
            const double scale = scales[static_cast<std::size_t>(found.index)];
            if (found.hit) {
                report_hit(name, found.score, scale, mode, position);
                return position;
            }
            if (found.score > best_score_so_far) {
                best_score_so_far = found.score;
                best_scale = scale;
                best_mode = mode;
                best_position = position;
                best_name = name;
            }
        }

        // No hit at any scale (of any name).
        std::string miss_name;
        if (any) {
            if (best_name) {
                miss_name = *best_name;
            } else {
                for (std::size_t i = 0; i < names.size(); ++i) {
                    miss_name += (i ? "|" : "") + names[i];
                }
            }
        } else {
            miss_name = names.front();
        }
        MatchEvent ev = event_base(miss_name);
        ev.hit = false;
        ev.score = best_score_so_far;
        ev.scale = best_scale;
        ev.mode = best_mode;
        ev.template_name = any ? best_name : std::optional<std::string>(names.front());
        ev.position = best_position;
        if (any) {
            ev.extra["candidates"] = name_list(names);
        }
        trace_.record_diagnostic_match(ev);

        nlohmann::ordered_json extra = nlohmann::ordered_json::object();
        extra["mode"] = best_mode;
        extra["scale"] = best_scale;
        if (any) {
            if (best_name) {
                extra["candidates"] = name_list(names);
                capture_diagnostic_template_miss(*best_name, region, capture, best_score_so_far,
                                                 effective, extra);
            }
        } else {
            capture_diagnostic_template_miss(names.front(), region, capture, best_score_so_far,
                                             effective, extra);
        }
        return std::nullopt;
    } catch (const std::exception& e) {
        log_.log(kind + " 异常: " + e.what());
        return std::nullopt;
    }
}

MatchPosition Matcher::find_image_in_screen(const cv::Mat& capture, const std::string& name,
                                            const OptRegion& region, double threshold,
                                            bool fast_mode) {
    try {
        PreparedImage prepared(capture);
        return colour_search(prepared, name, region, threshold, fast_mode);
    } catch (const std::exception& e) {
        log_.log(std::string("find_image_in_screen 异常: ") + e.what());
        return std::nullopt;
    }
}

MatchPosition Matcher::colour_search(PreparedImage& prepared, const std::string& name,
                                     const OptRegion& region, double threshold, bool fast_mode) {
    const std::vector<double> scales = calibration_.get_scales_to_try(fast_mode);
    std::vector<LadderEntry> entries;
    for (const double scale : scales) {
        const ImagePtr templ = templates_.get_scaled_template(name, scale).first;
        entries.push_back(LadderEntry{templ ? *templ : cv::Mat(), cv::Mat(), false});
    }
    const LadderOutcome found = prepared.search(entries, threshold);
    if (!found.error.empty()) {
        throw std::runtime_error(found.error);
    }
    if (!found.hit) {
        return std::nullopt;
    }
    log_.log("[ImageMatch] 命中: " + name + " | 得分: " + format_fixed(found.score, 3) + " (阈值 " +
             repr_float(threshold) +
             ") | 缩放比: " + format_fixed(scales[static_cast<std::size_t>(found.index)], 3));
    return centre_of(found.location, entries[static_cast<std::size_t>(found.index)].templ, region);
}

MatchPosition Matcher::find_image_transparent(const std::string& name, const OptRegion& region,
                                              double threshold, bool fast_mode) {
    if (!is_running_.load()) {
        return std::nullopt;
    }
    try {
        const cv::Mat capture = capture_or_throw(regions_, region);
        const ImagePtr templ = templates_.load_template_transparent(name);
        if (!templ) {
            return std::nullopt;
        }
        if (templ->channels() != 4) {
            return find_image_in_screen(capture, name, region, threshold, fast_mode);
        }
        const std::vector<double> scales = calibration_.get_scales_to_try(fast_mode);
        std::vector<LadderEntry> entries;
        for (const double scale : scales) {
            const ImagePtr scaled = scale_template(*templ, scale);
            if (!scaled || scaled->empty()) {
                entries.emplace_back();
                continue;
            }
            // The colour channels are matched; the alpha channel says which pixels count.
            std::vector<cv::Mat> planes;
            cv::split(*scaled, planes);
            LadderEntry entry;
            entry.mask = planes[3];
            planes.pop_back();
            cv::merge(planes, entry.templ);
            entries.push_back(std::move(entry));
        }
        PreparedImage prepared(capture);
        const LadderOutcome found = prepared.search(entries, threshold);
        if (!found.error.empty()) {
            throw std::runtime_error(found.error);
        }
        if (found.hit) {
            log_.log(
                "[AlphaMatch] 命中(忽略背景): " + name +
                " | 得分: " + format_fixed(found.score, 3) + " (阈值 " + repr_float(threshold) +
                ") | 缩放比: " + format_fixed(scales[static_cast<std::size_t>(found.index)], 3));
            return centre_of(found.location, entries[static_cast<std::size_t>(found.index)].templ,
                             region);
        }
        return std::nullopt;
    } catch (const std::exception& e) {
        log_.log(std::string("find_image_transparent 异常: ") + e.what());
        return std::nullopt;
    }
}

double Matcher::match_template_score(const cv::Mat& source, const cv::Mat& templ) const {
    if (source.empty() || templ.empty() || !template_fits(templ, source)) {
        return 0.0;
    }
    try {
        return best_score(source, templ).score;
    } catch (const std::exception&) {
        return 0.0;
    }
}

bool Matcher::should_capture_diagnostic_template(const std::string& name) {
    if (name.empty()) {
        return false;
    }
    const std::string base = last_component(name);
    for (const char* watched : kWatchedTemplates) {
        if (base == watched) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> Matcher::capture_diagnostic_template_miss(
    const std::string& name, const OptRegion& region, const std::optional<cv::Mat>& capture,
    std::optional<double> best_score_value, std::optional<double> threshold,
    const std::optional<nlohmann::ordered_json>& extra) {
    if (!should_capture_diagnostic_template(name)) {
        return std::nullopt;
    }
    const std::string label = regions_.region_label(region);
    std::string safe = name.empty() ? std::string("template") : last_component(name);
    std::replace(safe.begin(), safe.end(), '.', '_');

    nlohmann::ordered_json detail = nlohmann::ordered_json::object();
    detail["template"] = name;
    detail["region"] = label;
    detail["best_score"] = py_round(best_score_value.value_or(0.0), 4);
    if (threshold) {
        detail["threshold"] = *threshold;
    } else {
        detail["threshold"] = nullptr;
    }
    if (extra) {
        detail["extra"] = *extra;
    }
    SnapshotRequest request;
    request.name = "miss_" + safe;
    request.region = region;
    if (capture) {
        request.image_bgr = *capture;
    }
    request.reason = "关键模板未命中: " + name;
    request.level = "WARN";
    request.meta = std::move(detail);
    request.dedupe_key = "miss:" + name + ":" + label;
    return trace_.capture_diagnostic_snapshot(request);
}

void Matcher::interval_sleep(double interval) {
    if (!(interval > 0)) {
        return;
    }
    // Slices are counted rather than compared against the clock, so the sleep is exactly
    // the interval rounded up to whole slices even where the epoch time is coarse.
    const double slices = std::ceil(interval / kSlice - 1e-9);
    for (double i = 0; i < slices && is_running_.load(); ++i) {
        clock_.sleep(kSlice);
    }
}

MatchPosition Matcher::wait_for_image_gray(const std::string& name, const OptRegion& region,
                                           double threshold, double timeout, double interval,
                                           bool fast_mode, bool invert_mode) {
    const double start = clock_.now();
    while (is_running_.load() && clock_.now() - start < timeout) {
        MatchPosition p = find_image_gray(name, region, threshold, fast_mode, invert_mode);
        if (p) {
            return p;
        }
        interval_sleep(interval);
    }
    return std::nullopt;
}

MatchPosition Matcher::wait_for_any_image_gray(const std::vector<std::string>& names,
                                               const OptRegion& region, double threshold,
                                               double timeout, double interval, bool fast_mode,
                                               bool invert_mode) {
    const double start = clock_.now();
    while (is_running_.load() && clock_.now() - start < timeout) {
        MatchPosition p = find_any_image_gray(names, region, threshold, fast_mode, invert_mode);
        if (p) {
            return p;
        }
        interval_sleep(interval);
    }
    return std::nullopt;
}

MatchPosition Matcher::wait_for_image_transparent(const std::string& name, const OptRegion& region,
                                                  double threshold, double timeout, double interval,
                                                  bool fast_mode) {
    const double start = clock_.now();
    while (is_running_.load() && clock_.now() - start < timeout) {
        MatchPosition p = find_image_transparent(name, region, threshold, fast_mode);
        if (p) {
            return p;
        }
        clock_.sleep(interval);
    }
    return std::nullopt;
}

MatchPosition Matcher::wait_for_any_image(const std::vector<std::string>& names,
                                          const OptRegion& region, double threshold, double timeout,
                                          double interval, bool fast_mode) {
    const double start = clock_.now();
    while (is_running_.load() && clock_.now() - start < timeout) {
        try {
            const cv::Mat capture = capture_or_throw(regions_, region);
            PreparedImage prepared(capture);
            for (const std::string& name : names) {
                MatchPosition p;
                try {
                    p = colour_search(prepared, name, region, threshold, fast_mode);
                } catch (const std::exception& e) {
                    log_.log(std::string("find_image_in_screen 异常: ") + e.what());
                }
                if (p) {
                    return p;
                }
            }
        } catch (const std::exception& e) {
            log_.log(std::string("wait_for_any_image 异常: ") + e.what());
        }
        interval_sleep(interval);
    }
    return std::nullopt;
}

}  // namespace korvane
