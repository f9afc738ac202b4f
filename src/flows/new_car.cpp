#include "flows/new_car.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "diagnostics/trace.h"
#include "engine/match_engine.h"
#include "engine/score_map.h"
#include "recognition/calibration.h"
#include "recognition/ladder_memo.h"
#include "recognition/template_store.h"
#include "settings/config.h"
#include "support/clock.h"
#include "support/log_sink.h"

namespace korvane {

namespace {

int trunc_int(double v) {
    return static_cast<int>(std::trunc(v));
}

int floor_int(double v) {
    return static_cast<int>(std::floor(v));
}

// A window given by its edges, truncated and clamped to the screenshot.
cv::Rect window_of(double left, double top, double right, double bottom, const cv::Mat& screen) {
    const int l = std::clamp(trunc_int(left), 0, screen.cols);
    const int t = std::clamp(trunc_int(top), 0, screen.rows);
    const int r = std::clamp(trunc_int(right), 0, screen.cols);
    const int b = std::clamp(trunc_int(bottom), 0, screen.rows);
    return {l, t, std::max(0, r - l), std::max(0, b - t)};
}

double finite_or_zero(double score) {
    return std::isfinite(score) ? score : 0.0;
}

cv::Mat to_gray(const cv::Mat& bgr) {
    cv::Mat gray;
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    return gray;
}

// The best score of `templ` in `area` once `pad` pixels are cut from each side of the
// template; 0 when the template is not more than twice the pad each way or the area is
// smaller than what is left of it.
double padded_score(const cv::Mat& area, const cv::Mat& templ, int pad) {
    if (templ.rows <= 2 * pad || templ.cols <= 2 * pad) {
        return 0.0;
    }
    const cv::Mat inner = templ(cv::Rect(pad, pad, templ.cols - 2 * pad, templ.rows - 2 * pad));
    if (area.cols < inner.cols || area.rows < inner.rows) {
        return 0.0;
    }
    return finite_or_zero(best_score(area, inner).score);
}

// Where tag points are kept: a point left of 0.2 W, above 0.18 H or below 0.9 H is dropped.
struct TagArea {
    int min_x = 0;
    int min_y = 0;
    int max_y = 0;
};

TagArea tag_area(int width, int height) {
    return {trunc_int(0.2 * width), trunc_int(0.18 * height), trunc_int(0.9 * height)};
}

bool in_area(const TagArea& area, int x, int y) {
    return x >= area.min_x && y >= area.min_y && y <= area.max_y;
}

// The points outside the area dropped, one point kept per cell, then sorted by row.
std::vector<StrictTagPoint> kept_points(const std::vector<StrictTagPoint>& points,
                                        const TagArea& area) {
    std::vector<StrictTagPoint> kept;
    std::set<std::pair<int, int>> cells;
    for (const StrictTagPoint& p : points) {
        if (!in_area(area, p.x, p.y)) {
            continue;
        }
        if (!cells.insert({p.x / kTagCellWidth, p.y / kTagCellHeight}).second) {
            continue;
        }
        kept.push_back(p);
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const StrictTagPoint& a, const StrictTagPoint& b) {
                         return a.y != b.y ? a.y < b.y : a.x < b.x;
                     });
    return kept;
}

// The tag points of one scale from the whole screenshot's map: every point at the tag
// threshold in row order, or the single best one at the lower threshold; then the points
// outside the area dropped and one point kept per cell.
std::vector<StrictTagPoint> tag_points(const cv::Mat& map, const TagArea& area) {
    std::vector<StrictTagPoint> points;
    for (int y = 0; y < map.rows; ++y) {
        const float* row = map.ptr<float>(y);
        for (int x = 0; x < map.cols; ++x) {
            if (std::isfinite(row[x]) && row[x] >= kStrictCar.tag) {
                points.push_back({x, y, row[x]});
            }
        }
    }
    if (points.empty()) {
        StrictTagPoint best{0, 0, -1.0};
        for (int y = 0; y < map.rows; ++y) {
            const float* row = map.ptr<float>(y);
            for (int x = 0; x < map.cols; ++x) {
                if (std::isfinite(row[x]) && row[x] > best.score) {
                    best = {x, y, row[x]};
                }
            }
        }
        if (best.score >= kStrictCar.tag_single) {
            points.push_back(best);
        }
    }
    return kept_points(points, area);
}

// The tag points of one scale from the map of the area alone (`map` holds the scores of the
// tag's windows whose top-left corner lies at `origin` and after). They are those of the
// whole screenshot's map except when no window of the area reaches the tag threshold but its
// best one reaches the lower threshold: then a window outside the area may be the single best
// one (and be dropped), and only the whole map can tell; none is returned for that case.
std::optional<std::vector<StrictTagPoint>> area_tag_points(const cv::Mat& map, cv::Point origin,
                                                           const TagArea& area) {
    std::vector<StrictTagPoint> points;
    double best = -1.0;
    const int rows = std::min(map.rows, area.max_y - origin.y + 1);
    for (int y = 0; y < rows; ++y) {
        const float* row = map.ptr<float>(y);
        for (int x = 0; x < map.cols; ++x) {
            if (!std::isfinite(row[x])) {
                continue;
            }
            best = std::max(best, static_cast<double>(row[x]));
            if (row[x] >= kStrictCar.tag) {
                points.push_back({origin.x + x, origin.y + y, row[x]});
            }
        }
    }
    if (points.empty() && best >= kStrictCar.tag_single) {
        return std::nullopt;
    }
    return kept_points(points, area);
}

cv::Mat tag_score_map(std::optional<PreparedImage>& prepared, const cv::Mat& image,
                      const cv::Mat& tag) {
    if (!prepared) {
        prepared.emplace(image);
    }
    cv::Mat map;
    std::string error;
    if (!prepared->score_map(tag, cv::Mat(), map, &error)) {
        throw std::runtime_error(error);
    }
    return map;
}

// The tag points of every scale of one screenshot. The tag is matched over the part of the
// screenshot that holds the windows of the kept points (the same part for every tag up to
// `tallest_tag` rows); the whole screenshot is prepared only for the scales where that part
// cannot decide.
class TagSearch {
  public:
    TagSearch(const cv::Mat& screen, int tallest_tag)
        : screen_(screen),
          area_(tag_area(screen.cols, screen.rows)),
          origin_(std::min(area_.min_x, screen.cols), std::min(area_.min_y, screen.rows)) {
        const int bottom = std::clamp(area_.max_y + tallest_tag, origin_.y, screen.rows);
        area_image_ =
            screen(cv::Rect(origin_.x, origin_.y, screen.cols - origin_.x, bottom - origin_.y));
    }

