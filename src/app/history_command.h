#pragma once

// `korvane history`: the run history of an application folder, as a text table or as JSON.

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "history/run_record.h"

namespace korvane {

struct HistoryOptions {
    bool help = false;
    bool json = false;
    std::size_t limit = 50;
    std::optional<std::filesystem::path> app_dir;
};

struct ParsedHistoryCommand {
    std::optional<HistoryOptions> options;  // none on a bad argument
    std::string error;
};

// The arguments after "history".
[[nodiscard]] ParsedHistoryCommand parse_history_command(const std::vector<std::string>& args);
[[nodiscard]] std::string history_usage_text();

// The records, newest first, as the text table prints them (a line saying there are none
// when the list is empty).
[[nodiscard]] std::string history_table_text(const std::vector<history::RunRecord>& records);
// The records as a JSON list, one object per record.
[[nodiscard]] std::string history_json_text(const std::vector<history::RunRecord>& records);

// Reads history.db of the application folder (options.app_dir, else `default_app_dir`)
// without changing it. 0 on success (also with no database yet), 1 when it cannot be read.
[[nodiscard]] int run_history_command(const HistoryOptions& options,
                                      const std::filesystem::path& default_app_dir,
                                      std::ostream& out, std::ostream& err);

}  // namespace korvane
