/*
 * Decides whether the values typed for a run can be read and words the refusal when one cannot.
 * check_run_entries goes through the entries in a fixed order and returns at the first bad one, so
 * one problem is reported at a time. The parsers only say yes or no; fault_of and minutes_fault
 * then work out the reason. entry_problem_line joins the label, the text and the reason into one
 * line for the user.
 */
#include "settings/run_entries.h"

#include <fmt/format.h>

#include "settings/time_of_day.h"
#include "settings/webhook_url.h"
#include "support/number_parse.h"

namespace korvane {

namespace {

// Why `text` is no whole number (it is known not to be one).
EntryFault fault_of(std::string_view text) {
    // This test comes first because blank text has no digits and would otherwise end as
    // not_number.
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
    // Digits are counted so that a lone "+" or "-", which also reaches the end of the text, is not
    // taken for a number that is too large.
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        ++i;
        ++digits;
    }
    while (i < text.size() && text[i] == ' ') {
        ++i;
    }
    // "99999999999999999999" is read to its end, so only its size can have failed. "3.5" stops at
    // the point and "+ 5" has no digit right after its sign, so both are not_number.
    return digits > 0 && i == text.size() ? EntryFault::too_large : EntryFault::not_number;
}

// Why `text` (not blank) is no number of minutes; none when it is one.
std::optional<EntryFault> minutes_fault(std::string_view text) {
    const auto minutes = parse_decimal_number(text);
    if (!minutes) {
        return EntryFault::not_minutes;
    }
    // Zero passes, so "0" is accepted while "-0.5" is negative.
    if (*minutes < 0.0) {
        return EntryFault::negative;
    }
    return std::nullopt;
}

}  // namespace

std::string_view trimmed_entry(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    // All-blank text must return here, since substr with npos as its start throws. For " 6:30 "
    // the first kept index is 1 and the last 4, which gives 4 characters.
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::optional<EntryProblem> check_run_entries(const ControlValues& values) {
    // The counts have no blank test in front of the parser, unlike the entries below, so leaving
    // one empty refuses the run. The pointers refer into `values` and avoid copying the strings.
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
    // An empty schedule entry means no schedule; an empty watchdog entry leaves its setting
    // as it is.
    const std::string& after = values.entry_stop_after;
    if (!is_blank_text(after)) {
        if (const auto fault = minutes_fault(after)) {
            return EntryProblem{RunEntry::stop_after, *fault, after};
        }
    }
    const std::string& at = values.entry_stop_at;
    // parse_time_of_day accepts no blanks around the time, so it gets the trimmed text, while the
    // problem keeps the text as typed.
    if (!is_blank_text(at) && !parse_time_of_day(trimmed_entry(at))) {
        return EntryProblem{RunEntry::stop_at, EntryFault::not_time, at};
    }
    const std::string& stall = values.entry_stall_minutes;
    if (!is_blank_text(stall)) {
        if (const auto fault = minutes_fault(stall)) {
            return EntryProblem{RunEntry::stall_minutes, *fault, stall};
        }
    }
    if (values.entry_webhook_typed) {
        const std::string& typed = *values.entry_webhook_typed;
        if (!is_blank_text(typed) && !parse_webhook_url(trimmed_entry(typed))) {
            // The text of a problem ends up in the line built by entry_problem_line, so the
            // address is masked already here.
            return EntryProblem{RunEntry::webhook, EntryFault::not_address,
                                mask_webhook_url(trimmed_entry(typed))};
        }
    }
    return std::nullopt;
}

const std::vector<RunEntry>& all_run_entries() {
    // Built on the first call and kept until the program ends, so the reference stays valid. A new
    // RunEntry has to be added here by hand.
    static const std::vector<RunEntry> entries = {
        RunEntry::race_count, RunEntry::buy_count, RunEntry::cj_count,      RunEntry::cr_amount,
        RunEntry::stop_after, RunEntry::stop_at,   RunEntry::stall_minutes, RunEntry::webhook,
    };
    return entries;
}

std::string_view run_entry_widget(RunEntry entry) {
    // There is no default case, so a compiler with switch warnings can report an enumerator that
    // has no name yet. The empty return below is reached only by a value outside the enum.
    switch (entry) {
        case RunEntry::race_count:
            return "entry_race";
        case RunEntry::buy_count:
            return "entry_car";
        case RunEntry::cj_count:
            return "entry_cj";
        case RunEntry::cr_amount:
            return "entry_cr_amount";
        case RunEntry::stop_after:
            return "entry_stop_after";
        case RunEntry::stop_at:
            return "entry_stop_at";
        case RunEntry::stall_minutes:
            return "entry_stall_minutes";
        case RunEntry::webhook:
            return "entry_webhook";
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
        case RunEntry::stop_after:
            return "定时停止";
        case RunEntry::stop_at:
            return "定点停止";
        case RunEntry::stall_minutes:
            return "卡死检测";
        case RunEntry::webhook:
            return "通知地址";
    }
    return {};
}

std::string_view entry_fault_text(EntryFault fault) {
    // These texts also finish the sentence in entry_problem_line, so each must read on directly
    // after the quoted entry.
    switch (fault) {
        case EntryFault::empty:
            return "不能为空";
        case EntryFault::too_large:
            return "数字过大";
        case EntryFault::not_number:
            return "不是整数";
        case EntryFault::not_minutes:
            return "不是分钟数";
        case EntryFault::negative:
            return "不能小于 0";
        case EntryFault::not_time:
            return "不是 HH:MM 时间";
        case EntryFault::not_address:
            return "不是 http:// 或 https:// 地址";
    }
    return {};
}

std::string entry_problem_line(const EntryProblem& problem) {
    // Only the three counts get here, as the other entries may be blank; there is no text worth
    // quoting.
    if (problem.fault == EntryFault::empty) {
        return fmt::format("「{}」不能为空，任务未开始。", run_entry_label(problem.entry));
    }
    // A race count of "3.5" gives 「跑图次数」填写的“3.5”不是整数，任务未开始。
    return fmt::format("「{}」填写的“{}”{}，任务未开始。", run_entry_label(problem.entry),
                       problem.text, entry_fault_text(problem.fault));
}

}  // namespace korvane