    // Throws on matching errors.
    std::vector<StrictTagPoint> points(const cv::Mat& tag) {
        if (area_image_.cols < tag.cols || area_image_.rows < tag.rows) {
            return {};  // no window of the area fits: every point would be dropped
        }
        std::optional<std::vector<StrictTagPoint>> found =
            area_tag_points(tag_score_map(area_prepared_, area_image_, tag), origin_, area_);
        if (found) {
            return std::move(*found);
        }
        return tag_points(tag_score_map(whole_prepared_, screen_, tag), area_);
    }

  private:
    const cv::Mat& screen_;
    TagArea area_;
    cv::Point origin_;
    cv::Mat area_image_;
    std::optional<PreparedImage> area_prepared_;
    std::optional<PreparedImage> whole_prepared_;
};

struct Templates {
    ImagePtr card;
    ImagePtr tag;
    ImagePtr badge;

    // The same images (the store hands out one image per name and scale).
    bool operator==(const Templates&) const = default;
};

std::optional<Templates> scaled_templates(FlowBot& bot, double scale, const cv::Mat& screen) {
    Templates t{bot.templates.get_scaled_template(kNewCarCardImage, scale).first,
                bot.templates.get_scaled_template(kNewCarTagImage, scale).first,
                bot.templates.get_scaled_template(kNewCarClassImage, scale).first};
    if (!t.card || !t.tag || !t.badge || t.card->empty() || t.tag->empty() || t.badge->empty()) {
        return std::nullopt;
    }
    const cv::Mat& card = *t.card;
    const cv::Mat& tag = *t.tag;
    const cv::Mat& badge = *t.badge;
    if (card.cols < 20 || card.rows < 20 || tag.cols < 12 || tag.rows < 8 || badge.cols < 20 ||
        badge.rows < 8) {
        return std::nullopt;
    }
    for (const cv::Mat* m : {&card, &tag, &badge}) {
        if (m->cols > screen.cols || m->rows > screen.rows) {
            return std::nullopt;
        }
    }
    return t;
}

void take_miss_snapshot(FlowBot& bot, const OptRegion& region, const cv::Mat& screen,
                        const std::optional<StrictCarRecord>& record) {
    SnapshotRequest request;
    request.name = "miss_buy_new_car";
    request.region = region;
    request.image_bgr = screen;
    request.reason = "批量买车未识别到目标新车";
    request.level = "WARN";
    request.meta["detail"] = record ? record->reason : std::string("no strict car candidate");
    request.meta["debug"] = record ? record->to_json() : nlohmann::ordered_json::object();
    request.dedupe_key = "miss:buy_new_car";
    try {
        bot.trace.capture_diagnostic_snapshot(request);
    } catch (const std::exception&) {
        // Diagnostics never turn a miss into an error.
    }
}

}  // namespace

