/*
 * Reads and writes whole files as raw bytes and converts paths to and from UTF-8, reporting
 * failure through the return value.
 */
#include "diagnostics/trace_files.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace korvane::trace_files {

std::string path_to_utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

namespace {

bool write_with_mode(const std::filesystem::path& path, std::string_view bytes,
                     std::ios::openmode mode) {
    // Binary mode keeps the line ends the caller chose; text mode on Windows would turn "\n" into
    // "\r\n".
    std::ofstream out(path, std::ios::binary | mode);
    if (!out) {
        return false;
    }
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushed before the check, so an error that shows up when the buffer is emptied, such as a
    // full disk, counts as a failure.
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace

bool append_bytes(const std::filesystem::path& path, std::string_view bytes) {
    return write_with_mode(path, bytes, std::ios::app);
}

bool write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    return write_with_mode(path, bytes, std::ios::trunc);
}

std::optional<std::string> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream out;
    out << in.rdbuf();
    // An empty file sets the fail bit of `out`, not the bad bit of `in`, so it yields an empty
    // string.
    if (in.bad()) {
        return std::nullopt;
    }
    return out.str();
}

}  // namespace korvane::trace_files
