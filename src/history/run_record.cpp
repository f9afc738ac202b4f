/*
 * Converts run records for storage and display: enum values to and from the texts kept in the
 * database, and whole records to a rate, to totals per day and to JSON. The functions share no
 * state. Reading a name goes back through the function that writes it, so both directions use one
 * set of texts. The JSON form relies on the same names and on the same rate calculation.
 */
#include "history/run_record.h"

#include <map>

#include "support/time_format.h"

namespace korvane::history {

// These texts are stored in the database and written to JSON, so changing one would make existing
// rows unknown to run_kind_from_name. The return after the switch covers a value outside the
// enumerators.
const char* run_kind_name(RunKind kind) {
    switch (kind) {
        case RunKind::pipeline:
            return "pipeline";
        case RunKind::template_test:
            return "template_test";
    }
    return "pipeline";
}

const char* record_state_name(RecordState state) {
    switch (state) {
        case RecordState::running:
            return "running";
        case RecordState::finished:
            return "finished";
        case RecordState::unfinished:
            return "unfinished";
    }
    return "unfinished";
}

std::optional<RunKind> run_kind_from_name(std::string_view name) {
    // A new enumerator must be added to this list as well, or its stored name will not be
    // recognised. The match is exact, including case.
    for (RunKind kind : {RunKind::pipeline, RunKind::template_test}) {
        if (name == run_kind_name(kind)) {
            return kind;
        }
    }
    return std::nullopt;
}

std::optional<RecordState> record_state_from_name(std::string_view name) {
    for (RecordState state :
         {RecordState::running, RecordState::finished, RecordState::unfinished}) {
        if (name == record_state_name(state)) {
            return state;
        }
    }
    return std::nullopt;
}

double races_per_hour(const RunRecord& record) {
    if (!record.ended_at) {
        return 0.0;
    }
    const double seconds = *record.ended_at - record.started_at;
    // Covers a clock set back during the run as well as an empty one, so the division below has a
    // positive divisor.
    if (seconds <= 0.0) {
        return 0.0;
    }
    // 30 races in 1800 seconds give 30 * 3600.0 / 1800 = 60. The double constant keeps the product
    // and the division out of integer arithmetic.
    return record.races * 3600.0 / seconds;
}

std::vector<DayTotals> totals_by_day(const std::vector<RunRecord>& records) {
    std::map<std::string, DayTotals> days;
    for (const RunRecord& r : records) {
        // Year, month and day in this order make the map's text order the order in time. A run
        // that passes midnight counts wholly for the day it started.
        const std::string day = format_local_time(r.started_at, "%Y-%m-%d");
        // The first run of a day creates an entry with zero totals; later ones add to it.
        DayTotals& t = days[day];
        t.day = day;
        ++t.runs;
        t.races += r.races;
        t.cars_bought += r.cars_bought;
    }
    std::vector<DayTotals> out;
    out.reserve(days.size());
    for (auto& [day, totals] : days) {
        out.push_back(std::move(totals));
    }
    return out;
}

nlohmann::ordered_json record_to_json(const RunRecord& record) {
    using nlohmann::ordered_json;
    ordered_json j = ordered_json::object();
    j["id"] = record.id;
    j["kind"] = run_kind_name(record.kind);
    j["start_step"] = record.start_step;
    j["state"] = record_state_name(record.state);
    j["started_at"] = record.started_at;
    j["started"] = format_local_time(record.started_at, "%Y-%m-%d %H:%M:%S");
    if (record.ended_at) {
        j["ended_at"] = *record.ended_at;
        j["ended"] = format_local_time(*record.ended_at, "%Y-%m-%d %H:%M:%S");
        j["seconds"] = *record.ended_at - record.started_at;
    } else {
        // The three keys stay present as null for a run without an end, so readers find the same
        // set of keys in both cases. races_per_hour is 0 then, not null.
        j["ended_at"] = nullptr;
        j["ended"] = nullptr;
        j["seconds"] = nullptr;
    }
    j["ending"] = record.ending;
    // Both branches are made JSON values because the conditional operator needs one common type.
    // An exit code of 0 stays 0 and is distinct from null.
    j["exit_code"] = record.exit_code ? ordered_json(*record.exit_code) : ordered_json(nullptr);
    j["final_line"] = record.final_line;
    ordered_json tasks = ordered_json::array();
    for (const TaskFigures& t : record.tasks) {
        tasks.push_back(
            {{"task", t.task}, {"done", t.done}, {"target", t.target}, {"seconds", t.seconds}});
    }
    j["tasks"] = std::move(tasks);
    j["loops"] = record.loops;
    j["recoveries"] = record.recoveries;
    j["races"] = record.races;
    j["races_per_hour"] = races_per_hour(record);
    j["cars_bought"] = record.cars_bought;
    j["cr_amount"] = record.cr_amount;
    j["purchase_limit"] =
        record.purchase_limit ? ordered_json(*record.purchase_limit) : ordered_json(nullptr);
    j["diagnostic_folder"] = record.diagnostic_folder;
    return j;
}

}  // namespace korvane::history