nlohmann::ordered_json StrictCarRecord::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["reason"] = reason;
    nlohmann::ordered_json b = nlohmann::ordered_json::object();
    for (const auto& [label, box] : boxes) {
        b[label] = {box.x, box.y, box.width, box.height};
    }
    out["boxes"] = b;
    nlohmann::ordered_json s = nlohmann::ordered_json::object();
    for (const auto& [label, score] : scores) {
        s[label] = score;
    }
    out["scores"] = s;
    return out;
}

std::vector<StrictTagPoint> strict_tag_points(const cv::Mat& screen, const cv::Mat& tag) {
    TagSearch search(screen, tag.rows);
    return search.points(tag);
}

std::vector<double> strict_car_scales(const std::vector<double>& ladder) {
    std::vector<double> scales = {1.0, 0.98, 1.02, 0.95, 1.05};
    for (double s : ladder) {
        if (std::find(scales.begin(), scales.end(), s) == scales.end()) {
            scales.push_back(s);
        }
    }
    return scales;
}

namespace {

// What one examination of a screenshot found: the click point (screen coordinates) or none,
// the lines to log in order, and the records the debug writers and the snapshot receive.
struct StrictCarOutcome {
    MatchPosition click;
    std::vector<std::string> lines;
    std::optional<StrictCarRecord> final_record;  // the last failed candidate of a miss
    StrictCarRecord pass_record;
    cv::Point pass_local;  // the click point in screenshot coordinates
};

// The scales of the strict check in their order, each with its three templates, or none
// where the scale is skipped.
struct StrictLadder {
    std::vector<double> scales;
    std::vector<std::optional<Templates>> templates;

