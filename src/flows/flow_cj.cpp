/*
 * Works through consumable cars one at a time: picks a new one from the list, gets into it and
 * unlocks perks along the configured skill path, until the run's tally reaches the target.
 * logic_super_wheelspin enters the vehicle menu once, and each pass must end back in that menu
 * because the next one starts from it. Image searches between the keys and clicks decide whether
 * the next step may begin. A step reports failure both for a screen that did not show and for a
 * run that stopped, so callers simply give up. The tally lives in the run counters and the
 * remembered list page in memory_car_page, so both carry over between calls.
 */
#include "flows/flow_cj.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "flows/flow_common.h"
#include "flows/new_car.h"
#include "flows/skill_car.h"
#include "game_control/menu.h"
#include "recognition/search_params.h"
#include "settings/config.h"
#include "settings/skill_grid.h"
#include "support/clock.h"
#include "support/log_sink.h"

namespace korvane {

namespace {

// A key press with the default hold unless one is given; true when it reached the game.
bool press(FlowBot& bot, const std::string& key, double hold = 0.08) {
    return bot.input.hw_press(key, hold);
}

void wait(FlowBot& bot, double seconds) {
    bot.clock.sleep(seconds);
}

// Shows the run's total from the counters, not the cars of this call, so a repeated call continues
// the display where the last one left it. The callback may be empty, hence the guard.
void show_progress(FlowBot& bot, int target_count) {
    if (bot.update_running_ui) {
        bot.update_running_ui(kCjTaskName, bot.counters.done(TaskKind::cj), target_count);
    }
}

// A fast page turn of the car list: four columns to the right.
bool turn_page(FlowBot& bot) {
    for (int i = 0; i < 4; ++i) {
        // A key that did not land would leave the list short of a full page, and the page number
        // kept by the caller would no longer match the screen, so the turn fails at once.
        if (!press(bot, "right", 0.06)) {
            return false;
        }
        wait(bot, 0.1);
    }
    return true;
}

// The skill path of the settings, with a line for every value left out.
SkillPath read_skill_path(FlowBot& bot) {
    // A missing setting becomes an empty array, which yields an empty path: the walk then unlocks
    // the first perk alone.
    const nlohmann::ordered_json dirs =
        bot.settings.get_value("skill_dirs").value_or(nlohmann::ordered_json::array());
    SkillPath path = skill_path_from_setting(dirs);
    if (path.dropped_values > 0) {
        bot.log.log(
            fmt::format("[CJ] 技能路径中有 {} 个无效方向，已忽略（只接受 up/down/left/right）。",
                        path.dropped_values),
            "WARN");
    }
    if (path.cut) {
        bot.log.log(
            fmt::format("[CJ] 技能路径超出 4x4 专精网格，只执行前 {} 步。", path.dirs.size()),
            "WARN");
    }
    return path;
}

// From the main menu to the vehicle menu. False on a failed step or a stop.
bool reach_vehicle_menu(FlowBot& bot) {
    bot.log.log("准备验证/进入菜单...");
    if (!bot.menu.enter_menu()) {
        return false;
    }
    bot.log.log("进入车辆与收藏...");
    press(bot, "pagedown", 0.15);
    wait(bot, 1.0);
    // The entry is searched for before the click because its position comes from the match. The
    // later Enter is judged by the landing screen, not by whether the key was sent.
    const MatchPosition entry = wait_for_buy_and_used_car(bot, kBuyAndUsedTimeout);
    if (!entry) {
        bot.log.log("未识别到【购买新车与二手车】");
        return false;
    }
    bot.input.game_click(entry);
    wait(bot, 0.8);
    press(bot, "enter");
    const StepSearch landing = step_search(bot, SearchId::cj_buyandsell_landing);
    if (!bot.matcher.wait_for_any_image_gray(landing.names(), landing.region, landing.params)) {
        bot.log.log("嘉年华内信息未成功识别");
        return false;
    }
    press(bot, "pagedown", 0.15);
    bot.log.log("进入车辆界面...");
    wait(bot, 0.5);
    // The waits above do not report a stop, so the run state is checked once more before the
    // caller goes on.
    return bot.running();
}

// Gets into the chosen car and confirms the paint-car page. False on a miss or a stop.
bool get_in_and_confirm(FlowBot& bot) {
    wait(bot, 1.0);
    bot.log.log("准备上车");
    wait(bot, 0.2);
    press(bot, "enter");
    wait(bot, 1.0);
    // Two waits with one extra Enter between them: a first Enter that had no effect gets a second
    // chance, while a second miss ends the step without another key.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const StepSearch paint = step_search(bot, SearchId::cj_spraycar);
        if (bot.matcher.wait_for_image_gray(paint.name(), paint.region, paint.params)) {
            bot.log.log("已确认喷漆车辆页面，准备按 ESC 返回升级与调校所在菜单...");
            return true;
        }
        if (!bot.running()) {
            return false;
        }
        if (attempt == 0) {
            bot.log.log("未确认喷漆车辆页面，补按一次 Enter 后继续等待...");
            press(bot, "enter");
            wait(bot, 1.0);
        }
    }
    bot.log.log("上车后未确认进入喷漆车辆页面");
    return false;
}

// ESC from the paint-car page back to the vehicle menu, then the upgrades-and-tuning entry
// located once the menu has settled (none when it was not seen again meanwhile). None
// outside on a miss or a stop.
std::optional<MatchPosition> back_to_upgrades_entry(FlowBot& bot) {
    // Each round sends one ESC and then looks for the menu with the upgrades entry. Only that
    // sighting ends the loop with success; the other two searches merely tell the log which screen
    // the game is still on.
    bool back = false;
    for (int attempt = 1; attempt <= kEscBackTries; ++attempt) {
        if (!bot.running()) {
            return std::nullopt;
        }
        // The first ESC waits longer, 0.6 s against 0.25 s, since the paint-car page has only just
        // been confirmed.
        wait(bot, attempt == 1 ? 0.6 : 0.25);
        press(bot, "esc");
        wait(bot, 0.8);
        const StepSearch menu = step_search(bot, SearchId::cj_uat_menu);
        if (bot.matcher.wait_for_any_image_gray(menu.names(), menu.region, menu.params)) {
            back = true;
            break;
        }
        const StepSearch choose = step_search(bot, SearchId::cj_choosecar_left);
        // A single look rather than a wait: the menu search before it has already used up its
        // time-out on this screen.
        if (bot.matcher.find_any_image_gray(choose.names(), choose.region, choose.params)) {
            bot.log.log(fmt::format("ESC 后仍停留在设计及喷漆子菜单，继续返回上一级 ({}/{})",
                                    attempt, kEscBackTries));
            continue;
        }
        const StepSearch paint = step_search(bot, SearchId::cj_spraycar);
        if (bot.matcher.find_image_gray(paint.name(), paint.region, paint.params)) {
            bot.log.log(fmt::format("ESC 后仍停留在喷漆车辆页面，重试返回上一级 ({}/{})", attempt,
                                    kEscBackTries));
        }
    }
    if (!back) {
        if (bot.running()) {
            bot.log.log("ESC 后未确认返回升级与调校所在菜单");
        }
        return std::nullopt;
    }

    // The menu slides in: the click goes where the entry rests once it has stopped moving.
    MatchPosition entry;
    // The newest sighting replaces the older ones, so the click uses the latest position. A miss
    // moves the end to 0.25 s from that moment, and hard_end keeps repeated misses from stretching
    // the loop past about 2 s.
    double settle_end = bot.clock.now() + 0.8;
    const double hard_end = bot.clock.now() + 2.0;
    while (bot.running() && bot.clock.now() < settle_end && bot.clock.now() < hard_end) {
        const StepSearch menu = step_search(bot, SearchId::cj_uat_menu);
        if (MatchPosition seen =
                bot.matcher.find_any_image_gray(menu.names(), menu.region, menu.params)) {
            entry = seen;
        } else {
            settle_end = bot.clock.now() + 0.25;
        }
        wait(bot, 0.08);
    }
    if (!bot.running()) {
        return std::nullopt;
    }
    return entry;
}

// How the walk ended, which decides the caller's next move: walked counts the car, spent_already
// goes on to another car without counting, points_lacking ends the task early, and failed makes
// the task return false.
enum class Mastery { walked, spent_already, points_lacking, failed };

// The first perk, then one perk per step of the path, each followed by the check for the
// game's notice of lacking skill points.
Mastery walk_skill_path(FlowBot& bot) {
    const StepSearch spent = step_search(bot, SearchId::cj_exp);
    // Looked for before any key is sent, so a car whose perks are already spent is left as it is.
    // No match can also mean the run stopped, which is why the run state is checked next.
    if (bot.matcher.wait_for_any_image(spent.names(), spent.region, spent.params)) {
        bot.log.log("该车辆技能已点过，跳过计数");
        return Mastery::spent_already;
    }
    if (!bot.running()) {
        return Mastery::failed;
    }
    const SkillPath path = read_skill_path(bot);
    wait(bot, 0.6);
    if (!press(bot, "enter")) {
        return Mastery::failed;
    }
    // Reported only after the key reached the game, so a lost key does not pass for progress.
    bot.is_running.note_progress();  // the first skill cell
    wait(bot, 1.0);
    if (path.dirs.empty()) {
        bot.log.log("[CJ] 技能路径为空，只解锁第一个技能。");
    }
    for (const std::string& dir : path.dirs) {
        if (!bot.running()) {
            return Mastery::failed;
        }
        // A step counts only when both of its keys reached the game.
        if (!press(bot, dir)) {
            return Mastery::failed;
        }
        wait(bot, 0.12);
        if (!press(bot, "enter")) {
            return Mastery::failed;
        }
        bot.is_running.note_progress();  // one more skill cell
        wait(bot, 0.5);
        const StepSearch lacking = step_search(bot, SearchId::cj_spne);
        // With enough points no notice shows, so each step normally costs this search's whole
        // time-out. When the notice does show, the perks unlocked so far stay unlocked but the car
        // is not counted.
        if (bot.matcher.wait_for_image_gray(lacking.name(), lacking.region, lacking.params)) {
            return Mastery::points_lacking;
        }
    }
    return Mastery::walked;
}

// The end of the task: back into the skill car when the race task comes next, else out of
// the vehicle menu with `escapes` ESC presses, `pause` seconds apart.
bool finish_task(FlowBot& bot, int escapes, double pause) {
    // The skill-car switch replaces the ESC presses altogether, and its result becomes the result
    // of the task. The ESC path reports true without looking at the screen it ends on.
    if (should_switch_skillcar_after_cj(bot)) {
        return prepare_skillcar_for_next_race_after_cj(bot);
    }
    for (int i = 0; i < escapes; ++i) {
        press(bot, "esc");
        wait(bot, pause);
    }
    return true;
}

}  // namespace

