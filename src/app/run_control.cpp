/*
 * Runs a cycle of three tasks on a worker thread, one run at a time, and ends it through one stop
 * sequence. start_pipeline checks the entries, claims the run flag, sets up the run's state and
 * only then starts runner, which calls run_steps, stores the ending, calls stop_all and fires the
 * closing hooks. stop_all may come from any thread, and only the caller that clears is_running
 * carries it out. While the worker sleeps on the guarded clock, check_guards can cut a stalled
 * task or end the run on schedule. The F3 test and a screen capture claim the same flag, so they
 * can't overlap a run.
 */
#include "app/run_control.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "diagnostics/log.h"
#include "settings/run_entries.h"
#include "support/number_parse.h"
#include "support/py_format.h"

namespace korvane {

namespace {

// Pointers to members let run_steps read the count, check box and next entry of whichever task is
// current from a fresh ControlValues snapshot.
struct StepInfo {
    const char* name;
    std::string ControlValues::*count_entry;
    bool ControlValues::*check_box;
    std::string ControlValues::*next_entry;
    int default_next;  // 0-based
};

// The order is fixed: run_steps selects the flow by index, compares the index with 1 and 2, and
// casts it to TaskKind. By default the cycle goes 0, 1, 2 and back to 0.
const StepInfo kSteps[3] = {
    {"race", &ControlValues::entry_race, &ControlValues::var_chk1, &ControlValues::entry_next1, 1},
    {"buy", &ControlValues::entry_car, &ControlValues::var_chk2, &ControlValues::entry_next2, 2},
    {"cj", &ControlValues::entry_cj, &ControlValues::var_chk3, &ControlValues::entry_next3, 0},
};

int step_index(const std::string& step) {
    for (int i = 0; i < 3; ++i) {
        if (step == kSteps[i].name) {
            return i;
        }
    }
    return -1;
}

// The text Python's int() raises for a value that is not a whole number.
std::string invalid_literal(const std::string& text) {
    return "invalid literal for int() with base 10: " + py_repr(nlohmann::ordered_json(text));
}

// Saturates instead of wrapping: with a 32-bit int, 3000000000 becomes 2147483647, not a negative
// target.
int clamp_to_int(std::int64_t value) {
    return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(),
                                                     std::numeric_limits<int>::max()));
}

// Meaningful only right after attempt_recovery has failed. With no reason wired the answer is
// kRecoveryFailed; a vanished game and the video-memory error have endings of their own.
RunEnding recovery_failure_ending(const TaskFlows& flows) {
    const RecoveryFailure why =
        flows.why_recovery_failed ? flows.why_recovery_failed() : RecoveryFailure::menu_not_reached;
    switch (why) {
        case RecoveryFailure::game_gone:
            return RunEnding::kGameClosed;
        case RecoveryFailure::video_memory:
            return RunEnding::kVideoMemory;
        case RecoveryFailure::menu_not_reached:
            break;
    }
    return RunEnding::kRecoveryFailed;
}

}  // namespace

// The switch has no default, so a compiler that warns about switches can point out an ending added
// to the enum without a name here.
const char* run_ending_name(RunEnding ending) {
    switch (ending) {
        case RunEnding::kNone:
            return "none";
        case RunEnding::kNoGame:
            return "no_game";
        case RunEnding::kSplashOnly:
            return "splash_only";
        case RunEnding::kCycleComplete:
            return "cycle_complete";
        case RunEnding::kUnticked:
            return "unticked";
        case RunEnding::kBuyLimit:
            return "buy_limit";
        case RunEnding::kInvalidBlueprint:
            return "invalid_blueprint";
        case RunEnding::kRecoveryExhausted:
            return "recovery_exhausted";
        case RunEnding::kRecoveryFailed:
            return "recovery_failed";
        case RunEnding::kVideoMemory:
            return "video_memory";
        case RunEnding::kGameClosed:
            return "game_closed";
        case RunEnding::kStopped:
            return "stopped";
        case RunEnding::kScheduled:
            return "scheduled";
    }
    return "unknown";
}

