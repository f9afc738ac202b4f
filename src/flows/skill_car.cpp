/*
 * Finds the liked car in the car list by template matching, gets into it, and moves between the
 * vehicle menu and that list with key presses. The list search tries a combined car and tag match
 * first, then a reverse pass that starts from tag matches and looks for the car around them. The
 * switch runs as a chain: vehicle menu, My Cars, brand entry, paging, click, get in, back out. The
 * steps share only the bot and the game screen, so each relies on the screen the previous one
 * left.
 */
#include "flows/skill_car.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <tuple>

#include <fmt/format.h>

#include "diagnostics/trace.h"
#include "engine/match_engine.h"
#include "engine/score_map.h"
#include "flows/flow_common.h"
#include "recognition/calibration.h"
#include "recognition/search_params.h"
#include "recognition/template_store.h"
#include "settings/config.h"
#include "settings/control_values.h"
#include "support/clock.h"
#include "support/log_sink.h"
#include "support/number_parse.h"

namespace korvane {

namespace {

OptRegion full_frame(FlowBot& bot) {
    return bot.regions.region(RegionName::full);
}

void press(FlowBot& bot, const std::string& key, double hold = 0.08) {
    bot.input.hw_press(key, hold);
}

// Sleeps on the bot's clock, the same one the search deadline below is read from.
void wait(FlowBot& bot, double seconds) {
    bot.clock.sleep(seconds);
}

// Top-left corner of a tag match, in pixels of the captured image and not of the screen, with its
// score.
struct TagPoint {
    int x;
    int y;
    double score;
};

}  // namespace

// Returns a reference into the search catalogue, so callers share its list of names and get no
// copy.
const std::vector<std::string>& upgrades_and_tuning_images() {
    return catalogue_search(SearchId::vehicle_menu).names;
}

// Repeats both searches until one hits, the time is up or the run stops. The time is checked only
// before a pass, so a slow pass can end after the deadline, and a timeout of zero or less searches
// nothing and goes straight to the miss snapshot.
MatchPosition find_skill_car_with_like_tag(FlowBot& bot, const OptRegion& region, Seconds timeout,
                                           Seconds interval) {
    ProfileOverrides overrides;
    overrides.timeout = timeout.count();
    overrides.interval = interval.count();
    const RecognitionProfile profile =
        search_profile_values(SearchId::skillcar_like_combo, bot.settings, overrides);
    // The loop uses the values the profile came out with, not the arguments, so whatever the
    // profile lookup does to the overrides applies here too.
    const double used_timeout = profile.search.timeout.count();
    const double used_interval = profile.search.interval.count();

    const double start = bot.clock.now();
    while (bot.running() && bot.clock.now() - start < used_timeout) {
        if (auto hit = bot.matcher.find_image_with_element_multi(kSkillCarImage, kLikeTagImage,
                                                                 region, profile.composite)) {
            return hit;
        }
        // The reverse pass takes its own capture, so it may see a later frame than the combined
        // search did.
        if (auto hit = find_skill_car_from_like_tag(bot, region)) {
            return hit;
        }
        wait(bot, used_interval);
    }
    SnapshotRequest request;
    request.name = "miss_skillcar_liketag";
    request.region = region;
    request.reason = "未找到带 liketag 的刷图车辆";
    request.level = "WARN";
    request.meta["timeout"] = used_timeout;
    request.meta["interval"] = used_interval;
    request.dedupe_key = "miss:skillcar_liketag";
    try {
        bot.trace.capture_diagnostic_snapshot(request);
    } catch (const std::exception&) {
        // Diagnostics never stop the search from reporting its miss.
    }
    return std::nullopt;
}

// Matches the small tag over the whole capture, then the car only in a window around each tag
// point. The first pair that passes is returned, so the order of scales and points decides between
// several cars. A failed capture or a matching error is logged and returned as none, which callers
// cannot tell from a plain miss.
MatchPosition find_skill_car_from_like_tag(FlowBot& bot, const OptRegion& region) {
    try {
        if (!bot.running()) {
            return std::nullopt;
        }
        CaptureResult capture = bot.regions.capture_region(region);
        if (!capture.ok()) {
            throw std::runtime_error(capture.error);
        }
        const cv::Mat& screen = capture.image;
        const std::vector<double> scales = bot.calibration.get_scales_to_try(false);
        // Holds the latest rejection over all scales. It stays empty when no tag point got as far
        // as the position or score check, and then nothing is logged.
        std::string best_debug;
        PreparedImage prepared(screen);

        for (double scale : scales) {
            auto car_tpl = bot.templates.get_scaled_template(kSkillCarImage, scale).first;
            auto tag_tpl = bot.templates.get_scaled_template(kLikeTagImage, scale).first;
            if (!car_tpl || !tag_tpl || car_tpl->empty() || tag_tpl->empty()) {
                continue;
            }
            const cv::Mat& car = *car_tpl;
            const cv::Mat& tag = *tag_tpl;
            const int wc = car.cols;
            const int hc = car.rows;
            const int wt = tag.cols;
            const int ht = tag.rows;
            // A tag larger than the capture has no position to score. The car's size is checked
            // later, against the window cut for each point.
            if (wc < 5 || hc < 5 || wt < 3 || ht < 3 || wt > screen.cols || ht > screen.rows) {
                continue;
            }
            cv::Mat tag_map;
            std::string error;
            if (!prepared.score_map(tag, cv::Mat(), tag_map, &error)) {
                throw std::runtime_error(error);
            }
            std::vector<TagPoint> points;
            for (int y = 0; y < tag_map.rows; ++y) {
                const float* row = tag_map.ptr<float>(y);
                for (int x = 0; x < tag_map.cols; ++x) {
                    // The finite check matters for infinity, which would otherwise pass the
                    // threshold.
                    if (std::isfinite(row[x]) && row[x] >= kReverseTagThreshold) {
                        points.push_back({x, y, row[x]});
                    }
                }
            }
            // Row, then column order makes the cut below and the choice of the first hit
            // repeatable for the same image.
            std::sort(points.begin(), points.end(), [](const TagPoint& a, const TagPoint& b) {
                if (a.y != b.y) {
                    return a.y < b.y;
                }
                if (a.x != b.x) {
                    return a.x < b.x;
                }
                return a.score > b.score;
            });
            // The cut comes after the sort and before the thinning by cell, so it keeps the
            // topmost points rather than the best scoring ones, and neighbours of one tag use up
            // places.
            if (points.size() > static_cast<std::size_t>(kReverseTagPoints)) {
                points.resize(kReverseTagPoints);
            }

            // One tag usually gives a cluster of points. Only the first point of each grid cell is
            // examined, even if it is then rejected; a cluster lying across a cell border is
            // examined once per cell.
            std::vector<std::pair<int, int>> handled;
            for (const TagPoint& point : points) {
                const int tx = point.x;
                const int ty = point.y;
                const std::pair<int, int> cell{tx / kReverseCell, ty / kReverseCell};
                if (std::find(handled.begin(), handled.end(), cell) != handled.end()) {
                    continue;
                }
                handled.push_back(cell);

                // The limit is the full width or height, not one less, because right and bottom
                // are exclusive edges.
                auto clamp_to = [](double v, int limit) {
                    return std::clamp(static_cast<int>(std::trunc(v)), 0, limit);
                };
                // The window reaches 1.1 car sizes left and up of the tag, and 0.45 right and down
                // past it. With wc 205, wt 20 and tx 500, left is 274 and right is 612, which
                // gives 338 columns for a car of 205.
                const int left = clamp_to(tx - 1.1 * wc, screen.cols);
                const int top = clamp_to(ty - 1.1 * hc, screen.rows);
                const int right = clamp_to(tx + wt + 0.45 * wc, screen.cols);
                const int bottom = clamp_to(ty + ht + 0.45 * hc, screen.rows);
                // Near an edge the clamping can leave less room than the car template needs, and
                // matching requires a window at least as large as the template.
                if (right - left < wc || bottom - top < hc) {
                    continue;
                }
                const cv::Mat window = screen(cv::Rect(left, top, right - left, bottom - top));
                const ScoreMax car_best = best_score(window, car);
                // A NaN score would slip through the later threshold test, since comparing it with
                // less-than is false; zero stands in for it.
                const double car_score = std::isfinite(car_best.score) ? car_best.score : 0.0;
                const int cx = left + car_best.location.x;
                const int cy = top + car_best.location.y;
                const int rel_x = tx - cx;
                const int rel_y = ty - cy;
                // The tag's corner must lie on the car or within 8 percent of its size outside it.
                // For wc 205 rel_x may run from -16 to 221. This rejects a car found in the window
                // that belongs to another tag.
                const int min_x = -static_cast<int>(std::floor(0.08 * wc));
                const int max_x = static_cast<int>(std::floor(1.08 * wc));
                const int min_y = -static_cast<int>(std::floor(0.08 * hc));
                const int max_y = static_cast<int>(std::floor(1.08 * hc));
                if (rel_x < min_x || rel_x > max_x || rel_y < min_y || rel_y > max_y) {
                    best_debug =
                        fmt::format("rel invalid tag:{:.3f} car:{:.3f} rel:{},{} scale:{:.3f}",
                                    point.score, car_score, rel_x, rel_y, scale);
                    continue;
                }
                if (car_score < kReverseCarThreshold) {
                    best_debug = fmt::format("car low tag:{:.3f} car:{:.3f} scale:{:.3f}",
                                             point.score, car_score, scale);
                    continue;
                }
                // The centre of the car, first in capture pixels. With cx 100, wc 205 and a region
                // starting at x 300, the click lands at 100 + 102 + 300 = 502.
                platform::Point hit{cx + wc / 2, cy + hc / 2};
                if (region) {
                    hit.x += region->x;
                    hit.y += region->y;
                }
                bot.log.log(fmt::format(
                    "[SkillCar] reverse hit: tag={:.3f} car={:.3f} rel=({},{}) scale={:.3f}",
                    point.score, car_score, rel_x, rel_y, scale));
                return hit;
            }
        }
        if (!best_debug.empty()) {
            bot.log.log("[SkillCar] reverse miss: " + best_debug);
        }
        return std::nullopt;
    } catch (const std::exception& e) {
        bot.log.log(std::string("find_skill_car_from_like_tag exception: ") + e.what());
        return std::nullopt;
    }
}

// The live controls win over the stored settings. An unticked box gives false at once, and an
// entry that parses decides alone: 1 gives true, 2 gives false. Only an entry that does not parse
// falls back to the settings, where both the flag and the number must agree.
bool should_switch_skillcar_after_cj(FlowBot& bot) {
    const ControlValues values = bot.controls.snapshot();
    if (!values.var_chk3) {
        return false;
    }
    if (auto next = parse_whole_number(values.entry_next3)) {
        return *next == 1;
    }
    return bot.settings.get_bool("chk_3", true) && bot.settings.get_int("next_3", 1) == 1;
}

// Expects the vehicle menu context to be on screen. Returns false when the run stops, the brand is
// not found in 30 attempts, or the car switch fails.
bool prepare_skillcar_for_next_race_after_cj(FlowBot& bot) {
    bot.log.log("[SkillCar] 准备复用超抽车辆列表流程切换刷图车辆。");
    bot.log.log("[SkillCar] 复用当前超抽车辆列表上下文，进入我的车辆。");
    if (!enter_my_cars_from_vehicle_menu(bot)) {
        return false;
    }
    press(bot, "backspace");
    wait(bot, 1.0);
    MatchPosition brand;
    for (int attempt = 0; attempt < 30; ++attempt) {
        if (!bot.running()) {
            return false;
        }
        const StepSearch entry = step_search(bot, SearchId::skillcar_brand_entry);
        brand = bot.matcher.wait_for_image_gray(entry.name(), entry.region, entry.params);
        if (brand) {
            break;
        }
        // Moves the selection one step before looking again, so the attempts also bound how far
        // the brand list is walked.
        press(bot, "up");
        wait(bot, 0.25);
    }
    if (!brand) {
        bot.log.log("[SkillCar] 未找到斯巴鲁品牌。");
        return false;
    }
    bot.input.game_click(brand);
    wait(bot, 1.0);
    return switch_to_liked_skillcar_in_car_list(bot);
}

// Needs the car list already open. It looks at up to 30 pages, and with the passed timeout kept, a
// full miss costs about 30 * (1.2 + 4 * 0.08 + 0.35) = 56 seconds in timeouts and waits.
bool switch_to_liked_skillcar_in_car_list(FlowBot& bot) {
    bot.log.log("[SkillCar] 超抽后下一步为跑图，准备切换到带 liketag 的刷图车辆。");
    MatchPosition car;
    for (int page = 0; page < 30; ++page) {
        if (!bot.running()) {
            return false;
        }
        car = find_skill_car_with_like_tag(bot, full_frame(bot), Seconds{1.2}, Seconds{0.2});
        if (car) {
            break;
        }
        // Four steps to the right bring further cars into view; the longer wait after them lets
        // the list settle before the next capture.
        for (int i = 0; i < 4; ++i) {
            press(bot, "right", 0.06);
            wait(bot, 0.08);
        }
        wait(bot, 0.35);
    }
    if (!car) {
        bot.log.log("[SkillCar] 未找到带 liketag 的刷图车辆，无法切换到跑图车辆。");
        return false;
    }
    bot.input.game_click(car);
    wait(bot, 1.0);
    const StepSearch get_in_search = step_search(bot, SearchId::skillcar_get_in);
    const MatchPosition get_in = bot.matcher.wait_for_image_gray(
        get_in_search.name(), get_in_search.region, get_in_search.params);
    if (get_in) {
        bot.log.log("[SkillCar] 点击上车。");
        bot.input.game_click(get_in);
    } else {
        // Without a visible button the keyboard takes over: one enter, a pause for the screen to
        // react, then a second enter.
        bot.log.log("[SkillCar] 未找到上车按钮，尝试回车上车。");
        press(bot, "enter");
        wait(bot, 0.8);
        press(bot, "enter");
    }
    // The remaining steps are timed, not checked, so true means the inputs were sent.
    wait(bot, 1.5);
    press(bot, "tab");
    wait(bot, 5.0);
    bot.log.log("[SkillCar] 已切换到刷图车辆并返回漫游。");
    return true;
}

// Looks for the menu up to 12 times, but the result only chooses the log line; the keys are sent
// either way. False means only that the run was stopped.
bool enter_my_cars_from_vehicle_menu(FlowBot& bot) {
    MatchPosition entry;
    for (int attempt = 0; attempt < 12; ++attempt) {
        if (!bot.running()) {
            return false;
        }
        const StepSearch menu = step_search(bot, SearchId::vehicle_menu);
        entry = bot.matcher.find_any_image_gray(menu.names(), menu.region, menu.params);
        if (entry) {
            break;
        }
        wait(bot, 0.2);
    }
    bot.log.log(entry ? "[CJ] 已确认车辆菜单，使用方向键重置到我的车辆。"
                      : "[CJ] 未识别到升级与调校，仍尝试用方向键重置到我的车辆。");
    // Sent whatever item is selected, counting on six steps up being enough to reach My Cars
    // before enter is pressed.
    for (int i = 0; i < 6; ++i) {
        if (!bot.running()) {
            return false;
        }
        press(bot, "up", 0.05);
        wait(bot, 0.05);
    }
    press(bot, "enter");
    wait(bot, 2.0);
    return true;
}

// Backs out with two escapes, each followed by time for the screen to change, then looks for the
// menu up to 8 times. An unconfirmed menu still returns true so the caller goes on; false means
// the run was stopped.
bool return_to_vehicle_menu_after_mastery(FlowBot& bot) {
    press(bot, "esc");
    wait(bot, 1.4);
    press(bot, "esc");
    wait(bot, 1.0);
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (!bot.running()) {
            return false;
        }
        const StepSearch menu = step_search(bot, SearchId::vehicle_menu);
        if (bot.matcher.find_any_image_gray(menu.names(), menu.region, menu.params)) {
            bot.log.log("[CJ] 已返回车辆菜单。");
            return true;
        }
        wait(bot, 0.2);
    }
    bot.log.log("[CJ] 未确认车辆菜单，继续下一步尝试。");
    return true;
}

}  // namespace korvane
