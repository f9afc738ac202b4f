#pragma once

// Small file and path helpers of the diagnostic trace. Paths cross into texts (JSON, log
// lines, the report) as UTF-8 on every platform.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::trace_files {

std::string path_to_utf8(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view text);

// Appends `bytes` in one write to the end of `path` (created when missing); true when all
// bytes were written.
bool append_bytes(const std::filesystem::path& path, std::string_view bytes);
// Replaces the content of `path` with `bytes`; true when all bytes were written.
bool write_bytes(const std::filesystem::path& path, std::string_view bytes);
// The whole content of `path`, or none when it cannot be opened or read.
std::optional<std::string> read_bytes(const std::filesystem::path& path);

}  // namespace korvane::trace_files
