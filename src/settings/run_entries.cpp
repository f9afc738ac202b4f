#include "settings/run_entries.h"

#include <fmt/format.h>

#include "support/number_parse.h"

namespace korvane {

namespace {

// Why `text` is no whole number (it is known not to be one).
EntryFault fault_of(std::string_view text) {
    if (is_blank_text(text)) {
        return EntryFault::empty;
    }
    // A sign and digits that still do not read are a number too large for the run.
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') {
        ++i;
    }
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        ++i;
        ++digits;
    }
    while (i < text.size() && text[i] == ' ') {
        ++i;
    }
    return digits > 0 && i == text.size() ? EntryFault::too_large : EntryFault::not_number;
}

}  // namespace

std::optional<EntryProblem> check_run_entries(const ControlValues& values) {
    const std::pair<RunEntry, const std::string*> counts[] = {
        {RunEntry::race_count, &values.entry_race},
        {RunEntry::buy_count, &values.entry_car},
        {RunEntry::cj_count, &values.entry_cj},
    };
    for (const auto& [entry, text] : counts) {
        if (!parse_whole_number(*text)) {
            return EntryProblem{entry, fault_of(*text), *text};
        }
    }
    // An empty credit entry means no purchase limit.
    const std::string& cr = values.entry_cr_amount;
    if (!is_blank_text(cr) && !parse_whole_number(cr)) {
        return EntryProblem{RunEntry::cr_amount, fault_of(cr), cr};
    }
    return std::nullopt;
}

std::string_view run_entry_widget(RunEntry entry) {
    switch (entry) {
        case RunEntry::race_count:
            return "entry_race";
        case RunEntry::buy_count:
            return "entry_car";
        case RunEntry::cj_count:
            return "entry_cj";
        case RunEntry::cr_amount:
            return "entry_cr_amount";
    }
    return {};
}

std::string_view run_entry_label(RunEntry entry) {
    switch (entry) {
        case RunEntry::race_count:
            return "跑图次数";
        case RunEntry::buy_count:
            return "买车次数";
        case RunEntry::cj_count:
            return "抽奖次数";
        case RunEntry::cr_amount:
            return "CR数量";
    }
    return {};
}

std::string_view entry_fault_text(EntryFault fault) {
    switch (fault) {
        case EntryFault::empty:
            return "不能为空";
        case EntryFault::too_large:
            return "数字过大";
        case EntryFault::not_number:
            return "不是整数";
    }
    return {};
}

std::string entry_problem_line(const EntryProblem& problem) {
    if (problem.fault == EntryFault::empty) {
        return fmt::format("「{}」不能为空，任务未开始。", run_entry_label(problem.entry));
    }
    return fmt::format("「{}」填写的“{}”{}，任务未开始。", run_entry_label(problem.entry),
                       problem.text, entry_fault_text(problem.fault));
}

}  // namespace korvane
