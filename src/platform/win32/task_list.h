#pragma once

// The process query answered from a Toolhelp32 snapshot, in the text the task-list command
// prints for `tasklist /FI "IMAGENAME eq NAME" /NH /FO CSV`: one quoted CSV line per
// process, or the INFO line when none matches. No shell and no console process is started.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace korvane::platform::win32 {

struct TaskRow {
    std::string image_name;  // as the snapshot names it
    std::uint32_t pid = 0;
    std::uint32_t session = 0;
    std::optional<std::uint64_t> working_set_bytes;  // none when the process cannot be opened
};

inline constexpr std::string_view kNoTasksLine =
    "INFO: No tasks are running which match the specified criteria.\r\n";

// The task-list text of these rows (the INFO line for none).
[[nodiscard]] std::string format_task_list(const std::vector<TaskRow>& rows);
// "12,345 K" for 12,345 KiB.
[[nodiscard]] std::string format_memory_kib(std::uint64_t bytes);

// The running processes whose image name equals `image_name`, ignoring case, in snapshot
// order; none for an empty name. Throws PlatformError when no snapshot can be taken.
[[nodiscard]] std::vector<TaskRow> find_processes(const std::string& image_name);

// find_processes, answered as the task-list command's output with exit status 0.
[[nodiscard]] CommandResult query_task_list(const std::string& image_name);

}  // namespace korvane::platform::win32
