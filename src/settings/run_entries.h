#pragma once

// The entries a run takes its numbers from when it starts: the three task counts, the credit
// amount and the unattended run's entries (the schedule, the stall watchdog, the webhook).
// They are checked before anything reaches the game: a value that cannot be read starts no
// run, and the user is told which entry is wrong and why.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/control_values.h"

namespace korvane {

enum class RunEntry {
    race_count,
    buy_count,
    cj_count,
    cr_amount,
    stop_after,     // minutes after the start; empty: none
    stop_at,        // "HH:MM"; empty: none
    stall_minutes,  // 0 turns the watchdog off; empty: the setting as it is
    webhook,        // only as typed; empty: no webhook
};

enum class EntryFault {
    empty,        // nothing but blanks (a count must be given)
    too_large,    // digits, but outside the range of a whole number
    not_number,   // anything else: letters, a fraction, separators
    not_minutes,  // no number of minutes (a fraction is one)
    negative,     // a number of minutes below 0
    not_time,     // no time of day in 24-hour time
    not_address,  // no http:// or https:// address
};

struct EntryProblem {
    RunEntry entry;
    EntryFault fault;
    std::string text;  // what the entry holds (an address masked)
};

// The first entry, in the order of the window, whose value cannot be read; none when every
// count is a whole number, the credit amount is empty or a whole number, the schedule's
// minutes and the watchdog's are empty or a number of 0 or more, the schedule's time empty or
// "HH:MM" and a typed webhook address empty or http(s).
[[nodiscard]] std::optional<EntryProblem> check_run_entries(const ControlValues& values);

// The entry's widget name ("entry_race" ...) and how the window names it ("跑图次数" ...).
[[nodiscard]] std::string_view run_entry_widget(RunEntry entry);
[[nodiscard]] std::string_view run_entry_label(RunEntry entry);
// The short reason shown beside the entry ("不是整数" ...).
[[nodiscard]] std::string_view entry_fault_text(EntryFault fault);
// Every entry, in the window's order.
[[nodiscard]] const std::vector<RunEntry>& all_run_entries();
// An entry's text without the spaces and tabs around it.
[[nodiscard]] std::string_view trimmed_entry(std::string_view text);
// The one log line of a refused start.
[[nodiscard]] std::string entry_problem_line(const EntryProblem& problem);

}  // namespace korvane