// Sorts the values kept by the grid walk into usable directions and a count of the rest. If the
// walk keeps "up", 5 and "north" out of three values, dirs is {"up"}, dropped_values is 2 and cut
// is false. Fewer values kept than given sets cut; a setting that is not an array counts as zero
// given, so it never does.
SkillPath skill_path_from_setting(const nlohmann::ordered_json& dirs) {
    SkillPath path;
    const SkillGridWalk walk = walk_skill_path(dirs);
    const std::size_t given = dirs.is_array() ? dirs.size() : 0;
    for (const auto& value : walk.kept) {
        if (value.is_string()) {
            const std::string dir = value.get<std::string>();
            if (dir == "up" || dir == "down" || dir == "left" || dir == "right") {
                path.dirs.push_back(dir);
                continue;
            }
        }
        ++path.dropped_values;
    }
    path.cut = walk.kept.size() < given;
    return path;
}

// Turns a path into a bit mask of the cells it visits, bit row * size + col, starting from the
// bottom-left cell. On a 4x4 grid the start is row 3, column 0, bit 12; "right" adds bit 13 and
// "up" then adds bit 9, giving 0x3200.
std::uint16_t mastery_cells_of_path(const std::vector<std::string>& dirs) {
    int row = kMasteryGridSize - 1;
    int col = 0;
    std::uint16_t cells = static_cast<std::uint16_t>(1u << (row * kMasteryGridSize + col));
    for (const std::string& dir : dirs) {
        if (dir == "up") {
            --row;
        } else if (dir == "down") {
            ++row;
        } else if (dir == "left") {
            --col;
        } else if (dir == "right") {
            ++col;
        }
        // A step over the edge stays on the border cell and sets a bit that is already set, as
        // does an unknown word. The clamp also keeps the shift count from going negative.
        row = std::clamp(row, 0, kMasteryGridSize - 1);
        col = std::clamp(col, 0, kMasteryGridSize - 1);
        cells = static_cast<std::uint16_t>(cells | (1u << (row * kMasteryGridSize + col)));
    }
    return cells;
}

