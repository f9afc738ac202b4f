#pragma once

// The file and path helpers of the diagnostic trace: support's (support/file_system.h).
// Paths cross into texts (JSON, log lines, the report) as UTF-8 on every platform.

#include "support/file_system.h"

namespace korvane::trace_files {

using korvane::path_from_utf8;
using korvane::path_to_utf8;

// Appends `bytes` in one write to the end of `path` (created when missing); true when all
// bytes were written.
inline bool append_bytes(const std::filesystem::path& path, std::string_view bytes) {
    return append_file_bytes(path, bytes);
}
// Replaces the content of `path` with `bytes`; true when all bytes were written.
inline bool write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    return write_file_bytes(path, bytes);
}
// The whole content of `path`, or none when it cannot be opened or read.
[[nodiscard]] inline std::optional<std::string> read_bytes(const std::filesystem::path& path) {
    return read_file_bytes(path);
}

}  // namespace korvane::trace_files