    bool operator==(const StrictLadder&) const = default;
};

StrictLadder strict_ladder(FlowBot& bot, const cv::Mat& screen) {
    StrictLadder ladder;
    ladder.scales = strict_car_scales(bot.calibration.get_scales_to_try(false));
    for (double scale : ladder.scales) {
        ladder.templates.push_back(scaled_templates(bot, scale, screen));
    }
    return ladder;
}

// The five stages over one screenshot; throws on matching errors. A pure function of the
// screenshot's pixels, the region and the ladder's templates.
StrictCarOutcome examine(const cv::Mat& screen, const OptRegion& region,
                         const StrictLadder& ladder) {
    StrictCarOutcome out;
    const int W = screen.cols;
    const int H = screen.rows;
    const std::vector<double>& scales = ladder.scales;
    const std::vector<std::optional<Templates>>& scaled = ladder.templates;
    int tallest_tag = 0;
    for (const std::optional<Templates>& t : scaled) {
        if (t) {
            tallest_tag = std::max(tallest_tag, t->tag->rows);
        }
    }
    TagSearch tag_search(screen, tallest_tag);

    for (std::size_t si = 0; si < scales.size(); ++si) {
        const double scale = scales[si];
        const std::optional<Templates>& t = scaled[si];
        if (!t) {
            continue;
        }
        const cv::Mat& card = *t->card;
        const cv::Mat& tag = *t->tag;
        const cv::Mat& badge = *t->badge;
        const int wm = card.cols;
        const int hm = card.rows;
        const int wt = tag.cols;
        const int ht = tag.rows;
        const int wc = badge.cols;
        const int hc = badge.rows;

        const std::vector<StrictTagPoint> points = tag_search.points(tag);
        if (points.empty()) {
            out.lines.push_back(
                fmt::format("[TemplateCar] 缩放 {:.3f} 未找到全新标签候选。", scale));
            continue;
        }

        std::optional<StrictCarRecord> scale_record;
        auto fail = [&](StrictCarRecord record, std::string line) {
            scale_record = std::move(record);
            out.lines.push_back(std::move(line));
        };
        for (const StrictTagPoint& p : points) {
            const int tx = p.x;
            const int ty = p.y;
            const double sn = p.score;
            const cv::Rect tag_box(tx, ty, wt, ht);

            // 1. The class badge beside the tag.
            const cv::Rect badge_window = window_of(tx - 1.45 * wc, ty - 0.25 * hc,
                                                    tx + wt + 0.4 * wc, ty + ht + 1.7 * hc, screen);
            if (badge_window.width < wc || badge_window.height < hc) {
                continue;
            }
            const ScoreMax badge_best = best_score(screen(badge_window), badge);
            const double sb = finite_or_zero(badge_best.score);
            const int bx = badge_window.x + badge_best.location.x;
            const int by = badge_window.y + badge_best.location.y;
            StrictCarRecord record;
            record.boxes["new"] = tag_box;
            record.scores["new"] = sn;
            record.scores["b600"] = sb;
            if (sb < kStrictCar.badge) {
                record.reason =
                    fmt::format("class low NEW:{:.3f} B600:{:.3f} scale:{:.3f}", sn, sb, scale);
                fail(std::move(record),
                     fmt::format("[StrictCar] 全新标签通过，但等级条不达标 NEW:{:.3f} "
                                 "B600:{:.3f} 缩放:{:.3f}",
                                 sn, sb, scale));
                continue;
            }

            // 2. The car tile around the tag.
            const cv::Rect card_window = window_of(
                tx - 1.12 * wm, ty - 1.08 * hm, tx + wt + 0.12 * wm, ty + ht + 0.18 * hm, screen);
            if (card_window.width < wm || card_window.height < hm) {
                continue;
            }
            const ScoreMax card_best = best_score(screen(card_window), card);
            const double sc = finite_or_zero(card_best.score);
            const int cx = card_window.x + card_best.location.x;
            const int cy = card_window.y + card_best.location.y;
            const cv::Rect card_box = cv::Rect(cx, cy, wm, hm) & cv::Rect(0, 0, W, H);
            if (card_box.width < wm || card_box.height < hm) {
                continue;
            }
            const cv::Mat card_area = screen(card_box);
            const int dx = tx - cx;
            const int dy = ty - cy;
            record.boxes["b600"] = cv::Rect(bx, by, wc, hc);
            record.boxes["car"] = card_box;
            record.scores["car"] = sc;

            // 3. The tag at the tile's lower right.
            if (dx < floor_int(0.62 * wm) || dx > floor_int(1.08 * wm) ||
                dy < floor_int(0.55 * hm) || dy > floor_int(1.08 * hm)) {
                record.reason =
                    fmt::format("rel invalid NEW:{:.3f} car:{:.3f} rel:{},{} scale:{:.3f}", sn, sc,
                                dx, dy, scale);
                fail(std::move(record),
                     fmt::format("[StrictCar] 标签附近目标车位置不合理 NEW:{:.3f} 邻近:{:.3f} "
                                 "相对:({},{}) 缩放:{:.3f}",
                                 sn, sc, dx, dy, scale));
                continue;
            }

            // 4. The tile's own score.
            if (sc < kStrictCar.card) {
                record.reason = fmt::format(
                    "car low NEW:{:.3f} B600:{:.3f} car:{:.3f} scale:{:.3f}", sn, sb, sc, scale);
                fail(std::move(record),
                     fmt::format("[StrictCar] 标签附近目标车分数不足 NEW:{:.3f} 目标:{:.3f} "
                                 "相对:({},{}) 缩放:{:.3f}",
                                 sn, sc, dx, dy, scale));
                continue;
            }

            // 5. The name strip at the top of the tile (gray).
            const int pad = std::max(4, floor_int(5 * scale));
            const int strip_rows = floor_int(0.24 * hm);
            const int search_rows =
                std::min(hm, std::max(strip_rows + 2 * pad, floor_int(0.34 * hm)));
            double st = 0.0;
            if (strip_rows > 0) {
                const cv::Mat strip = to_gray(card(cv::Rect(0, 0, wm, strip_rows)));
                const cv::Mat search = to_gray(card_area(cv::Rect(0, 0, wm, search_rows)));
                st = padded_score(search, strip, pad);
            }
            record.scores["top"] = st;
            if (st < kStrictCar.top) {
                record.reason = fmt::format("top low NEW:{:.3f} B600:{:.3f} car:{:.3f} top:{:.3f}",
                                            sn, sb, sc, st);
                fail(std::move(record),
                     fmt::format("[StrictCar] 车名区域验证失败: NEW:{:.3f} B600:{:.3f} "
                                 "目标:{:.3f} 车名:{:.3f} 缩放:{:.3f}",
                                 sn, sb, sc, st, scale));
                continue;
            }

            // 6. The class area at the tile's bottom right (colour).
            const int piece_rows = floor_int(0.25 * hm);
            const int piece_cols = floor_int(0.35 * wm);
            const int area_rows = std::min(hm, floor_int(0.36 * hm));
            const int area_cols = std::min(wm, floor_int(0.46 * wm));
            double sd = 0.0;
            if (piece_rows > 0 && piece_cols > 0 && area_rows > 0 && area_cols > 0) {
                const cv::Mat piece =
                    card(cv::Rect(wm - piece_cols, hm - piece_rows, piece_cols, piece_rows));
                const cv::Mat area =
                    card_area(cv::Rect(wm - area_cols, hm - area_rows, area_cols, area_rows));
                sd = padded_score(area, piece, pad);
            }
            record.scores["bottom"] = sd;
            if (sd < kStrictCar.bottom) {
                record.reason = fmt::format(
                    "bottom low NEW:{:.3f} B600:{:.3f} car:{:.3f} top:{:.3f} bottom:{:.3f}", sn, sb,
                    sc, st, sd);
                fail(std::move(record),
                     fmt::format("[StrictCar] 底部等级区域验证失败: NEW:{:.3f} B600:{:.3f} "
                                 "目标:{:.3f} 车名:{:.3f} 底部:{:.3f} 缩放:{:.3f}",
                                 sn, sb, sc, st, sd, scale));
                continue;
            }

            // Passed.
            const cv::Point local(cx + wm / 2, cy + hm / 2);
            platform::Point click{local.x, local.y};
            if (region) {
                click.x += region->x;
                click.y += region->y;
            }
            out.lines.push_back(fmt::format(
                "[StrictCar] 全新+B600+目标车验证通过: NEW:{:.3f} B600:{:.3f} 目标:{:.3f} "
                "车名:{:.3f} 底部:{:.3f} 标签相对:({},{}) 等级:({},{}) 缩放:{:.3f}",
                sn, sb, sc, st, sd, dx, dy, bx, by, scale));
            record.reason = fmt::format("pass scale:{:.3f}", scale);
            out.click = click;
            out.pass_record = std::move(record);
            out.pass_local = local;
            return out;
        }
        if (scale_record) {
            out.final_record = std::move(scale_record);
        }
    }
    return out;
}

// Logs what an examination found and hands its records to the debug writers and the trace.
MatchPosition report(FlowBot& bot, const StrictCarOutcome& outcome, const cv::Mat& screen,
                     const OptRegion& region, bool save_miss) {
    for (const std::string& line : outcome.lines) {
        bot.log.log(line);
    }
    if (outcome.click) {
        if (bot.settings.get_bool("ai_auto_capture", false)) {
            save_template_car_debug(bot, screen, "pass", outcome.pass_record, outcome.pass_local);
        }
        return outcome.click;
    }
    if (save_miss) {
        const StrictCarRecord miss =
            outcome.final_record.value_or(StrictCarRecord{"no strict car candidate", {}, {}});
        save_template_car_debug(bot, screen, "miss", miss);
    }
    take_miss_snapshot(bot, region, screen, outcome.final_record);
    return std::nullopt;
}

}  // namespace