MatchPosition wait_for_buy_and_used_car(FlowBot& bot, double timeout) {
    struct Mode {
        const char* label;
        SearchId search;
    };
    static constexpr Mode kModes[] = {
        {"gray", SearchId::cj_buy_used_gray},
        {"full", SearchId::cj_buy_used_full},
        {"fast", SearchId::cj_buy_used_fast},
    };
    // The time-out applies to each mode separately, so a complete miss can take about three times
    // the value passed in.
    ProfileOverrides overrides;
    overrides.timeout = timeout;
    for (const Mode& mode : kModes) {
        if (!bot.running()) {
            return std::nullopt;
        }
        const StepSearch s = step_search(bot, mode.search, overrides);
        // The kind stored with the search picks the matcher, so changing a mode's search entry
        // needs no change here.
        const MatchPosition hit =
            s.search->info->kind == MatchKind::gray
                ? bot.matcher.wait_for_any_image_gray(s.names(), s.region, s.params)
                : bot.matcher.wait_for_any_image(s.names(), s.region, s.params);
        if (hit) {
            bot.log.log(fmt::format("[BuyNewUsed] 命中模式: {}", mode.label));
            return hit;
        }
    }
    return std::nullopt;
}

bool enter_design_paint_choose_car(FlowBot& bot) {
    const StepSearch design_search = step_search(bot, SearchId::cj_designpaint);
    const MatchPosition design = bot.matcher.wait_for_any_image_gray(
        design_search.names(), design_search.region, design_search.params);
    if (!design) {
        bot.log.log("[CJ] 未找到设计与涂装按钮。");
        return false;
    }
    bot.input.game_click(design);
    wait(bot, 1.0);
    const StepSearch quick = step_search(bot, SearchId::cj_choosecar_quick);
    MatchPosition choose =
        bot.matcher.wait_for_any_image_gray(quick.names(), quick.region, quick.params);
    // The fallback sends Enter once and looks again with the separate retry search. Only a second
    // miss fails the step.
    if (!choose) {
        bot.log.log("[CJ] 未找到选车按钮。");
        press(bot, "enter");
        wait(bot, 1.5);
        const StepSearch retry = step_search(bot, SearchId::cj_choosecar_retry);
        choose = bot.matcher.wait_for_any_image_gray(retry.names(), retry.region, retry.params);
    }
    if (!choose) {
        bot.log.log("[CJ] 未找到 choosecar 按钮。");
        return false;
    }
    bot.input.game_click(choose);
    wait(bot, 1.5);
    return bot.running();
}

