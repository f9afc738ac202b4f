#pragma once

// The on-disk form of the template file cache (template_cache.pkl): every reference image
// at every scale of the full ladder, keyed by its relative path and scale text.
//
// Layout (all integers little-endian):
//   magic "KVTPLCv1" (8 bytes), u32 version, u64 entry count,
//   per entry: u32 path length, path bytes (UTF-8), u32 scale-text length, scale bytes,
//              i32 rows, i32 cols, i32 OpenCV type (8-bit, 1 to 4 channels),
//              u64 pixel byte count (rows * cols * channels), the pixels row by row,
//   u64 FNV-1a checksum of every byte before it.
// The reader checks the checksum and every length against the bytes that remain before
// it allocates anything, so a truncated, damaged or foreign file is a plain failure.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace korvane {

using ImagePtr = std::shared_ptr<const cv::Mat>;
// relative path -> scale text -> image
using FileTemplateCache =
    std::unordered_map<std::string, std::unordered_map<std::string, ImagePtr>>;

struct TemplateCacheEntry {
    std::string relative_path;
    std::string scale_text;
    ImagePtr image;
};

inline constexpr std::uint32_t kTemplateCacheVersion = 1;

struct TemplateMetaEntry {
    double mtime = 0.0;
    std::uintmax_t size = 0;
    bool operator==(const TemplateMetaEntry&) const = default;
};
// relative path -> (mtime, size), in the order of a top-down walk of the images root
using TemplateMeta = std::vector<std::pair<std::string, TemplateMetaEntry>>;

// True when the metadata file's text (template_meta.json) describes exactly `fresh`: a JSON
// object with one entry per image, each an object of exactly "mtime" and "size", equal to
// the image's. Any other text (damaged, foreign, stale) is false.
[[nodiscard]] bool template_meta_matches(std::string_view text, const TemplateMeta& fresh);

// Writes the entries to a temporary file beside `path` and renames it into place, so an
// interrupted write leaves the old file or none. On failure returns false with `error`.
bool write_template_cache_file(const std::filesystem::path& path,
                               const std::vector<TemplateCacheEntry>& entries, std::string& error);
// Parses the bytes of a cache file; none with `error` on any fault.
std::optional<FileTemplateCache> parse_template_cache(std::string_view bytes, std::string& error);
// Reads and parses a cache file.
std::optional<FileTemplateCache> read_template_cache_file(const std::filesystem::path& path,
                                                          std::string& error);

// Writes `bytes` to a temporary file beside `path` and renames it into place.
bool write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                           std::string& error);

}  // namespace korvane
