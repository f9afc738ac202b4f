/*
 * Drives the race task. logic_race first calls prepare_race, which goes through the menus, looks
 * up the event by its share code and picks the car. It then repeats one cycle until the counter
 * reaches the target: find the start prompt, click it, let drive() hold the throttle, and act on
 * the DriveEnd it returns. The done count lives in bot.counters and not in a local, so a later
 * call continues from it. Menu steps are mostly blind key presses with fixed pauses, and the image
 * searches between them confirm the position, so keys, pauses and searches must stay in order.
 */
#include "flows/flow_race.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include <fmt/format.h>

#include "diagnostics/trace.h"
#include "flows/flow_common.h"
#include "flows/skill_car.h"
#include "game_control/menu.h"
#include "recognition/frame_check.h"
#include "recognition/search_params.h"
#include "settings/config.h"
#include "settings/control_values.h"
#include "support/clock.h"
#include "support/log_sink.h"
#include "support/number_parse.h"
#include "support/utf8.h"

namespace korvane {

namespace {

constexpr int kDefaultRaceTimeout = 300;
constexpr int kMinimumRaceTimeout = 60;

// The timing of the skill car's search where its profile does not set it.
constexpr SearchParams kStepTiming{.timeout = Seconds{1.0}, .interval = Seconds{0.25}};

OptRegion named(FlowBot& bot, RegionName name) {
    return bot.regions.region(name);
}

void press(FlowBot& bot, const std::string& key, double hold = 0.08, double after = 0.0) {
    press_with_pause(bot, key, hold, after);
}

void wait(FlowBot& bot, double seconds) {
    bot.clock.sleep(seconds);
}

void show_progress(FlowBot& bot, int target_count) {
    // The callback is optional, and progress is skipped when none is set.
    if (bot.update_running_ui) {
        bot.update_running_ui(kRaceTaskName, bot.counters.done(TaskKind::race), target_count);
    }
}

std::string share_code_text(FlowBot& bot) {
    return bot.controls.snapshot().entry_share;
}

// Must name the same keys that drive() presses down; one left out here would stay held after the
// drive.
void release_drive_keys(FlowBot& bot) {
    bot.input.hw_key_up("w");
    bot.input.hw_key_up("up");
}

// Preparation: from the main menu to the skill car's start prompt. False on a failure.
bool prepare_race(FlowBot& bot) {
    LogSink& log = bot.log;
    log.log("准备验证/进入菜单...");
    if (!bot.menu.enter_menu()) {
        return false;
    }
    log.log("切换到创意中心...");
    // The tab is reached by counting presses from where enter_menu ends. No image confirms it
    // until the eventlab search below.
    if (!press_many(bot, "pagedown", 4, 0.15, 0.3)) {
        return false;
    }
    wait(bot, 0.8);

    if (!wait_image_or_log(bot, step_search(bot, SearchId::race_eventlab), "未找到 eventlab",
                           WaitStep{.click = true})) {
        return false;
    }
    if (!wait_image_or_log(bot, step_search(bot, SearchId::race_playevent), "未找到游玩赛事",
                           WaitStep{.click = true, .post_delay = 1.5})) {
        return false;
    }
    // These keys lead to the field that takes the share code. Nothing checks the way there, so the
    // pause after enter has to outlast the screen change.
    press(bot, "backspace", 0.08, 0.8);
    press(bot, "up", 0.08, 0.4);
    press(bot, "enter");
    wait(bot, 4.0);

    // Separators are already filtered out, so a code stored as "123 456" is typed as 123456. The
    // stop check inside the loop ends the typing between two digits.
    for (char32_t digit : share_code_digits(share_code_text(bot))) {
        if (!bot.running()) {
            return false;
        }
        // A digit outside 0 to 9 has no key, so nothing is sent for it.
        bot.input.hw_press(utf8::encode(digit), 0.05);
        wait(bot, 0.05);
    }
    wait(bot, 0.4);
    press(bot, "enter", 0.08, 0.8);
    press(bot, "down", 0.08, 0.3);
    press(bot, "enter");
    log.log("搜索蓝图中", "DEBUG");

    // Both outcomes of the search are watched at once.
    const double deadline = bot.clock.now() + kBlueprintSearchSeconds;
    double last_progress = 0.0;
    // Both searches are built once, so region and parameters stay the same for the full wait.
    const StepSearch not_found = step_search(bot, SearchId::race_blueprint_not_found);
    const StepSearch ready = step_search(bot, SearchId::race_blueprint_ready);
    bool event_seen = false;
    while (bot.running() && bot.clock.now() < deadline) {
        const double now = bot.clock.now();
        if (now - last_progress >= 2.0) {
            log.log(fmt::format("蓝图搜索结果待确认，继续等待... 剩余 {:.1f}s",
                                std::max(0.0, deadline - now)),
                    "DEBUG");
            last_progress = now;
        }
        // The not-found image is tested first, so it wins if both images would match.
        if (bot.matcher.find_image_gray(not_found.name(), not_found.region, not_found.params)) {
            return abort_invalid_blueprint_and_back_to_roam(bot);
        }
        if (bot.matcher.find_image_gray(ready.name(), ready.region, ready.params)) {
            log.log("已识别到目标赛事信息");
            event_seen = true;
            break;
        }
        // With 0.25 s between looks and a 20 s deadline there are at most about 80 rounds, fewer
        // by the time the matching itself takes.
        wait(bot, 0.25);
    }
    if (!event_seen) {
        if (bot.game_unseen()) {
            // The game went away (or out of sight) during the search: that is no verdict on
            // the blueprint.
            return false;
        }
        // Running into the deadline without either image is treated like seeing the not-found
        // image.
        return abort_invalid_blueprint_and_back_to_roam(bot);
    }
    press(bot, "enter", 0.08, 1.5);
    press(bot, "enter", 0.08, 0.8);

    // The skill car: on the first screen of the list, else through its brand.
    auto find_car = [&bot] {
        const SearchParams like = search_profile(bot.settings, "race.skillcar_like", kStepTiming);
        return find_skill_car_with_like_tag(bot, named(bot, RegionName::full), like.timeout,
                                            like.interval);
    };
    // The list's opening screen is tried first, because only a miss makes the detour through the
    // brand list necessary.
    MatchPosition car = find_car();
    if (!car) {
        log.log("未找到带 liketag 的目标车辆，重新选品牌...", "WARN");
        press(bot, "backspace", 0.08, 0.7);
        bool brand_found = false;
        // Each miss moves the selection up once before the next look, so the brand is searched in
        // up to three list positions.
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!bot.running()) {
                return false;
            }
            const StepSearch brand = step_search(bot, SearchId::race_skillcar_brand);
            const MatchPosition at =
                bot.matcher.wait_for_image_gray(brand.name(), brand.region, brand.params);
            if (at) {
                click_if_found(bot, at, false, 0.8);
                brand_found = true;
                break;
            }
            press(bot, "up", 0.08, 0.25);
        }
        if (!brand_found) {
            log.log("三次尝试未找到刷图车辆品牌。", "WARN");
            return false;
        }
        // Each round looks before it scrolls, so the first page of the brand is not skipped. Four
        // presses to the right make one step, and the loop gives up after 20 looks.
        for (int page = 0; page < 20; ++page) {
            if (!bot.running()) {
                return false;
            }
            car = find_car();
            if (car) {
                break;
            }
            if (!press_many(bot, "right", 4, 0.08, 0.08)) {
                return false;
            }
            wait(bot, 0.25);
        }
    }
    // Only a search that used up its pages gets here without a car; a stop has already returned
    // above.
    if (!car) {
        log.log("翻页未能找到带有 liketag 的刷图车辆！", "WARN");
        return false;
    }
    click_if_found(bot, car, false, 0.5);
    press(bot, "enter");

