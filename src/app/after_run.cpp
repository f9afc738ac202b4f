/*
 * Carries out the action chosen for the end of a run, after a countdown the user can cancel.
 * run_ended filters by how the run ended and parses the setting, start shows the notice and
 * schedules the first tick, and each tick schedules the next until act closes the program or asks
 * the system to sleep or shut down. Pending ticks are tied to their countdown by generation_,
 * which start, cancel and act each advance.
 */
#include "app/after_run.h"

#include <fmt/format.h>

namespace korvane {

namespace {

const char* action_text(AfterRunAction action) {
    switch (action) {
        case AfterRunAction::close_korvane:
            return "关闭 Korvane";
        case AfterRunAction::sleep:
            return "让电脑进入睡眠";
        case AfterRunAction::shut_down:
            return "关闭电脑";
        case AfterRunAction::nothing:
            break;
    }
    return "";
}

}  // namespace

std::optional<AfterRunAction> after_run_action_from_text(std::string_view text) {
    if (text == "nothing") {
        return AfterRunAction::nothing;
    }
    if (text == "close") {
        return AfterRunAction::close_korvane;
    }
    if (text == "sleep") {
        return AfterRunAction::sleep;
    }
    if (text == "shutdown") {
        return AfterRunAction::shut_down;
    }
    return std::nullopt;
}

// Endings not listed fall to the default, so a newly added one triggers no action until it is put
// here.
bool ending_allows_after_run(RunEnding ending) {
    switch (ending) {
        case RunEnding::kCycleComplete:
        case RunEnding::kUnticked:
        case RunEnding::kBuyLimit:
        case RunEnding::kScheduled:
            return true;
        default:
            return false;
    }
}

AfterRunCountdown::AfterRunCountdown(UiPort& ui, platform::System& system, LogSink& log)
    : ui_(ui), system_(system), log_(log) {}

void AfterRunCountdown::start(AfterRunAction action) {
    // Advanced before the early return, so that even a start with "nothing" makes the pending tick
    // of an earlier countdown stale.
    ++generation_;
    action_ = action;
    if (action == AfterRunAction::nothing) {
        return;
    }
    remaining_ = kAfterRunCountdownSeconds;
    log_.log(fmt::format("[AfterRun] 运行已完成，{} 秒后{}；点击窗口上方的提示可取消。", remaining_,
                         action_text(action)));
    ui_.set_after_run_cancel([this] { cancel(); });
    show();
    // Copied so the callback keeps the number it was scheduled under: scheduled at 1, then
    // cancelled (now 2), the tick finds 1 != 2 and does nothing.
    const std::uint64_t generation = generation_;
    ui_.ui_call_later(1000, [this, generation] { tick(generation); });
}

void AfterRunCountdown::run_ended(RunEnding ending, const Settings& settings) {
    if (!ending_allows_after_run(ending)) {
        return;
    }
    const std::string text = settings.get_text("after_run_action", "nothing");
    const auto action = after_run_action_from_text(text);
    if (!action) {
        settings.warn_once(
            "after_run_action",
            fmt::format("[AfterRun] after_run_action \"{}\" 无法识别 (nothing、close、"
                        "sleep 或 shutdown)，运行后不做任何操作。",
                        text));
        return;
    }
    start(*action);
}

void AfterRunCountdown::cancel() {
    if (!active()) {
        return;
    }
    ++generation_;
    // Must come before action_ is reset, since the message is built from it.
    log_.log(fmt::format("[AfterRun] 已取消: {}。", action_text(action_)));
    action_ = AfterRunAction::nothing;
    ui_.show_after_run_countdown("");
}

void AfterRunCountdown::show() {
    ui_.show_after_run_countdown(
        fmt::format("{} 秒后{} — 点击此处取消", remaining_, action_text(action_)));
}

void AfterRunCountdown::tick(std::uint64_t generation) {
    if (generation != generation_ || !active()) {
        return;
    }
    --remaining_;
    // With 2 seconds left, this tick shows 1 and schedules another; that one reaches 0 and acts
    // without showing 0.
    if (remaining_ > 0) {
        show();
        ui_.ui_call_later(1000, [this, generation] { tick(generation); });
        return;
    }
    act();
}

void AfterRunCountdown::act() {
    // The copy is needed because action_ is cleared before the message and the switch use it.
    const AfterRunAction action = action_;
    action_ = AfterRunAction::nothing;
    ++generation_;
    ui_.show_after_run_countdown("");
    log_.log(fmt::format("[AfterRun] 正在{}...", action_text(action)));
    switch (action) {
        case AfterRunAction::close_korvane:
            ui_.request_close();
            break;
        case AfterRunAction::sleep:
            // A refusal is logged and not retried, as the countdown is already over.
            if (!system_.power_action(platform::PowerAction::sleep)) {
                log_.log("[AfterRun] 系统拒绝了睡眠请求。", "WARN");
            }
            break;
        case AfterRunAction::shut_down:
            if (!system_.power_action(platform::PowerAction::shut_down)) {
                log_.log("[AfterRun] 系统拒绝了关机请求。", "WARN");
            }
            break;
        case AfterRunAction::nothing:
            break;
    }
}

}  // namespace korvane
