/*
 * Finds template images in captures of the game and returns the centre of a match in the
 * coordinates the capture region is given in, or nothing. A search takes a capture, builds a
 * ladder of the template at the scales calibration suggests, and lets the shared ladder matcher
 * decide against a threshold. Grey, colour and transparent searches differ in how they prepare the
 * ladder, and share one memo between calls. The wait methods repeat such a search until it hits,
 * time runs out or the run stops. Exceptions inside a search are logged and turned into "not
 * found", so callers cannot tell a failure from a miss by the result.
 */
#include "recognition/image_matcher.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "diagnostics/trace.h"
#include "engine/match_engine.h"
#include "engine/score_map.h"
#include "recognition/calibration.h"
#include "recognition/match_core.h"
#include "recognition/template_store.h"
#include "support/clock.h"
#include "support/log_sink.h"
#include "support/py_format.h"

namespace korvane {

namespace {

// Seconds per slice of an interruptible pause; it bounds how long a stop request can go unnoticed
// while sleeping.
constexpr double kSlice = 0.05;

// Accepts both slash styles, so `obstacles/exit-b.png` gives `exit-b.png`. A name without a
// separator comes back whole, and one ending in a separator gives an empty string.
std::string last_component(const std::string& name) {
    const std::size_t cut = name.find_last_of("/\\");
    return cut == std::string::npos ? name : name.substr(cut + 1);
}

// The matcher reports positions relative to the captured image, so the region's origin has to be
// added back. With a region at (100, 50), a centre of (20, 30) becomes (120, 80); without a region
// the centre is returned unchanged.
platform::Point on_screen(const cv::Point& centre, const OptRegion& region) {
    platform::Point p{centre.x, centre.y};
    if (region) {
        p.x += region->x;
        p.y += region->y;
    }
    return p;
}

// Turns a failed capture into an exception, so that each search handles it in the same catch block
// as matching errors.
cv::Mat capture_or_throw(const Regions& regions, const OptRegion& region) {
    CaptureResult c = regions.capture_region(region);
    if (!c.ok()) {
        throw std::runtime_error(c.error);
    }
    return std::move(c.image);
}

const char* mode_text(MatchMode mode) {
    return mode == MatchMode::inverted ? "反相" : "原图";
}

// Starting from an explicit array makes an empty list come out as `[]` rather than null.
nlohmann::ordered_json name_list(const std::vector<std::string>& names) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& n : names) {
        list.push_back(n);
    }
    return list;
}

}  // namespace

Matcher::Matcher(Regions& regions, TemplateStore& templates, Calibration& calibration, Clock& clock,
                 LogSink& log, TraceSink& trace, const CancelToken& is_running)
    : regions_(regions),
      templates_(templates),
      calibration_(calibration),
      clock_(clock),
      log_(log),
      trace_(trace),
      is_running_(is_running) {}

MatchPosition Matcher::find_image_gray(const std::string& name, const OptRegion& region,
                                       const SearchParams& params) {
    return gray_search(GrayKind::one, {name}, region, params);
}

MatchPosition Matcher::find_any_image_gray(const std::vector<std::string>& names,
                                           const OptRegion& region, const SearchParams& params) {
    return gray_search(GrayKind::any, names, region, params);
}

