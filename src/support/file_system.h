#pragma once

// Paths and whole files, the same on every system. Korvane's texts (settings, command line,
// JSON, log lines) hold paths as UTF-8; these are the only conversions between such a text
// and a std::filesystem::path. A path built from a plain std::string would be read in the
// system's narrow code page instead (the ANSI code page on Windows), which turns any
// character outside it into a different file name.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// The path that the UTF-8 `text` names. On Windows an ill-formed sequence becomes U+FFFD
// (Windows file names are UTF-16); elsewhere the bytes are kept as they are.
[[nodiscard]] std::filesystem::path path_from_utf8(std::string_view text);
// `path` as UTF-8 (on Windows an unpaired surrogate becomes U+FFFD). Never throws.
[[nodiscard]] std::string path_to_utf8(const std::filesystem::path& path);

// The whole content of `path`, or none when it cannot be opened or read, or (with a limit)
// when it holds more than `max_bytes`.
[[nodiscard]] std::optional<std::string> read_file_bytes(
    const std::filesystem::path& path, std::optional<std::size_t> max_bytes = std::nullopt);
// Replaces the content of `path` with `bytes`; true when all of them were written.
[[nodiscard]] bool write_file_bytes(const std::filesystem::path& path, std::string_view bytes);
// Appends `bytes` in one write to the end of `path` (created when missing); true when all of
// them were written.
[[nodiscard]] bool append_file_bytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace korvane