// One examined screenshot: the print of its pixels (as the ladder memo knows captures), the
// region it was taken from, the ladder it was examined with and what was found.
struct StrictCarMemo::Impl {
    struct Entry {
        ImagePrint screen;
        OptRegion region;
        StrictLadder ladder;
        StrictCarOutcome outcome;
    };
    std::size_t max_entries = 1;
    std::mutex mutex;
    std::list<Entry> entries;  // most recently used first

    std::optional<StrictCarOutcome> find(const ImagePrint& screen, const OptRegion& region,
                                         const StrictLadder& ladder) {
        std::lock_guard lock(mutex);
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->region == region && it->ladder == ladder && it->screen.same_shape(screen) &&
                it->screen.whole == screen.whole) {
                entries.splice(entries.begin(), entries, it);
                return entries.front().outcome;
            }
        }
        return std::nullopt;
    }

    void store(ImagePrint screen, const OptRegion& region, StrictLadder ladder,
               StrictCarOutcome outcome) {
        std::lock_guard lock(mutex);
        entries.push_front(Entry{std::move(screen), region, std::move(ladder), std::move(outcome)});
        while (entries.size() > max_entries) {
            entries.pop_back();
        }
    }
};

StrictCarMemo::StrictCarMemo(std::size_t max_entries) : impl_(std::make_unique<Impl>()) {
    impl_->max_entries = std::max<std::size_t>(1, max_entries);
}