    // The result changes nothing but the log line. A miss is silent and preparation still
    // succeeds, because logic_race searches for the start prompt itself with many more tries.
    if (wait_any_image_or_log(bot, step_search(bot, SearchId::race_start_ready), "")) {
        log.log("已提前识别到赛事起点入口，继续跑图流程。");
    }
    log.log("前置完成，开始循环跑图！");
    return true;
}

// How a drive ended. In logic_race only finished adds to the counter; timed_out tries a restart,
// vram_error and frozen fail the task at once, and stopped is caught by the running() check that
// follows.
enum class DriveEnd { finished, timed_out, vram_error, frozen, stopped };

// Checks, at the video-memory check's cadence, that the picture moves while the throttle is
// held: a capture byte for byte the same as the last, this many times in a row, is a frozen
// grabber, not a game.
constexpr int kFrozenChecks = 3;

// Holds the throttle until the finish shows, the time-out, the video-memory error or a stop.
// The keys are released on every way out.
DriveEnd drive(FlowBot& bot) {
    bot.input.hw_key_down("w");
    bot.input.hw_key_down("up");
    const double drive_start = bot.clock.now();
    // Starting at the drive's start puts the first video-memory check 3 s in, while the zero below
    // lets the finish check run without that initial delay.
    double vram_check = drive_start;
    double finish_check = 0.0;
    const CatalogueSearch& finish = catalogue_search(SearchId::race_finish);
    const int limit = race_timeout_seconds(bot.settings.get_value("race_timeout"));
    // Stands when the loop ends through its own condition; each break sets its own value first.
    DriveEnd end = DriveEnd::stopped;
    cv::Mat last_picture;
    int same_in_a_row = 0;
    try {
        while (bot.running()) {
            // The time limit is tested before the finish, so a finish that first shows after the
            // limit still counts as a time-out.
            if (bot.clock.now() - drive_start > limit) {
                bot.log.log(fmt::format("跑图超时(已超过{}秒)！触发强制重开赛事逻辑...", limit));
                end = DriveEnd::timed_out;
                break;
            }
            if (bot.clock.now() - vram_check >= kVramCheckSeconds) {
                const std::optional<bool> vram = bot.menu.check_vramne_during_race();
                // An empty result does not end the drive, only an explicit false does.
                if (vram.has_value() && !*vram) {
                    bot.log.log("VRAM恢复失败。");
                    end = DriveEnd::vram_error;
                    break;
                }
                CaptureResult picture = bot.regions.capture_region(named(bot, RegionName::full));
                // Counts repeats, not pictures: captures A, B, B, B, B give 0, 0, 1, 2, 3, so four
                // equal pictures over about 9 s end the drive. A failed capture or any change sets
                // the count back to 0.
                same_in_a_row =
                    picture.ok() && same_frame(picture.image, last_picture) ? same_in_a_row + 1 : 0;
                if (same_in_a_row >= kFrozenChecks) {
                    bot.regions.report_frozen_capture(bot.log);
                    end = DriveEnd::frozen;
                    break;
                }
                last_picture = std::move(picture.image);
                // The clock is read again here, so the interval runs from the end of the check and
                // a slow one is not followed at once by the next.
                vram_check = bot.clock.now();
            }
            if (bot.clock.now() - finish_check >= kFinishCheckSeconds) {
                // The region is looked up for each check, but the search values are the fixed ones
                // and not those from the user's settings.
                if (bot.matcher.find_image_gray(finish.name(), named(bot, finish.info->region),
                                                fixed_search_params<SearchId::race_finish>())) {
                    end = DriveEnd::finished;
                    break;
                }
                finish_check = bot.clock.now();
            }
            wait(bot, kDriveTick);
        }
    } catch (...) {
        // Without this an exception would leave the game with the throttle held down.
        release_drive_keys(bot);
        throw;
    }
    release_drive_keys(bot);
    return end;
}

}  // namespace