// Shared body of the one-name and the list search. `kind` decides what a template that cannot be
// loaded means and how a miss is reported; the matching itself is the same for both.
MatchPosition Matcher::gray_search(GrayKind kind, const std::vector<std::string>& names,
                                   const OptRegion& region, const SearchParams& params) {
    const bool any = kind == GrayKind::any;
    const std::string operation = any ? "find_any_image_gray" : "find_image_gray";
    // A stopped run or a lost game returns before any capture is made, and leaves neither a log
    // line nor a trace event.
    if (!is_running_.running() || regions_.game_lost()) {
        return std::nullopt;
    }
    try {
        const cv::Mat capture = capture_or_throw(regions_, region);
        // The colour capture is kept next to the grey one because a miss may save it as a
        // diagnostic snapshot.
        const cv::Mat gray = to_gray_image(capture);
        const std::vector<double> scales = calibration_.get_scales_to_try(params.fast_mode);
        const double effective = calibration_.get_calibrated_gray_threshold(params.threshold);
        const std::string label = regions_.region_label(region);
        // Timing starts after the capture and the grey conversion, so the reported time covers
        // loading the templates and matching them, not grabbing the screen.
        const double started = clock_.now();

        // One prepared capture serves every scale of every name. The names are tried in
        // order and the first hit wins; a name without an image ends a one-name search, and a
        // list search skips it.
        PreparedImage prepared(gray);
        // A miss's best score and place go only to the trace.
        const MissDetail miss_detail =
            trace_.recording() ? MissDetail::best : MissDetail::decision_only;
        LadderMatch found;
        std::optional<std::string> best_name;
        for (const std::string& name : names) {
            const ImagePtr templ = templates_.load_template_gray(name);
            if (!templ) {
                if (!any) {
                    return std::nullopt;
                }
                continue;
            }
            LadderMatch next =
                match_ladder(prepared, *gray_ladders_.get(templ, scales, params.invert_mode),
                             effective, &memo_, miss_detail);
            // An error ends the whole search, including the names of a list that have not been
            // tried yet.
            if (!next.error.empty()) {
                throw std::runtime_error(next.error);
            }
            // A hit is taken whatever was stored before, while a miss replaces the stored result
            // only if it scored higher. After a stored miss of 0.60, a scored miss of 0.55 is
            // ignored, one of 0.70 replaces it, and a hit ends the loop.
            if (next.hit || (next.scored && next.score > found.score)) {
                found = std::move(next);
                best_name = name;
                if (found.hit) {
                    break;
                }
            }
        }
        // A scored miss gets a position too, but only for the trace event; the function still
        // returns nothing for it.
        const MatchPosition position =
            found.scored ? MatchPosition(on_screen(found.centre, region)) : std::nullopt;
        const std::string mode = mode_text(found.mode);

        MatchEvent ev;
        ev.kind = operation;
        ev.region_name = label;
        // Both thresholds are recorded: the one the caller asked for, and the calibrated one that
        // decided the match.
        ev.threshold = params.threshold;
        ev.effective_threshold = effective;
        ev.fast_mode = params.fast_mode;
        ev.invert_mode = params.invert_mode;
        // Seconds become whole milliseconds with the fraction dropped, so 0.0129 s is recorded as
        // 12.
        ev.elapsed_ms = static_cast<std::int64_t>(std::trunc((clock_.now() - started) * 1000.0));
        ev.hit = found.hit;
        ev.score = found.score;
        ev.scale = found.scale;
        ev.mode = mode;
        ev.position = position;

        if (found.hit) {
            // `best_name` is set here, since the loop stores it together with the hit.
            ev.name = *best_name;
            ev.template_name = best_name;
            trace_.record_diagnostic_match(ev);
            log_.log(std::string(any ? "[GrayMatchAny] 命中: " : "[GrayMatch] 命中: ") +
                     *best_name + " | 模式: " + mode +
                     " | 灰度得分: " + format_fixed(found.score, 3) + " (阈值 " +
                     repr_float(effective) + ") | 缩放比: " + format_fixed(found.scale, 3));
            return position;
        }

        // No hit at any scale (of any name).
        if (any) {
            // A missed list search is filed under the name that came closest. If no name left a
            // result, the names are joined instead, for example `a.png|b.png`, so the event still
            // tells what was searched.
            if (best_name) {
                ev.name = *best_name;
            } else {
                for (std::size_t i = 0; i < names.size(); ++i) {
                    ev.name += (i ? "|" : "") + names[i];
                }
            }
            ev.template_name = best_name;
            ev.extra["candidates"] = name_list(names);
        } else {
            // The one-name search passes a list of exactly one name, so the front element exists.
            ev.name = names.front();
            ev.template_name = names.front();
        }
        trace_.record_diagnostic_match(ev);

        nlohmann::ordered_json extra = nlohmann::ordered_json::object();
        extra["mode"] = mode;
        extra["scale"] = found.scale;
        if (any) {
            // A snapshot belongs to a single template, so a list without a best name saves none.
            if (best_name) {
                extra["candidates"] = name_list(names);
                capture_diagnostic_template_miss(*best_name, region, capture, found.score,
                                                 effective, extra);
            }
        } else {
            capture_diagnostic_template_miss(names.front(), region, capture, found.score, effective,
                                             extra);
        }
        return std::nullopt;
    } catch (const std::exception& e) {
        log_.log(operation + " 异常: " + e.what());
        return std::nullopt;
    }
}

// Searches an image the caller has already captured. `region` crops nothing here; it only shifts
// the result, so it must be the region the capture was taken from.
MatchPosition Matcher::find_image_in_screen(const cv::Mat& capture, const std::string& name,
                                            const OptRegion& region, const SearchParams& params) {
    try {
        PreparedImage prepared(capture);
        return colour_search(prepared, name, region, params);
    } catch (const std::exception& e) {
        log_.log(std::string("find_image_in_screen 异常: ") + e.what());
        return std::nullopt;
    }
}