bool select_new_consumable_car_from_list(FlowBot& bot) {
    press(bot, "backspace");
    wait(bot, 1.0);

    const StepSearch brand_search = step_search(bot, SearchId::cj_ccbrand);
    MatchPosition brand;
    // The maker may lie outside the visible part of the list, so each miss moves the selection up
    // once before looking again.
    for (int attempt = 0; attempt < kCjBrandTries; ++attempt) {
        if (!bot.running()) {
            return false;
        }
        brand = bot.matcher.wait_for_any_image_gray(brand_search.names(), brand_search.region,
                                                    brand_search.params);
        if (brand) {
            break;
        }
        press(bot, "up");
        wait(bot, 0.25);
    }
    if (!brand) {
        if (bot.running()) {
            bot.log.log("选品牌失败");
        }
        return false;
    }
    bot.input.game_click(brand);
    wait(bot, 1.0);

    const bool smart = bot.settings.get_bool("smart_page", false);
    // Starts one page before the remembered one: a memory of 5 skips 4 pages, while 0 or 1 skips
    // none. The search only moves right, so cars on the skipped pages are not seen in this call.
    const int jump_pages = smart ? std::max(0, bot.memory_car_page.load() - 1) : 0;
    if (jump_pages > 0) {
        bot.log.log(fmt::format("智能记忆触发：快速跳过前 {} 页...", jump_pages));
        for (int i = 0; i < jump_pages; ++i) {
            if (!bot.running() || !turn_page(bot)) {
                return false;
            }
            wait(bot, 0.15);
        }
    }

    bool found = false;
    // Counting starts at the pages already skipped, so the page stored on a hit is measured from
    // the start of the list and not from where the search began.
    int current_page = jump_pages;
    for (; current_page < kCarListPageLimit; ++current_page) {
        if (!bot.running()) {
            return false;
        }
        const MatchPosition car = wait_for_new_consumable_car(bot, Seconds{1.5}, Seconds{0.2});
        if (car) {
            bot.input.game_click(car);
            if (smart) {
                bot.memory_car_page = current_page;
                bot.log.log(fmt::format("锁定目标车辆！已记录当前页码: {}", current_page));
            } else {
                bot.log.log("锁定目标车辆！");
            }
            found = true;
            break;
        }
        // No car can also mean a stop. Leaving here keeps the remembered page, which is cleared
        // only after a search that ran to the page limit.
        if (!bot.running()) {
            return false;
        }
        if (!turn_page(bot)) {
            return false;
        }
        wait(bot, 0.4);
    }
    if (!found) {
        bot.log.log("列表中未找到目标车辆。");
        if (smart) {
            bot.log.log("已重置智能记忆页码。");
            // Makes the next smart search start from the first page, so it also covers the pages
            // this one skipped.
            bot.memory_car_page = 0;
        }
        return false;
    }
    wait(bot, 1.2);
    return bot.running();
}