// Examples: the number 90.7 gives 90, while true becomes 1 and is raised to 60. Null, arrays,
// objects and unreadable text give the default.
int race_timeout_seconds(const std::optional<nlohmann::ordered_json>& value) {
    if (!value || value->is_null()) {
        return kDefaultRaceTimeout;
    }
    double number = 0.0;
    if (value->is_boolean()) {
        number = value->get<bool>() ? 1.0 : 0.0;
    } else if (value->is_number()) {
        number = value->get<double>();
    } else if (value->is_string()) {
        const auto parsed = parse_decimal_number(value->get<std::string>());
        if (!parsed) {
            return kDefaultRaceTimeout;
        }
        number = *parsed;
    } else {
        return kDefaultRaceTimeout;
    }
    // Has to come before the cast below, since converting NaN or infinity to int is undefined.
    if (!std::isfinite(number)) {
        return kDefaultRaceTimeout;
    }
    // A limit beyond a day is as good as none; keep the whole number in range.
    const double truncated = std::clamp(std::trunc(number), -1.0, 86400.0 * 365);
    // The clamp has already limited the value to 31,536,000, which fits a 32-bit int, so a setting
    // such as 1e12 cannot overflow the cast.
    return std::max(kMinimumRaceTimeout, static_cast<int>(truncated));
}

// Keeps the characters as they were written, not their values, so "12-34" gives 1234 and a
// full-width digit stays full-width. Text without digits gives an empty result.
std::u32string share_code_digits(const std::string& text) {
    std::u32string digits;
    for (char32_t c : utf8::decode(text)) {
        if (utf8::decimal_digit_value(c)) {
            digits.push_back(c);
        }
    }
    return digits;
}