// Lets exceptions through to the caller, which decides whether one failure ends the search or just
// this name. The threshold is used as given, without the calibration that grey searches apply. The
// prepared capture is passed by reference so that several names can share it.
MatchPosition Matcher::colour_search(PreparedImage& prepared, const std::string& name,
                                     const OptRegion& region, const SearchParams& params) {
    TemplateLadder ladder;
    ladder.scales = calibration_.get_scales_to_try(params.fast_mode);
    for (const double scale : ladder.scales) {
        const ImagePtr templ = templates_.get_scaled_template(name, scale).first;
        // A scale without a template still gets an entry, with an empty image, so that entries and
        // scales keep the same indexes.
        ladder.entries.push_back(LadderEntry{templ ? *templ : cv::Mat(), cv::Mat(), false});
    }
    // Nothing of a miss is reported.
    const LadderMatch found =
        match_ladder(prepared, ladder, params.threshold, &memo_, MissDetail::decision_only);
    if (!found.error.empty()) {
        throw std::runtime_error(found.error);
    }
    if (!found.hit) {
        return std::nullopt;
    }
    log_.log("[ImageMatch] 命中: " + name + " | 得分: " + format_fixed(found.score, 3) + " (阈值 " +
             repr_float(params.threshold) + ") | 缩放比: " + format_fixed(found.scale, 3));
    return on_screen(found.centre, region);
}

// Matches a template while ignoring its transparent pixels, which needs an alpha channel. The
// capture is made before the template is loaded, so a missing template costs one capture and then
// returns nothing, without a log line.
MatchPosition Matcher::find_image_transparent(const std::string& name, const OptRegion& region,
                                              const SearchParams& params) {
    if (!is_running_.running() || regions_.game_lost()) {
        return std::nullopt;
    }
    try {
        const cv::Mat capture = capture_or_throw(regions_, region);
        const ImagePtr templ = templates_.load_template_transparent(name);
        if (!templ) {
            return std::nullopt;
        }
        // Without a fourth channel there is nothing to mask, so the same capture goes through the
        // plain colour search. Its hits and errors are then logged under that search's labels.
        if (templ->channels() != 4) {
            return find_image_in_screen(capture, name, region, params);
        }
        const TemplateLadder ladder =
            masked_ladder(*templ, calibration_.get_scales_to_try(params.fast_mode));
        PreparedImage prepared(capture);
        const LadderMatch found =
            match_ladder(prepared, ladder, params.threshold, &memo_, MissDetail::decision_only);
        if (!found.error.empty()) {
            throw std::runtime_error(found.error);
        }
        if (!found.hit) {
            return std::nullopt;
        }
        log_.log("[AlphaMatch] 命中(忽略背景): " + name +
                 " | 得分: " + format_fixed(found.score, 3) + " (阈值 " +
                 repr_float(params.threshold) + ") | 缩放比: " + format_fixed(found.scale, 3));
        return on_screen(found.centre, region);
    } catch (const std::exception& e) {
        log_.log(std::string("find_image_transparent 异常: ") + e.what());
        return std::nullopt;
    }
}

// Scores two given images without a threshold, capture or log. Empty input, a template that does
// not fit into the source and a matching error all give 0.0, so that value does not prove that a
// comparison took place.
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

// Only the file name counts, not the folder: `restarta.png` and `obstacles/restarta.png` get the
// same answer. An empty name is never watched.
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

// Saves the capture of a missed search along with its numbers, but only for watched templates, so
// ordinary misses during a wait do not each ask for a snapshot. The result is whatever the trace
// returns for the request, or nothing if the template is not watched.
std::optional<std::string> Matcher::capture_diagnostic_template_miss(
    const std::string& name, const OptRegion& region, const std::optional<cv::Mat>& capture,
    std::optional<double> best_score_value, std::optional<double> threshold,
    const std::optional<nlohmann::ordered_json>& extra) {
    if (!should_capture_diagnostic_template(name)) {
        return std::nullopt;
    }
    const std::string label = regions_.region_label(region);
    std::string safe = name.empty() ? std::string("template") : last_component(name);
    // Dots are replaced so that the template's extension does not end up inside the snapshot name:
    // `obstacles/exit-b.png` gives `miss_exit-b_png`.
    std::replace(safe.begin(), safe.end(), '.', '_');

    nlohmann::ordered_json detail = nlohmann::ordered_json::object();
    detail["template"] = name;
    detail["region"] = label;
    // An absent score is written as 0.0, whereas an absent threshold is written as null, so only
    // the threshold shows that it was not given.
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
    // The key uses the full name and the region label, so templates with the same file name in
    // different folders, or one template missed in two regions, keep separate keys.
    request.dedupe_key = "miss:" + name + ":" + label;
    return trace_.capture_diagnostic_snapshot(request);
}