bool logic_super_wheelspin(FlowBot& bot, int target_count) {
    RunCounters& counters = bot.counters;
    // With a target of 30 and 12 cars bought, the target becomes 12. With none bought it becomes
    // 0, and the task returns true below without opening a menu.
    if (counters.ends_after_cj() && target_count > counters.done(TaskKind::buy)) {
        // The purchase limit cut the buy task short: only the cars it bought are new, and a
        // search for more would page through the whole list and fail on every retry.
        target_count = counters.done(TaskKind::buy);
        bot.log.log(fmt::format("[BuyLimit] 本轮只买到 {} 辆新车，超级抽奖目标调整为 {}。",
                                target_count, target_count));
    }
    if (target_count <= 0) {
        bot.log.log(fmt::format("超级抽奖目标数量为 {}，本任务无需执行。", target_count));
        return true;
    }
    // The target is a total for the tally, not a number of cars for this call, so a call after a
    // failure does only what is left.
    if (counters.done(TaskKind::cj) >= target_count) {
        return true;
    }
    show_progress(bot, target_count);
    if (!reach_vehicle_menu(bot)) {
        return false;
    }

    while (counters.done(TaskKind::cj) < target_count) {
        if (!bot.running()) {
            return false;
        }
        bot.log.log("通过 designpaint 进入选择车辆界面.");
        if (!enter_design_paint_choose_car(bot)) {
            return false;
        }
        if (!select_new_consumable_car_from_list(bot)) {
            return false;
        }
        if (!get_in_and_confirm(bot)) {
            return false;
        }
        const std::optional<MatchPosition> upgrades = back_to_upgrades_entry(bot);
        // Tests the outer optional, which is empty when the menu was not reached or the run
        // stopped.
        if (!upgrades) {
            return false;
        }
        bot.log.log("已定位升级与调校，准备进入车辆专精...");
        bot.input.game_click(*upgrades);
        wait(bot, 0.8);
        const StepSearch cls = step_search(bot, SearchId::cj_cls);
        const MatchPosition mastery =
            bot.matcher.wait_for_any_image_gray(cls.names(), cls.region, cls.params);
        if (!mastery) {
            bot.log.log("未找到车辆专精");
            return false;
        }
        bot.input.game_click(mastery);
        wait(bot, 0.8);

        switch (walk_skill_path(bot)) {
            case Mastery::failed:
                return false;
            // Too few points ends the task rather than failing it: the keys below leave the notice
            // and the mastery screens, and the result comes from finish_task even though the
            // target was not reached.
            case Mastery::points_lacking:
                bot.log.log("技能点不足，提前结束专精环节！");
                wait(bot, 1.0);
                press(bot, "enter");
                wait(bot, 0.8);
                press(bot, "esc");
                wait(bot, 0.8);
                press(bot, "esc");
                wait(bot, 0.8);
                if (!bot.running()) {
                    return false;
                }
                return finish_task(bot, 1, 0.8);
            case Mastery::walked:
                counters.count(TaskKind::cj);
                show_progress(bot, target_count);
                break;
            // Not counted, so the loop makes another pass and can need more passes than the
            // target.
            case Mastery::spent_already:
                break;
        }
        if (!return_to_vehicle_menu_after_mastery(bot)) {
            return false;
        }
    }
    // A stop during the last pass makes the task report false even though the tally has reached
    // the target, and no closing keys are sent.
    if (!bot.running()) {
        return false;
    }
    return finish_task(bot, 2, 0.7);
}

}  // namespace korvane