// stats_ receives is_running by reference, which works because is_running is declared earlier in
// the class and so is built first.
RunControl::RunControl(Clock& clock, UiPort& ui, LogSink& log, SharedControlValues& controls,
                       Settings& settings, platform::HotkeyListener& hotkeys)
    : clock_(clock),
      guarded_clock_(clock),
      ui_(ui),
      log_(log),
      controls_(controls),
      settings_(settings),
      hotkeys_(hotkeys),
      stats_(clock, ui, is_running) {
    // The watcher keeps this pointer; it stays valid because the class can be neither copied nor
    // moved.
    guarded_clock_.set_watcher([this] { check_guards(); });
}

// The flag is cleared before the join because run_steps loops while it is set. The join can't be
// dropped: destroying a std::thread that is still joinable terminates the process.
RunControl::~RunControl() {
    stop_all();
    join_worker();
    stop_hotkey_listener();
}

void RunControl::stop_hotkey_listener() {
    // The exchange lets one caller through for each successful start; further calls do nothing.
    if (listener_started_.exchange(false)) {
        hotkeys_.stop();
    }
}

void RunControl::set_flows(TaskFlows flows) {
    flows_ = std::move(flows);
}

void RunControl::set_hooks(RunHooks hooks) {
    hooks_ = std::move(hooks);
}

void RunControl::set_on_run_finished(std::function<void()> fn) {
    hooks_.on_run_finished = std::move(fn);
}

// The handle is moved out under the lock and joined outside it, so nobody is blocked on
// thread_mutex_ while the worker finishes. A call from the worker itself returns at once, since a
// thread can't join itself. So does a call made after another thread has taken the handle, even if
// the worker is still running.
void RunControl::join_worker() {
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(thread_mutex_);
        if (!current_thread.joinable() || current_thread.get_id() == std::this_thread::get_id()) {
            return;
        }
        worker = std::move(current_thread);
    }
    worker.join();
}

namespace {

constexpr const char* kCaptureBusyLine = "参考图采集正在截图，请等截图完成后再开始任务。";

}  // namespace

// The flag and the generation change under one lock, so release_capture can tell whether the flag
// still belongs to the claim it is ending.
bool RunControl::claim_run() {
    std::lock_guard<std::mutex> lock(claim_mutex_);
    if (!is_running.try_start()) {
        return false;
    }
    ++generation_;
    return true;
}