void Matcher::interval_sleep(Seconds interval) {
    // Written as a negated comparison so that a NaN interval returns as well as zero and negative
    // ones.
    if (!(interval.count() > 0)) {
        return;
    }
    // Slices are counted rather than compared against the clock, so the sleep is exactly
    // the interval rounded up to whole slices even where the epoch time is coarse.
    const double slices = std::ceil(interval.count() / kSlice - 1e-9);
    // The stop conditions are checked before each slice, so a pause ends at most one slice late.
    // An interval of 0.12 s is 2.4 slices and sleeps three, 0.15 s in total. The small amount
    // subtracted above keeps a quotient just over a whole number, from rounding, from adding a
    // slice.
    for (double i = 0;
         i < slices && is_running_.running() && !regions_.game_lost() && !regions_.capture_broken();
         ++i) {
        clock_.sleep(kSlice);
    }
}

// Runs `attempt` first and pauses afterwards, so a match already on screen returns without delay.
// With a timeout of 1.0 s, an interval of 0.5 s and instant attempts, it tries at 0 and 0.5 s and
// gives up at 1.0 s. A timeout of zero makes no attempt at all. The time is checked only between
// rounds, so a slow attempt can overrun the timeout, and its hit still counts.
template <class Attempt>
MatchPosition Matcher::wait_until(const SearchParams& params, Pause pause, Attempt&& attempt) {
    const double start = clock_.now();
    // A wait ends early when the game is gone or its captures have stayed black or frozen:
    // the step fails at once instead of timing out.
    while (is_running_.running() && !regions_.game_lost() && !regions_.capture_broken() &&
           clock_.now() - start < params.timeout.count()) {
        if (MatchPosition p = attempt()) {
            return p;
        }
        if (pause == Pause::sliced) {
            interval_sleep(params.interval);
        } else {
            // This pause is a single sleep, so a stop or a lost game is noticed only once the full
            // interval has passed.
            clock_.sleep(params.interval.count());
        }
    }
    return std::nullopt;
}

// Each round makes a fresh capture through the single search, which also handles its own errors; a
// failed round therefore counts as a miss and the wait goes on.
MatchPosition Matcher::wait_for_image_gray(const std::string& name, const OptRegion& region,
                                           const SearchParams& params) {
    return wait_until(params, Pause::sliced, [&] { return find_image_gray(name, region, params); });
}

MatchPosition Matcher::wait_for_any_image_gray(const std::vector<std::string>& names,
                                               const OptRegion& region,
                                               const SearchParams& params) {
    return wait_until(params, Pause::sliced,
                      [&] { return find_any_image_gray(names, region, params); });
}

// Unlike the other waits, this one pauses for the whole interval at once, so a long interval
// delays its reaction to a stop.
MatchPosition Matcher::wait_for_image_transparent(const std::string& name, const OptRegion& region,
                                                  const SearchParams& params) {
    return wait_until(params, Pause::whole,
                      [&] { return find_image_transparent(name, region, params); });
}

// Colour search for several names. The first name in list order that hits wins, even if a later
// one would score higher, so the order of `names` is a priority.
MatchPosition Matcher::wait_for_any_image(const std::vector<std::string>& names,
                                          const OptRegion& region, const SearchParams& params) {
    return wait_until(params, Pause::sliced, [&]() -> MatchPosition {
        try {
            // One capture serves all names of a round, so they are judged on the same frame and
            // the prepared image is reused.
            const cv::Mat capture = capture_or_throw(regions_, region);
            PreparedImage prepared(capture);
            for (const std::string& name : names) {
                MatchPosition p;
                try {
                    // Caught per name, so an error with one template is logged and the remaining
                    // names still get their turn on this capture.
                    p = colour_search(prepared, name, region, params);
                } catch (const std::exception& e) {
                    log_.log(std::string("find_image_in_screen 异常: ") + e.what());
                }
                if (p) {
                    return p;
                }
            }
        } catch (const std::exception& e) {
            // Reached when the capture itself fails; the round then counts as a miss and the wait
            // tries again after the pause.
            log_.log(std::string("wait_for_any_image 异常: ") + e.what());
        }
        return std::nullopt;
    });
}

}  // namespace korvane
