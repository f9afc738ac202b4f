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

enum class Purchase { done, unconfirmed, stopped };

// One purchase: options, buy, confirm, then back to the list, the pointer parked off the
// list between keys. The car counts only when the game shows the purchase as done, so a
// purchase the game refused (credits short) or never received (a pop-up took the keys) is
// not counted and is not made twice on the next attempt. A stop after the confirming key
// was sent still counts the car the game has sold; a stop before it counts nothing.
Purchase buy_one(FlowBot& bot) {
    press(bot, "space", 0.6);
    park_pointer(bot);
    press(bot, "down", 0.2);
    park_pointer(bot);
    press(bot, "enter", 0.6);
    park_pointer(bot);
    // The confirming key: the game sells the car as it lands.
    const bool confirm_sent = bot.input.hw_press("enter", 0.08);
    bot.clock.sleep(0.6);
    const StepSearch purchase_done = step_search(bot, SearchId::buy_purchase_done);
    const bool done =
        bot.matcher
            .wait_for_image_gray(purchase_done.name(), purchase_done.region, purchase_done.params)
            .has_value();
    if (!done && !bot.running()) {
        // Stopped before the screen could be seen: the car counts when the confirming key
        // reached the game, as the game has then sold it.
        return confirm_sent ? Purchase::done : Purchase::stopped;
    }
    if (!done) {
        return Purchase::unconfirmed;
    }
    park_pointer(bot);
    press(bot, "enter", 0.7);
    return Purchase::done;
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
        if (target_count > remaining) {
            counters.end_after_next_cj();
            bot.log.log(
                fmt::format("[BuyLimit] Only {} buys left. Finish buy then go to CJ.", remaining));
            target_count = remaining;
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
        switch (buy_one(bot)) {
            case Purchase::stopped:
                return false;
            case Purchase::unconfirmed:
                bot.log.log("未确认购车成功（CR 不足或被弹窗打断），本次不计数。", "WARN");
                return false;
            case Purchase::done:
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
