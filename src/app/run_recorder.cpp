/*
 * Builds one record per run in memory and mirrors it to the history store. run_begun creates the
 * record and obtains its id, progress_made refreshes the figures, and run_ended fills in the
 * outcome. The two later calls act only on a record still in the running state, so they do nothing
 * before a run has begun or after it has ended. If the store is missing or the insert fails, the
 * record still lives in record_ and current returns it. mutex_ is held across the store's writes
 * as well.
 */
#include "app/run_recorder.h"

#include <algorithm>
#include <limits>

#include "app/exit_status.h"
#include "support/file_system.h"
#include "support/number_parse.h"

namespace korvane {

namespace {

// Ties one task to its key in each source: kind for the counters, clock_name for the time totals
// and count_entry for the window's target field. name is what the record stores.
struct TaskRow {
    TaskKind kind;
    const char* name;
    const char* clock_name;
    std::string ControlValues::*count_entry;
};

const TaskRow kTaskRows[3] = {
    {TaskKind::race, "race", kTaskRace, &ControlValues::entry_race},
    {TaskKind::buy, "buy", kTaskBuy, &ControlValues::entry_car},
    {TaskKind::cj, "cj", kTaskCj, &ControlValues::entry_cj},
};

// Text that is not a whole number gives 0, and a parsed value is clamped before the cast:
// 3000000000 becomes 2147483647 where int has 32 bits.
int target_of(const std::string& text) {
    const auto value = parse_whole_number(text);
    if (!value) {
        return 0;
    }
    return static_cast<int>(std::clamp<std::int64_t>(*value, 0, std::numeric_limits<int>::max()));
}

}  // namespace

RunRecorder::RunRecorder(Clock& clock, LogSink& log, const std::filesystem::path& db_path,
                         RunFigureSources sources)
    : clock_(clock),
      log_(log),
      sources_(sources),
      store_(history::RunHistory::open(db_path, log)) {}

void RunRecorder::fill_figures(history::RunRecord& record) const {
    // Other kinds of run keep their figures untouched.
    if (record.kind != history::RunKind::pipeline) {
        return;
    }
    const ControlValues values = sources_.controls.snapshot();
    const RunClockState clocks = sources_.stats.snapshot();
    // This runs repeatedly on the same record; without the clear each call would append three more
    // rows.
    record.tasks.clear();
    for (const TaskRow& row : kTaskRows) {
        const auto spent = clocks.task_time_totals.find(row.clock_name);
        record.tasks.push_back(history::TaskFigures{
            .task = row.name,
            .done = sources_.counters.run_total(row.kind),
            .target = target_of(values.*row.count_entry),
            .seconds = spent == clocks.task_time_totals.end() ? 0.0 : spent->second});
    }
    record.races = sources_.counters.run_total(TaskKind::race);
    record.cars_bought = sources_.counters.total_bought();
    record.loops = sources_.counters.global_loop();
}

void RunRecorder::run_begun(const RunStartInfo& info,
                            const std::filesystem::path& diagnostic_folder) {
    history::RunRecord record;
    record.kind = info.template_test ? history::RunKind::template_test : history::RunKind::pipeline;
    record.start_step = info.start_step;
    record.started_at = info.started_at;
    record.cr_amount = info.cr_amount;
    record.purchase_limit = info.purchase_limit;
    record.diagnostic_folder = diagnostic_folder.empty() ? "" : path_to_utf8(diagnostic_folder);
    std::lock_guard<std::mutex> lock(mutex_);
    if (store_) {
        // Only a successful insert sets the id here; later updates skip a record whose id is 0.
        if (auto id = store_->begin_run(record, clock_.now())) {
            record.id = *id;
        } else if (!write_failed_logged_) {
            // The flag is not reset between runs, so one recorder warns at most once, either here
            // or in run_ended.
            write_failed_logged_ = true;
            log_.log("[History] 无法写入运行记录数据库，本次运行不会被记录。", "WARN");
        }
    }
    record_ = std::move(record);
}

void RunRecorder::progress_made() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!record_ || record_->state != history::RecordState::running) {
        return;
    }
    fill_figures(*record_);
    if (store_ && record_->id != 0) {
        (void)store_->update_run(*record_, clock_.now());
    }
}

void RunRecorder::run_ended(const RunEndInfo& info) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!record_ || record_->state != history::RecordState::running) {
        return;
    }
    history::RunRecord& record = *record_;
    fill_figures(record);
    const double now = clock_.now();
    record.ended_at = now;
    // From here on a late progress_made or a second run_ended returns early and cannot alter the
    // result.
    record.state = history::RecordState::finished;
    record.ending = run_ending_name(info.ending);
    // Only a pipeline run derives its code from the ending; a template test records 0 however it
    // ended.
    record.exit_code = record.kind == history::RunKind::pipeline
                           ? static_cast<int>(exit_status_for(info.ending))
                           : 0;
    record.final_line = info.final_line;
    record.recoveries = info.recoveries;
    if (store_ && record.id != 0 && !store_->update_run(record, now) && !write_failed_logged_) {
        write_failed_logged_ = true;
        log_.log("[History] 无法写入运行记录数据库，本次运行的结果未能保存。", "WARN");
    }
}

std::optional<history::RunRecord> RunRecorder::current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return record_;
}

}  // namespace korvane
