#include "support/file_system.h"

#include <fstream>
#include <ios>
#include <type_traits>

#include "support/utf8.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

std::u8string as_u8(std::string_view text) {
    return std::u8string(text.begin(), text.end());
}

// UTF-16 with unpaired surrogates (a legal Windows file name) as UTF-8, each such surrogate
// written as U+FFFD.
template <typename Wide>
std::string utf8_from_utf16(const Wide& units) {
    std::u32string code_points;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const auto unit = static_cast<char32_t>(units[i]);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size()) {
            const auto next = static_cast<char32_t>(units[i + 1]);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                code_points.push_back(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                ++i;
                continue;
            }
        }
        code_points.push_back(unit >= 0xD800 && unit <= 0xDFFF ? char32_t{0xFFFD} : unit);
    }
    return utf8::encode(code_points);
}

// The system's own form of a path as UTF-8: kept as it is where that is bytes. A template, so
// that only the branch for this system's kind of names is compiled.
template <typename Native>
std::string native_to_utf8(const Native& native) {
    if constexpr (std::is_same_v<typename Native::value_type, char>) {
        return native;
    } else {
        return utf8_from_utf16(native);
    }
}

bool write_with_mode(const fs::path& path, std::string_view bytes, std::ios::openmode mode) {
    std::ofstream out(path, std::ios::binary | mode);
    if (!out) {
        return false;
    }
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace

fs::path path_from_utf8(std::string_view text) {
    try {
        return fs::path(as_u8(text));
    } catch (const std::exception&) {
        // Only a system with UTF-16 names refuses a sequence; its repaired form names a file
        // that cannot be the one meant, but it is a path.
        return fs::path(as_u8(utf8::encode(utf8::decode(text))));
    }
}

std::string path_to_utf8(const fs::path& path) {
    try {
        const std::u8string text = path.u8string();
        return std::string(text.begin(), text.end());
    } catch (const std::exception&) {
        return native_to_utf8(path.native());
    }
}

std::optional<std::string> read_file_bytes(const fs::path& path,
                                           std::optional<std::size_t> max_bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string bytes;
    std::string chunk(std::size_t{1} << 16, '\0');
    for (;;) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (max_bytes && bytes.size() + got > *max_bytes) {
            return std::nullopt;
        }
        bytes.append(chunk.data(), got);
        if (!in) {
            break;
        }
    }
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

bool write_file_bytes(const fs::path& path, std::string_view bytes) {
    return write_with_mode(path, bytes, std::ios::trunc);
}

bool append_file_bytes(const fs::path& path, std::string_view bytes) {
    return write_with_mode(path, bytes, std::ios::app);
}

}  // namespace korvane
