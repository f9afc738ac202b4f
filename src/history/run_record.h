#pragma once

// One run as the history keeps it: when it started and ended, how it ended, and what each
// task did.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvane::history {

// What kind of run a record is of.
enum class RunKind {
    pipeline,       // the task cycle, started at one of its tasks
    template_test,  // the F3 template test
};

// Where a record stands.
enum class RecordState {
    running,     // begun and not completed yet (the process is still in the run)
    finished,    // completed at the run's end
    unfinished,  // the process ended inside the run; completed at the next start
};

[[nodiscard]] const char* run_kind_name(RunKind kind);
[[nodiscard]] const char* record_state_name(RecordState state);
[[nodiscard]] std::optional<RunKind> run_kind_from_name(std::string_view name);
[[nodiscard]] std::optional<RecordState> record_state_from_name(std::string_view name);

// What one task did over the whole run.
struct TaskFigures {
    std::string task;  // "race", "buy" or "cj"
    int done = 0;      // counted over every global loop
    int target = 0;    // the count set per loop
    double seconds = 0.0;
    bool operator==(const TaskFigures&) const = default;
};

struct RunRecord {
    std::int64_t id = 0;  // given by the store
    RunKind kind = RunKind::pipeline;
    std::string start_step;  // "race", "buy", "cj"; empty for the template test
    double started_at = 0.0;
    std::optional<double> ended_at;
    RecordState state = RecordState::running;
    std::string ending;  // the run ending's name ("cycle_complete", "stopped" ...)
    std::optional<int> exit_code;
    std::string final_line;  // the fatal or stop line
    std::vector<TaskFigures> tasks;
    int loops = 0;  // global loops entered
    int recoveries = 0;
    int races = 0;
    int cars_bought = 0;
    std::int64_t cr_amount = 0;         // the credit budget in force (0: none)
    std::optional<int> purchase_limit;  // the cars it allows
    std::string diagnostic_folder;      // UTF-8; empty without diagnostic mode
    bool operator==(const RunRecord&) const = default;
};

// Races per hour over the record's time (0 when it has no end or no length).
[[nodiscard]] double races_per_hour(const RunRecord& record);

// Races and purchases of the runs that started on one local day.
struct DayTotals {
    std::string day;  // "YYYY-MM-DD"
    int runs = 0;
    int races = 0;
    int cars_bought = 0;
    bool operator==(const DayTotals&) const = default;
};
// The records' totals per local day of their start, oldest day first.
[[nodiscard]] std::vector<DayTotals> totals_by_day(const std::vector<RunRecord>& records);

// The record as one JSON object (times as seconds since the epoch and as local text).
[[nodiscard]] nlohmann::ordered_json record_to_json(const RunRecord& record);

}  // namespace korvane::history
