/*
 * Answers a process query by walking a Toolhelp snapshot, keeping the entries whose image name
 * matches, and rendering them as CSV text. query_task_list joins the two halves: find_processes
 * gathers rows and format_task_list prints them. The functions share no state, and a process that
 * cannot be opened still gets its row, only without a memory figure.
 */
#include "platform/win32/task_list.h"

// clang-format off
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
// clang-format on

#include "platform/win32/win32_handles.h"
#include "platform/win32/win32_text.h"

namespace korvane::platform::win32 {

namespace {

std::string session_name(std::uint32_t session) {
    // Session 0 holds the services; an interactive user's processes run in a later one.
    return session == 0 ? "Services" : "Console";
}

std::optional<std::uint64_t> working_set(DWORD pid) {
    // The limited query right is enough for the memory counters and is granted for more processes
    // than the full one.
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.valid()) {
        return std::nullopt;
    }
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof(counters);
    if (!K32GetProcessMemoryInfo(process.get(), &counters, sizeof(counters))) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(counters.WorkingSetSize);
}

// Ordinal comparison ignores case without depending on the user's locale.
bool same_image_name(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

std::string format_memory_kib(std::uint64_t bytes) {
    const std::string digits = std::to_string(bytes / 1024);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever a multiple of three digits remains: in "12345" that is at i =
        // 2, giving "12,345". The i > 0 test keeps "123" from starting with one.
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            grouped += ',';
        }
        grouped += digits[i];
    }
    return grouped + " K";
}

std::string format_task_list(const std::vector<TaskRow>& rows) {
    if (rows.empty()) {
        return std::string(kNoTasksLine);
    }
    std::string text;
    for (const TaskRow& row : rows) {
        const std::string memory =
            row.working_set_bytes ? format_memory_kib(*row.working_set_bytes) : "N/A";
        // The quotes keep the grouping comma of the memory figure inside one CSV field.
        text += "\"" + row.image_name + "\",\"" + std::to_string(row.pid) + "\",\"" +
                session_name(row.session) + "\",\"" + std::to_string(row.session) + "\",\"" +
                memory + "\"\r\n";
    }
    return text;
}

std::vector<TaskRow> find_processes(const std::string& image_name) {
    // No image has an empty name, though the snapshot lists system processes without one.
    if (image_name.empty()) {
        return {};
    }
    const std::wstring wanted = to_wide(image_name);
    UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) {
        throw_last_error("CreateToolhelp32Snapshot");
    }
    std::vector<TaskRow> rows;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless dwSize is set beforehand.
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        const std::wstring name(entry.szExeFile);
        if (!same_image_name(name, wanted)) {
            continue;
        }
        TaskRow row;
        row.image_name = to_utf8(name);
        row.pid = entry.th32ProcessID;
        DWORD session = 0;
        if (ProcessIdToSessionId(entry.th32ProcessID, &session)) {
            row.session = session;
        }
        // The process may have ended since the snapshot was taken; the row then carries no working
        // set and prints "N/A".
        row.working_set_bytes = working_set(entry.th32ProcessID);
        rows.push_back(std::move(row));
    }
    return rows;
}

CommandResult query_task_list(const std::string& image_name) {
    return CommandResult{0, format_task_list(find_processes(image_name))};
}

}  // namespace korvane::platform::win32
