#pragma once

// The entries a run takes its numbers from when it starts: the three task counts and the
// credit amount. They are checked before anything reaches the game: a value that cannot be
// read starts no run, and the user is told which entry is wrong and why.

#include <optional>
#include <string>
#include <string_view>

#include "settings/control_values.h"

namespace korvane {

enum class RunEntry { race_count, buy_count, cj_count, cr_amount };

enum class EntryFault {
    empty,       // nothing but blanks (a count must be given)
    too_large,   // digits, but outside the range of a whole number
    not_number,  // anything else: letters, a fraction, separators
};

struct EntryProblem {
    RunEntry entry;
    EntryFault fault;
    std::string text;  // what the entry holds
};

// The first entry, in the order of the task cards, whose value cannot be read; none when
// every count is a whole number and the credit amount is empty or a whole number.
[[nodiscard]] std::optional<EntryProblem> check_run_entries(const ControlValues& values);

// The entry's widget name ("entry_race" ...) and how the window names it ("跑图次数" ...).
[[nodiscard]] std::string_view run_entry_widget(RunEntry entry);
[[nodiscard]] std::string_view run_entry_label(RunEntry entry);
// The short reason shown beside the entry ("不是整数" ...).
[[nodiscard]] std::string_view entry_fault_text(EntryFault fault);
// The one log line of a refused start.
[[nodiscard]] std::string entry_problem_line(const EntryProblem& problem);

}  // namespace korvane