StrictCarMemo::~StrictCarMemo() = default;

namespace {

// The strict check over a series of captures: a capture identical to one examined before
// with the same region and templates (the list has not moved, or shows a page seen before)
// has the same outcome, which is reported again without the matching being redone. The
// bot's memo remembers a few pages across waits; without one, only the last capture of
// this checker is remembered.
class StrictCarChecker {
  public:
    MatchPosition check(FlowBot& bot, const OptRegion& region, bool save_miss) {
        StrictCarMemo::Impl& memo =
            (bot.strict_car_memo != nullptr ? *bot.strict_car_memo : local_).impl();
        try {
            if (!bot.running()) {
                return std::nullopt;
            }
            CaptureResult capture = bot.regions.capture_region(region);
            if (!capture.ok()) {
                throw std::runtime_error(capture.error);
            }
            StrictLadder ladder = strict_ladder(bot, capture.image);
            ImagePrint print = image_print(capture.image, PrintDetail::whole);
            std::optional<StrictCarOutcome> outcome = memo.find(print, region, ladder);
            if (!outcome) {
                outcome = examine(capture.image, region, ladder);
                memo.store(std::move(print), region, std::move(ladder), *outcome);
            }
            return report(bot, *outcome, capture.image, region, save_miss);
        } catch (const std::exception& e) {
            bot.log.log(std::string("find_new_consumable_car_template 异常: ") + e.what());
            return std::nullopt;
        }
    }

  private:
    StrictCarMemo local_{1};
};

}  // namespace

MatchPosition find_new_consumable_car_template(FlowBot& bot, const OptRegion& region,
                                               bool save_miss) {
    StrictCarChecker checker;
    return checker.check(bot, region, save_miss);
}

MatchPosition wait_for_new_consumable_car(FlowBot& bot, Seconds timeout, Seconds interval) {
    const bool ai = bot.settings.get_bool("ai_assist", false);
    const bool ai_only = ai && bot.settings.get_bool("ai_only", false);
    const bool ai_first = ai && (bot.settings.get_bool("ai_prefer", false) || ai_only);
    const bool debug = bot.settings.get_bool("ai_auto_capture", false);
    const OptRegion full = bot.regions.region(RegionName::full);

    if (bot.running() && ai_first) {
        if (MatchPosition hit = find_new_consumable_car_with_ai(bot, full, debug)) {
            return hit;
        }
        if (ai_only) {
            return std::nullopt;
        }
    }
    StrictCarChecker checker;
    const double start = bot.clock.now();
    while (bot.running() && bot.clock.now() - start < timeout.count()) {
        if (MatchPosition hit = checker.check(bot, full, false)) {
            return hit;
        }
        bot.clock.sleep(interval.count());
    }
    if (bot.running()) {
        return checker.check(bot, full, debug);
    }
    return std::nullopt;
}

}  // namespace korvane
