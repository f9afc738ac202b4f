/*
 * Parses the arguments of the history command, reads the run records and prints them as a table or
 * as JSON. run_history_command() picks the database, opens it read-only, lets the store apply the
 * limit and hands the records to one of the two formatters, which keep the order they are given.
 * Results go to `out` and a read failure to `err`, so a program reading the JSON never finds an
 * error message mixed into it.
 */
#include "app/history_command.h"

#include <ostream>

#include <fmt/format.h>

#include "app/run_stats.h"
#include "history/run_history.h"
#include "support/file_system.h"
#include "support/json_write.h"
#include "support/number_parse.h"
#include "support/time_format.h"

namespace korvane {

namespace {

ParsedHistoryCommand fail(std::string error) {
    return {std::nullopt, std::move(error)};
}

// Template tests show as "F3" in the Task column; other runs show the step they started at.
std::string kind_text(const history::RunRecord& r) {
    return r.kind == history::RunKind::template_test ? "F3" : r.start_step;
}

std::string ending_text(const history::RunRecord& r) {
    switch (r.state) {
        case history::RecordState::running:
            return "(running)";
        case history::RecordState::unfinished:
            // The mark is added only where it says something new: an unfinished record with the
            // ending "stopped" reads "stopped (unfinished)", while an empty ending or "unfinished"
            // gives the plain word.
            return r.ending.empty() || r.ending == "unfinished" ? "unfinished"
                                                                : r.ending + " (unfinished)";
        case history::RecordState::finished:
            break;
    }
    return r.ending;
}

}  // namespace

ParsedHistoryCommand parse_history_command(const std::vector<std::string>& args) {
    HistoryOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        auto take_value = [&]() -> std::optional<std::string> {
            if (value) {
                return value;
            }
            if (i + 1 < args.size()) {
                return args[++i];
            }
            return std::nullopt;
        };
        // Flags match only without a value, so "--json=1" falls through to the unknown argument
        // error.
        if ((name == "--help" || name == "-h") && !value) {
            options.help = true;
        } else if (name == "--json" && !value) {
            options.json = true;
        } else if (name == "--app-dir") {
            const auto dir = take_value();
            if (!dir || dir->empty()) {
                return fail("--app-dir needs a folder");
            }
            options.app_dir = path_from_utf8(*dir);
        } else if (name == "--limit") {
            const auto text = take_value();
            // A missing value and one that is not a number both end up as no number and share the
            // message below.
            const auto number = text ? parse_whole_number(*text) : std::nullopt;
            if (!number || *number < 1) {
                return fail("--limit needs a whole number of at least 1");
            }
            // Large limits are cut to 1000000 rather than refused: 5000000 becomes 1000000. The
            // test above has ruled out negative numbers, which the cast would turn into huge
            // unsigned ones.
            options.limit = static_cast<std::size_t>(std::min<std::int64_t>(*number, 1000000));
        } else {
            return fail("history: unknown argument '" + args[i] + "'");
        }
    }
    return {options, {}};
}

std::string history_usage_text() {
    return "Usage: korvane history [--app-dir DIR] [--json] [--limit N]\n"
           "\n"
           "Prints the runs recorded in history.db of the application folder, newest first\n"
           "(the last 50 unless --limit says otherwise).\n"
           "  --app-dir DIR  the application folder (default: the folder of the executable)\n"
           "  --json         a JSON list of the run records instead of the table\n"
           "  --limit N      at most N runs\n";
}

std::string history_table_text(const std::vector<history::RunRecord>& records) {
    if (records.empty()) {
        return "No runs recorded yet.\n";
    }
    // These column widths are repeated in the row format below, and both must change together.
    // They are minimum widths: a longer text is not cut but pushes the rest of its row to the
    // right.
    std::string out = fmt::format(
        "{:>5}  {:<19}  {:>8}  {:<5}  {:<26}  {:>4}  {:>5}  {:>7}  {:>6}  "
        "{:>8}  {:>6}  {}\n",
        "ID", "Started", "Length", "Task", "Ending", "Exit", "Races", "Races/h", "Bought",
        "Car cap", "Recov.", "Last line");
    for (const history::RunRecord& r : records) {
        // A record without an end time has no length yet and shows "-", as do a missing exit code
        // and a missing purchase limit.
        const std::string length =
            r.ended_at ? format_elapsed(*r.ended_at - r.started_at) : std::string("-");
        out += fmt::format(
            "{:>5}  {:<19}  {:>8}  {:<5}  {:<26}  {:>4}  {:>5}  {:>7.1f}  {:>6}  {:>8}  {:>6}  "
            "{}\n",
            r.id, format_local_time(r.started_at, "%Y-%m-%d %H:%M:%S"), length, kind_text(r),
            ending_text(r), r.exit_code ? std::to_string(*r.exit_code) : std::string("-"), r.races,
            history::races_per_hour(r), r.cars_bought,
            r.purchase_limit ? std::to_string(*r.purchase_limit) : std::string("-"), r.recoveries,
            r.final_line);
    }
    return out;
}

std::string history_json_text(const std::vector<history::RunRecord>& records) {
    // The ordered JSON type keeps the keys of each record in the order they were added instead of
    // sorting them.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const history::RunRecord& r : records) {
        list.push_back(history::record_to_json(r));
    }
    return json_dump_indented(list, 2) + "\n";
}

int run_history_command(const HistoryOptions& options, const std::filesystem::path& default_app_dir,
                        std::ostream& out, std::ostream& err) {
    if (options.help) {
        out << history_usage_text();
        return 0;
    }
    const std::filesystem::path db =
        options.app_dir.value_or(default_app_dir) / history::kHistoryFileName;
    std::error_code ec;
    std::vector<history::RunRecord> records;
    // A folder without a database is not an error: the records stay empty, the table says that
    // there are none, the JSON is an empty list and the status is 0.
    if (std::filesystem::exists(db, ec)) {
        std::string error;
        const auto store = history::RunHistory::open_read_only(db, error);
        if (!store) {
            err << "korvane history: cannot read " << path_to_utf8(db) << ": " << error << "\n";
            return 1;
        }
        records = store->list_runs(options.limit);
    }
    // Printed only after the read has succeeded, so a failed read leaves `out` empty.
    out << (options.json ? history_json_text(records) : history_table_text(records));
    return 0;
}

}  // namespace korvane