// The target is a total, not a number of extra races: with 4 done and a target of 10, the call
// prepares once and drives until 6 more have finished. A target already reached returns before any
// key is sent.
bool logic_race(FlowBot& bot, int target_count) {
    if (bot.counters.done(TaskKind::race) >= target_count) {
        return true;
    }
    show_progress(bot, target_count);
    if (!prepare_race(bot)) {
        return false;
    }

    LogSink& log = bot.log;
    int timeouts_in_a_row = 0;
    while (bot.counters.done(TaskKind::race) < target_count) {
        if (!bot.running()) {
            return false;
        }
        log.log(fmt::format("跑图 {}/{}: 找赛事起点...", bot.counters.done(TaskKind::race) + 1,
                            target_count));
        MatchPosition start;
        // The search is rebuilt on every try, so it uses the current region and settings. Each
        // miss presses down once to move on in the menu.
        for (int attempt = 0; attempt < kStartPromptTries; ++attempt) {
            if (!bot.running()) {
                return false;
            }
            const StepSearch loop = step_search(bot, SearchId::race_start_loop);
            start = bot.matcher.wait_for_any_image_gray(loop.names(), loop.region, loop.params);
            if (start) {
                break;
            }
            press(bot, "down", 0.08, 0.25);
        }
        if (!start) {
            log.log("找不到赛事起点，退出跑图。");
            return false;
        }
        bot.input.game_click(start);
        wait(bot, 4.0);

        const DriveEnd end = drive(bot);
        if (end == DriveEnd::vram_error || end == DriveEnd::frozen) {
            return false;
        }
        if (!bot.running()) {
            return false;
        }
        if (end == DriveEnd::timed_out) {
            // With a limit of 3, the first two time-outs lead to a restart and the third fails the
            // task. A finished race in between sets the count back to zero.
            if (++timeouts_in_a_row >= kDriveTimeoutsInARow) {
                log.log(fmt::format(
                            "连续 {} 次跑图超时仍未完成赛事，本次跑图任务失败，交由断点恢复处理。",
                            timeouts_in_a_row),
                        "WARN");
                return false;
            }
            wait(bot, 0.5);
            press(bot, "esc", 0.08, 1.5);
            const StepSearch prompt = step_search(bot, SearchId::race_restart_prompt);
            const MatchPosition entry =
                bot.matcher.wait_for_image_gray(prompt.name(), prompt.region, prompt.params);
            if (entry) {
                log.log("找到 restarta.png，点击重开赛事...");
                click_if_found(bot, entry, false, 1.0);
                press(bot, "enter");
                wait(bot, 4.0);
            } else {
                log.log("未找到 restarta.png，尝试直接继续...");
            }
            // Goes back to the start prompt search without counting a race, whether or not the
            // restart entry was found.
            continue;
        }
        timeouts_in_a_row = 0;
        // The counter does not yet include the race just finished, so with a target of 10 the last
        // one is recognised at 9. It leaves the event with enter and may meet the rating pop-up;
        // the earlier ones press x and enter to go again.
        if (bot.counters.done(TaskKind::race) == target_count - 1) {
            press(bot, "enter", 0.08, 0.4);
            handle_author_prompt(bot);
            if (!bot.running()) {
                return false;
            }
            wait(bot, 0.5);
        } else {
            press(bot, "x", 0.08, 0.8);
            press(bot, "enter", 0.08, 2.0);
        }
        bot.counters.count(TaskKind::race);
        show_progress(bot, target_count);
    }
    return true;
}

bool abort_invalid_blueprint_and_back_to_roam(FlowBot& bot) {
    // Marked before the snapshot and the key presses, so the mark holds even if a stop cuts the
    // way back short.
    bot.counters.mark_invalid_blueprint();
    SnapshotRequest request;
    request.name = "invalid_blueprint";
    request.region = named(bot, RegionName::full);
    request.reason = "蓝图搜索后识别到 racenotfound，判定该蓝图已失效";
    request.level = "WARN";
    // Only the digits are recorded, in the same form that prepare_race types them.
    request.meta["share_code"] = utf8::encode(share_code_digits(share_code_text(bot)));
    request.dedupe_key = "invalid_blueprint";
    try {
        bot.trace.capture_diagnostic_snapshot(request);
    } catch (const std::exception&) {
        // The exit goes on without the snapshot.
    }
    bot.log.log("该蓝图已失效", "WARN");
    for (int i = 0; i < 3; ++i) {
        if (!bot.running()) {
            return false;
        }
        press(bot, "esc", 0.08, 0.35);
    }
    // The fixed false lets prepare_race return this call directly as its own failure.
    return false;
}

bool handle_author_prompt(FlowBot& bot) {
    const StepSearch author = step_search(bot, SearchId::race_author_prompt);
    bot.log.log(
        fmt::format("正在检测赛事评价弹窗（最多 {:.1f}s）...", author.params.timeout.count()),
        "DEBUG");
    const MatchPosition popup =
        bot.matcher.wait_for_any_image_gray(author.names(), author.region, author.params);
    if (!popup) {
        bot.log.log("未出现赛事评价弹窗，继续后续流程。", "DEBUG");
        return false;
    }
    bot.log.log("已识别赛事评价弹窗，执行点赞确认。");
    for (int i = 0; i < 2; ++i) {
        if (!bot.running()) {
            // True means the pop-up was seen, not that it was answered, so the caller checks
            // running() itself.
            return true;
        }
        press(bot, "enter", 0.08, 0.35);
    }
    wait(bot, 0.8);
    return true;
}

}  // namespace korvane