// worker_active_ is tested as well as the flag: after a stop the flag is free while the old worker
// may still be inside a step. The returned claim carries its generation number and gives the run
// back when it is destroyed.
std::optional<RunControl::CaptureClaim> RunControl::claim_for_capture() {
    if (worker_active_.load()) {
        return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(claim_mutex_);
    if (!is_running.try_start()) {
        return std::nullopt;
    }
    // Marked at once, so a start that finds the run taken names the capture.
    capture_active_.store(true);
    return CaptureClaim(*this, ++generation_);
}

void RunControl::release_capture(std::uint64_t generation) {
    std::lock_guard<std::mutex> lock(claim_mutex_);
    capture_active_.store(false);
    // Only the capture's own run: after F8 a new run may hold the flag already.
    if (generation_ == generation) {
        (void)is_running.stop();
    }
}

RunControl::CaptureClaim::~CaptureClaim() {
    // A claim that was moved from holds null, so the run is released once, by the last owner.
    if (run_ != nullptr) {
        run_->release_capture(generation_);
    }
}

// All refusals come before the worker is created, and all but the last before the flag is claimed,
// so an early return has nothing to undo. An unknown step name and a second start during a normal
// run are ignored without a log line.
void RunControl::start_pipeline(const std::string& start_step) {
    if (is_running.running()) {
        if (capture_active_.load()) {
            log_.log(kCaptureBusyLine, "WARN");
        }
        return;
    }
    const int start_index = step_index(start_step);
    if (start_index < 0) {
        return;
    }
    if (!run_entries_readable()) {
        return;
    }
    if (worker_active_.load()) {
        // The worker of the run stopped last has not left its step yet; a second worker
        // beside it would drive the game twice.
        log_.log("上一个任务仍在结束中，请稍候再开始。", "WARN");
        return;
    }
    // Asked before the claim, so the flag isn't held while the user decides. Only OK is
    // remembered; after a cancel the next race start asks again.
    if (start_step == "race" && !race_notice_shown_.load()) {
        const int answer =
            ui_.show_message_box("循环跑图开始提示",
                                 "为了兼容性，请务必将游戏界面设置到1080P窗口模式，关闭HDR。\n\n"
                                 "点击确定才会开始流程，本弹窗只会出现一次。",
                                 platform::kMbOkCancel | platform::kMbIconWarning);
        if (answer != platform::kIdOk) {
            return;
        }
        race_notice_shown_.store(true);
        // The entries may have been edited while the notice was open.
        if (!run_entries_readable()) {
            return;
        }
    }
    // The test at the top was only a snapshot. F3 or a capture on another thread may have taken
    // the flag since, above all while the notice was open, so this claim is what decides.
    if (!claim_run()) {
        if (capture_active_.load()) {
            log_.log(kCaptureBusyLine, "WARN");
        }
        return;
    }
    // The worker of the previous run has ended; collect its thread before starting anew.
    join_worker();

    if (hooks_.on_run_started) {
        hooks_.on_run_started();
    }
    if (hooks_.save_config) {
        hooks_.save_config();
    }
    stats_.reset_run_stats();
    stats_.update_running_state(RunState::running);
    stats_.update_timer();
    stats_.update_running_ui("初始化中...");
    if (hooks_.start_diagnostic_trace_session) {
        hooks_.start_diagnostic_trace_session("pipeline:" + start_step);
    }

    // Checked above: empty (no limit) or a whole number.
    const std::int64_t cr_amount = std::max<std::int64_t>(
        0, parse_whole_number(controls_.snapshot().entry_cr_amount).value_or(0));
    std::optional<int> purchase_limit;
    if (cr_amount > 0) {
        // Integer division rounds down: 1000000 / 86000 gives 11 cars. An amount from 1 to 85999
        // gives a limit of 0, which is not the same as the empty optional used when no amount is
        // set.
        purchase_limit = clamp_to_int(cr_amount / kCreditsPerCar);
        log_.log(
            fmt::format("已启用 CR 买车限制：CR={}，总买车上限={}", cr_amount, *purchase_limit));
    } else {
        log_.log("未启用 CR 买车限制，批量买车将按原设定执行。");
    }
    // Must come before begin_run_record, which arms the guard with progress_count(), a sum that
    // includes these counters.
    counters.reset_for_run(purchase_limit);
    begin_run_record(RunStartInfo{.template_test = false,
                                  .start_step = start_step,
                                  .started_at = clock_.now(),
                                  .cr_amount = cr_amount,
                                  .purchase_limit = purchase_limit});

    // Set before the thread exists. Set afterwards, it could overwrite the false stored by a
    // worker that had already finished, and later starts would be refused.
    worker_active_.store(true);
    std::lock_guard<std::mutex> lock(thread_mutex_);
    // start_step is captured by copy, because the caller's string may be gone while the worker
    // runs.
    current_thread = std::thread([this, start_step] { runner(start_step); });
}

// Reports one problem at a time, so several bad entries surface one after another over repeated
// starts. start_pipeline calls it again after the notice, as the check holds only for the snapshot
// it read.
bool RunControl::run_entries_readable() {
    // Nothing reaches the game before the numbers the run works from can be read.
    if (const auto problem = check_run_entries(controls_.snapshot())) {
        ui_.show_entry_problem(run_entry_widget(problem->entry),
                               std::string(entry_fault_text(problem->fault)));
        log_.log(entry_problem_line(*problem), "WARN");
        return false;
    }
    for (const RunEntry entry : all_run_entries()) {
        ui_.show_entry_problem(run_entry_widget(entry), "");
    }
    return true;
}

void RunControl::runner(const std::string& start_step) {
    // Also the ending recorded when an exception escapes run_steps.
    RunEnding ending = RunEnding::kStopped;
    {
        // Once stopped from outside, nothing more of this worker reaches the log.
        const RunLogScope quiet_after_stop(is_running);
        try {
            ending = run_steps(start_step);
        } catch (const std::exception& e) {
            // Nothing above throws by design; a stray error still ends the run cleanly.
            log_.log(fmt::format("执行任务流程时异常: {}", e.what()));
        }
    }
    // A scheduled stop goes through stop_all like any other, so run_steps sees only a cleared flag
    // and returns kStopped. The mark left by check_guards tells the two apart.
    if (ending == RunEnding::kStopped && schedule_reached_.load()) {
        ending = RunEnding::kScheduled;
    }
    // Stored before the flag and worker_active_ are cleared, so whoever sees this worker gone also
    // finds its ending.
    last_ending_.store(ending);
    if (!stop_all()) {
        // Another thread ran the stop sequence while this worker was still inside a step,
        // and that step may have pressed a key after the release. This worker sends no more
        // input from here on, so releasing once more leaves nothing held.
        release_all_inputs();
    }
    // After the stop sequence, because stop_all supplies the final line when nothing else has set
    // one.
    end_run_record(ending);
    if (hooks_.on_run_finished) {
        hooks_.on_run_finished();
    }
    // Cleared last: until then start_pipeline, the F3 test and a capture are refused, so no new
    // run can begin while the closing hooks are at work.
    worker_active_.store(false);
}

void RunControl::post_loop_progress(LoopProgress loop) {
    ui_.ui_call([this, loop] {
        // Tested when the posted call runs, not when it is posted, so an update that was queued
        // before a stop is dropped instead of overwriting the idle display.
        if (is_running.running()) {
            ui_.show_loop_progress(loop);
        }
    });
}

RunEnding RunControl::run_steps(const std::string& start_step) {
    bool found = false;
    if (flows_.check_and_focus_game) {
        // A lookup that throws is logged and treated like one that found nothing.
        try {
            found = flows_.check_and_focus_game();
        } catch (const std::exception& e) {
            log_.log(fmt::format("check_and_focus_game 异常: {}", e.what()));
        }
    } else {
        log_.log("未找到游戏窗口：游戏窗口检测尚未接入。");
    }
    if (!found) {
        const bool splash =
            flows_.why_game_missing && flows_.why_game_missing() == GameMissing::splash_only;
        return splash ? RunEnding::kSplashOnly : RunEnding::kNoGame;
    }

    int current = step_index(start_step);
    std::int64_t total_loops = 0;
    // Read once for the whole run, unlike the counts, check boxes and next entries, which are read
    // again around each task. Text that can't be read falls back to the stored setting, then to
    // 10.
    if (auto loops = parse_whole_number(controls_.snapshot().entry_global_loop)) {
        total_loops = *loops;
    } else {
        total_loops = settings_.get_int("global_loops", 10);
    }
    counters.enter_global_loop(1);
    post_loop_progress(LoopProgress{counters.global_loop(), total_loops});
    int continuous_failures = 0;

    while (is_running.running()) {
        const StepInfo& step = kSteps[current];
        bool ok = false;
        try {
            const std::string count_text = controls_.snapshot().*step.count_entry;
            const auto count = parse_whole_number(count_text);
            // The entries were readable at the start but may have been edited since. The throw
            // lands in the catch below, so a bad count is a failed task and goes to recovery.
            if (!count) {
                throw std::invalid_argument(invalid_literal(count_text));
            }
            const int target = clamp_to_int(*count);
            const std::function<bool(int)>* flow = nullptr;
            switch (current) {
                case 0:
                    flow = &flows_.logic_race;
                    break;
                case 1:
                    flow = &flows_.logic_buy_car;
                    break;
                default:
                    flow = &flows_.logic_super_wheelspin;
                    break;
            }
            // Thrown for the same reason: a flow that isn't wired takes the path of a failed task.
            if (!*flow) {
                throw std::runtime_error("该任务流程尚未接入");
            }
            // The limits are read again for each task, so a changed setting applies from the next
            // task on.
            guard_.enter_task(clock_.now(), progress_count(),
                              read_guard_limits(settings_, run_started_at_.load()));
            ok = (*flow)(target);
        } catch (const std::exception& e) {
            log_.log(fmt::format("执行模块 {} 时异常: {}", step.name, e.what()));
            ok = false;
        } catch (...) {
            log_.log(fmt::format("执行模块 {} 时异常: {}", step.name, "unknown error"));
            ok = false;
        }
        // Reached after a normal return and after an exception alike, even when the count was
        // unreadable and enter_task was not called.
        guard_.leave_task();
        // A task the watchdog cut short has failed, whatever it returned.
        if (is_running.clear_step_cut()) {
            ok = false;
        }

        // Comes before any judgement of the result. A flow interrupted by a stop may well return
        // false, and that must not start a recovery or count as a failure.
        if (!is_running.running()) {
            return RunEnding::kStopped;
        }
        if (hooks_.on_task_ended) {
            hooks_.on_task_ended(static_cast<TaskKind>(current), ok);
        }
        // Tested before ok, so an invalid blueprint ends the run at once and spends no recovery on
        // it.
        if (counters.invalid_blueprint()) {
            return RunEnding::kInvalidBlueprint;
        }
        if (!ok) {
            ++continuous_failures;
            // With MAX_RECOVERIES at 10, failures 1 to 10 in a row each get a recovery and the
            // 11th ends the run. One successful task sets the count back to 0.
            if (continuous_failures > MAX_RECOVERIES) {
                log_ending(fmt::format("!!! 警告：连续 {} 次触发断点恢复仍未能解决问题！",
                                       continuous_failures));
                log_.log("为防止游戏陷入死循环，强制终止当前所有任务，请人工检查游戏状态。");
                return RunEnding::kRecoveryExhausted;
            }
            log_.log(fmt::format("正在进行全局恢复 (第 {}/{} 次允许的重试)...", continuous_failures,
                                 MAX_RECOVERIES));
            ++recoveries_;
            if (hooks_.on_recovery_started) {
                hooks_.on_recovery_started(continuous_failures);
            }
            bool recovered = false;
            // Without a wired recovery, recovered stays false and the first failed task ends the
            // run.
            if (flows_.attempt_recovery) {
                try {
                    recovered = flows_.attempt_recovery();
                } catch (const std::exception& e) {
                    log_.log(fmt::format("attempt_recovery 异常: {}", e.what()));
                }
            }
            if (!recovered) {
                // A recovery cut short by the user's stop is no failure: the stop line ends
                // the run.
                if (!is_running.running()) {
                    return RunEnding::kStopped;
                }
                log_ending("致命错误：连退回菜单/重启也失败了，彻底停止。");
                return recovery_failure_ending(flows_);
            }
            // current is unchanged, so the same task is tried again with its count read anew.
            continue;
        }
        continuous_failures = 0;

        // Placed before the check box test, so the limit is the recorded reason even if this
        // task's box isn't ticked.
        if (current == 2 && counters.ends_after_cj()) {
            log_ending("CR 买车上限已触发，本轮超抽完成后停止整个循环，避免浪费新车。");
            return RunEnding::kBuyLimit;
        }

        const ControlValues values = controls_.snapshot();
        if (!(values.*step.check_box)) {
            return RunEnding::kUnticked;
        }
        int next = step.default_next;
        // Entries count from 1 and indices from 0: "3" gives 2, "0" is raised to 0 and "9" is
        // lowered to 2. Unreadable text keeps the step's default.
        if (auto number = parse_whole_number(values.*step.next_entry)) {
            next = static_cast<int>(std::clamp<std::int64_t>(*number - 1, 0, 2));
        }
        // Once the purchase limit is reached, buying leads straight to the third task whatever the
        // next entry says; the run then ends after that task.
        if (current == 1 && counters.ends_after_cj()) {
            next = 2;
        }
        // Going to an earlier task, or to the same one again, starts a new global loop. In the
        // default cycle this happens on the step from 2 to 0; a task that names itself adds a loop
        // on each repeat.
        if (next <= current) {
            const int loop = counters.global_loop() + 1;
            // With a total of 10, the attempt to enter loop 11 ends the run. The test is made only
            // here, so the first loop runs even with a total of 0.
            if (loop > total_loops) {
                log_ending("达到设定的总循环次数，任务圆满结束。");
                return RunEnding::kCycleComplete;
            }
            counters.enter_global_loop(loop);
            log_.log(fmt::format("开启新一轮大循环 ({}/{})", loop, total_loops));
            post_loop_progress(LoopProgress{loop, total_loops});
        }
        current = next;
    }
    return RunEnding::kStopped;
}

// Doesn't wait for the worker, which is why the worker itself, the hotkey thread and check_guards
// can all call it. Use join_worker to wait.
bool RunControl::stop_all() {
    if (!is_running.stop()) {
        return false;
    }
    // Done first, so keys don't stay down while the statistics, hooks and log are dealt with.
    release_all_inputs();
    stats_.finalize_active_task_time();
    if (hooks_.finish_diagnostic_trace_session) {
        hooks_.finish_diagnostic_trace_session();
    }
    ui_.ui_call([this] { stats_.update_running_state(RunState::idle); });
    static const char* const kStopLine = "!!! 任务已停止，所有物理按键状态已强制重置";
    {
        std::lock_guard<std::mutex> lock(ending_line_mutex_);
        // A reason already kept by log_ending wins; the general stop line is used only when there
        // is none.
        if (ending_line_.empty()) {
            ending_line_ = kStopLine;
        }
    }
    // Also when a worker stops its own run: the stop line is the run's last, not dropped.
    const RunLogScope::Outside not_as_the_worker;
    log_.log(kStopLine);
    return true;
}

// Has to be called before stop_all, which otherwise fills in its own line as the reason. A later
// call replaces an earlier line.
void RunControl::log_ending(const std::string& line) {
    {
        std::lock_guard<std::mutex> lock(ending_line_mutex_);
        ending_line_ = line;
    }
    log_.log(line);
}

// A mixed sum, useful only for seeing whether anything has moved since the last look, not as a
// count of one thing.
std::uint64_t RunControl::progress_count() const {
    return is_running.progress() + static_cast<std::uint64_t>(counters.run_total(TaskKind::race)) +
           static_cast<std::uint64_t>(counters.run_total(TaskKind::buy)) +
           static_cast<std::uint64_t>(counters.run_total(TaskKind::cj)) +
           static_cast<std::uint64_t>(counters.total_bought());
}

// Runs before the worker is created, so the worker can't meet the schedule mark, recovery count or
// ending line of the run before.
void RunControl::begin_run_record(const RunStartInfo& info) {
    recoveries_.store(0);
    schedule_reached_.store(false);
    {
        std::lock_guard<std::mutex> lock(ending_line_mutex_);
        ending_line_.clear();
    }
    run_started_at_.store(info.started_at);
    // The F3 test leaves the guard unarmed; only the task cycle is measured for stalls and the
    // schedule.
    if (!info.template_test) {
        guard_.arm(info.started_at, progress_count(),
                   read_guard_limits(settings_, info.started_at));
    }
    if (hooks_.on_run_begun) {
        hooks_.on_run_begun(info);
    }
}

void RunControl::end_run_record(RunEnding ending) {
    guard_.disarm();
    RunEndInfo info;
    info.ending = ending;
    info.recoveries = recoveries_.load();
    info.loops = counters.global_loop();
    {
        std::lock_guard<std::mutex> lock(ending_line_mutex_);
        info.final_line = ending_line_;
    }
    if (hooks_.on_run_ended) {
        hooks_.on_run_ended(info);
    }
}

void RunControl::check_guards() {
    // Sleeps on the guarded clock outside a claimed run are not judged.
    if (!is_running.claimed()) {
        return;
    }
    switch (guard_.check(clock_.now(), progress_count())) {
        case GuardVerdict::none:
            break;
        case GuardVerdict::stalled:
            log_.log(fmt::format(
                         "[Watchdog] 已有 {:g} 分钟没有计数进展 (比赛、买车、技能格或回到主菜单)，"
                         "当前任务按失败处理，转入恢复。",
                         settings_.get_number("watchdog_stall_minutes", kDefaultStallMinutes)),
                     "WARN");
            // Ends only the current task. The run stays claimed, and run_steps counts the task as
            // failed and starts a recovery.
            is_running.cut_step();
            break;
        case GuardVerdict::schedule_reached:
            // The mark and the line are set before stop_all: runner reads the mark to report
            // kScheduled, and stop_all keeps a line that is already there.
            schedule_reached_.store(true);
            log_ending("[Schedule] 已到设定的定时停止时间，结束本次运行。");
            stop_all();
            break;
    }
}

// Sends a release for each key without asking whether it is down, so it can be repeated freely. A
// key in both lists is released twice, and the second list is covered even when key_table is
// empty.
void RunControl::release_all_inputs() {
    for (const std::string& key : hooks_.key_table) {
        if (hooks_.hw_key_up) {
            hooks_.hw_key_up(key);
        }
    }
    static const char* const kExtraKeys[] = {"w",    "e",    "y",     "enter", "esc",      "up",
                                             "down", "left", "right", "space", "backspace"};
    for (const char* key : kExtraKeys) {
        if (hooks_.hw_key_up) {
            hooks_.hw_key_up(key);
        }
    }
    if (hooks_.left_button_up) {
        try {
            hooks_.left_button_up();
        } catch (const std::exception&) {
            // A failed button release is ignored.
        }
    }
}

void RunControl::on_hotkey(int vk) {
    if (vk == platform::kVkF8) {
        // Called even when no run is live, since F8 also has to end what waits after a run.
        // stop_all then simply returns false.
        if (hooks_.on_stop_key) {
            hooks_.on_stop_key();
        }
        stop_all();
    } else if (vk == platform::kVkF3) {
        if (hooks_.template_test_runner) {
            start_test_find_image();
        } else {
            log_.log("F3 模板测试工具暂未提供。");
        }
    }
}

void RunControl::start_test_find_image() {
    // The order matters: with an old worker still active the flag is not claimed, so this refusal
    // has nothing to give back.
    if (worker_active_.load() || !claim_run()) {
        log_.log("已有任务正在运行，无法执行 F3 测图。");
        return;
    }
    // The worker of the previous run has ended; collect its thread before starting anew.
    join_worker();
    if (hooks_.on_run_started) {
        hooks_.on_run_started();
    }
    // The widget work runs on the UI thread, in this order, before the runner starts.
    ui_.ui_call([this] {
        if (hooks_.save_config) {
            hooks_.save_config();
        }
    });
    stats_.reset_run_stats();
    RunStartInfo start;
    start.template_test = true;
    start.started_at = clock_.now();
    begin_run_record(start);
    ui_.ui_call([this] { stats_.update_running_state(RunState::running); });
    stats_.update_running_ui("F3测图", 0, 12);
    ui_.ui_call([this] {
        if (is_running.running()) {
            ui_.show_loop_text("测试模式");
        }
    });
    ui_.ui_call([this] { stats_.update_timer(); });
    log_.log("====== 开始 F3 测试原二阶段找图 ======");

    worker_active_.store(true);
    std::lock_guard<std::mutex> lock(thread_mutex_);
    current_thread = std::thread([this] {
        {
            const RunLogScope quiet_after_stop(is_running);
            try {
                // An empty std::function throws std::bad_function_call, which the handler below
                // logs like any other error of the test.
                hooks_.template_test_runner();
            } catch (const std::exception& e) {
                log_.log(fmt::format("F3测试异常: {}", e.what()));
            } catch (...) {
                log_.log("F3测试异常: unknown error");
            }
        }
        // True means the runner came to its end, by return or by exception, with no stop from
        // outside. last_ending_ is not touched, so last_run_ending() still tells about the last
        // pipeline run.
        const bool ended_itself = stop_all();
        if (!ended_itself) {
            // A stop from outside ran while the runner was still in its search; nothing
            // more is sent from here, so releasing once more leaves nothing held.
            release_all_inputs();
        }
        end_run_record(ended_itself ? RunEnding::kCycleComplete : RunEnding::kStopped);
        worker_active_.store(false);
    });
}

void RunControl::start_hotkey_listener() {
    // The exchange both tests and claims, so two callers can't start the listener twice.
    if (listener_started_.exchange(true)) {
        return;
    }
    bool started = false;
    try {
        started = hotkeys_.start([this](int vk) { on_hotkey(vk); });
    } catch (const std::exception&) {
        started = false;
    }
    if (!started) {
        // Given back after a failure, so a later call can try again. An exception from start() is
        // handled like a false return.
        listener_started_ = false;
        log_.log("全局热键监听启动失败，F8/F3 热键不可用。");
    }
}

}  // namespace korvane
