#include "flows/flow_buy.h"

#include <algorithm>

#include <fmt/format.h>

#include "flows/flow_common.h"
#include "game_control/menu.h"
#include "recognition/search_params.h"
#include "support/clock.h"
#include "support/log_sink.h"

namespace korvane {

namespace {

void press(FlowBot& bot, const std::string& key, double after) {
    press_with_pause(bot, key, 0.08, after);
}

void show_progress(FlowBot& bot, int target_count) {
    if (bot.update_running_ui) {
        bot.update_running_ui(kBuyTaskName, bot.counters.done(TaskKind::buy), target_count);
    }
}

void park_pointer(FlowBot& bot) {
    bot.input.move_to_game_coord(kParkX, kParkY);
}

// From the main menu to the consumable car selected in the car collection. False on a
// failure or a stop.
bool open_consumable_car(FlowBot& bot) {
    LogSink& log = bot.log;
    log.log("准备验证/进入菜单...");
    if (!bot.menu.enter_menu()) {
        return false;
    }
    if (!wait_image_or_log(bot, step_search(bot, SearchId::buy_collection_journal), "未找到收集簿",
                           WaitStep{.click = true, .click_double = true, .post_delay = 1.0})) {
        return false;
    }
    if (!wait_image_or_log(bot, step_search(bot, SearchId::buy_master_explorer), "未找到探索",
                           WaitStep{.click = true, .click_double = true, .post_delay = 0.6})) {
        return false;
    }
    if (!wait_image_or_log(bot, step_search(bot, SearchId::buy_car_collection), "未找到车辆收集",
                           WaitStep{.click = true, .click_double = true, .post_delay = 1.0})) {
        return false;
    }
    press(bot, "backspace", 0.5);

    const StepSearch brand_search = step_search(bot, SearchId::buy_ccbrand);
    MatchPosition brand;
    for (int attempt = 0; attempt < kBrandTries; ++attempt) {
        if (!bot.running()) {
            return false;
        }
        brand = bot.matcher.wait_for_any_image_gray(brand_search.names(), brand_search.region,
                                                    brand_search.params);
        if (brand) {
            break;
        }
        press(bot, "up", 0.25);
    }
    if (!brand) {
        log.log("未找到品牌");
        return false;
    }
    click_if_found(bot, brand, false, 0.8);
    press(bot, "down", 0.4);

    return wait_image_or_log(bot, step_search(bot, SearchId::buy_consumable_car),
                             "未找到消耗品车辆",
                             WaitStep{.click = true, .click_double = true, .post_delay = 1.0})
        .has_value();
}

enum class Purchase {
    bought,    // the confirming key reached the game on its confirmation, not refused
    refused,   // the game showed the refusal notice (credits short)
    not_made,  // a dialog of the purchase did not show: the confirming key was not sent
    stopped,   // the run stopped before the confirming key was sent
};

// Waits for a dialog of the purchase; true when it showed.
bool wait_for_dialog(FlowBot& bot, SearchId id) {
    const StepSearch dialog = step_search(bot, id);
    return bot.matcher.wait_for_image_gray(dialog.name(), dialog.region, dialog.params).has_value();
}

enum class Notice { done, refused, none };

// The game's answer to the confirming key: the done notice or the refusal, whichever shows
// first within the done notice's time-out; none when neither showed or the run stopped.
Notice wait_for_answer(FlowBot& bot) {
    const StepSearch done = step_search(bot, SearchId::buy_purchase_done);
    const StepSearch refused = step_search(bot, SearchId::buy_purchase_refused);
    const double timeout = std::max(done.params.timeout.count(), refused.params.timeout.count());
    const double interval = std::max(0.05, done.params.interval.count());
    const double deadline = bot.clock.now() + timeout;
    while (bot.running()) {
        if (bot.matcher.find_image_gray(refused.name(), refused.region, refused.params)) {
            return Notice::refused;
        }
        if (bot.matcher.find_image_gray(done.name(), done.region, done.params)) {
            return Notice::done;
        }
        if (bot.clock.now() >= deadline) {
            break;
        }
        bot.clock.sleep(interval);
    }
    return Notice::none;
}

// One purchase: the options (space), buy, the confirmation, the confirming key, then the
// game's answer, the pointer parked off the list between keys. Each dialog is waited for
// before the key that acts on it, so a slow game is waited for, not typed past. The car
// counts once the confirming key has reached the game on its confirmation, unless the game
// shows the purchase refused: a late or skipped done notice never lets a sold car go
// uncounted and be bought again.
Purchase buy_one(FlowBot& bot) {
    auto stopped_or = [&bot](Purchase otherwise) {
        return bot.running() ? otherwise : Purchase::stopped;
    };
    press(bot, "space", 0.3);
    park_pointer(bot);
    if (!wait_for_dialog(bot, SearchId::buy_purchase_options)) {
        return stopped_or(Purchase::not_made);
    }
    press(bot, "down", 0.2);
    park_pointer(bot);
    press(bot, "enter", 0.3);
    park_pointer(bot);
    if (!wait_for_dialog(bot, SearchId::buy_purchase_confirm)) {
        return stopped_or(Purchase::not_made);
    }
    // The confirming key: the game sells the car as it lands.
    if (!bot.input.hw_press("enter", 0.08)) {
        return stopped_or(Purchase::not_made);
    }
    bot.clock.sleep(0.3);
    switch (wait_for_answer(bot)) {
        case Notice::refused:
            park_pointer(bot);
            press(bot, "enter", 0.7);
            return Purchase::refused;
        case Notice::done:
            park_pointer(bot);
            press(bot, "enter", 0.7);
            return Purchase::bought;
        case Notice::none:
            break;
    }
    if (bot.running()) {
        // Skipped or later than the wait: the car was sold all the same, and is counted.
        bot.log.log("未看到购车完成提示，确认键已送达游戏，本次按已购计数。", "WARN");
    }
    return Purchase::bought;
}

}  // namespace

bool logic_buy_car(FlowBot& bot, int target_count) {
    RunCounters& counters = bot.counters;
    if (const std::optional<int> limit = counters.purchase_limit()) {
        const int remaining = std::max(0, *limit - counters.total_bought());
        if (remaining == 0) {
            counters.end_after_next_cj();
            bot.log.log("[BuyLimit] CR exhausted. Skip buy and go to CJ.");
            return true;
        }
        // What this loop has bought already stays bought: the task may reach what it has
        // plus what the limit still allows, never more.
        const int allowed = counters.done(TaskKind::buy) + remaining;
        if (target_count > allowed) {
            counters.end_after_next_cj();
            bot.log.log(
                fmt::format("[BuyLimit] Only {} buys left. Finish buy then go to CJ.", remaining));
            target_count = allowed;
        }
    }
    if (target_count <= 0) {
        bot.log.log(fmt::format("批量买车目标数量为 {}，本任务无需执行。", target_count));
        return true;
    }
    if (counters.done(TaskKind::buy) >= target_count) {
        return true;
    }

    show_progress(bot, target_count);
    if (!open_consumable_car(bot)) {
        return false;
    }

    while (counters.done(TaskKind::buy) < target_count) {
        if (!bot.running()) {
            return false;
        }
        const Purchase purchase = buy_one(bot);
        if (purchase == Purchase::stopped) {
            return false;
        }
        if (purchase == Purchase::not_made) {
            bot.log.log("购车界面未出现（游戏过慢或被弹窗打断），本次未确认购买，不计数。", "WARN");
            return false;
        }
        if (purchase == Purchase::refused) {
            // An answer, not a fault: the buy task ends with what it bought and the run goes
            // on as the purchase limit's path does.
            counters.end_after_next_cj();
            bot.log.log(
                fmt::format(
                    "[BuyLimit] 游戏拒绝购车（CR 不足），本轮已买 {} 辆，结束买车并前往超抽。",
                    counters.done(TaskKind::buy)),
                "WARN");
            break;
        }
        counters.count(TaskKind::buy);
        counters.count_purchase();
        show_progress(bot, target_count);
    }

    for (int i = 0; i < kExitPresses; ++i) {
        if (!bot.running()) {
            return false;
        }
        press(bot, "esc", 0.8);
    }
    return true;
}

}  // namespace korvane
