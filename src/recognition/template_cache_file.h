#pragma once

// The on-disk form of the template file cache (template_cache.pkl): every reference image
// at every scale of the full ladder, keyed by its relative path and scale text.
//
// Layout (all integers little-endian):
//   magic "KVTPLCv1" (8 bytes), u32 version, u64 entry count,
//   per entry: u32 path length, path bytes (UTF-8), u32 scale-text length, scale bytes,
//              i32 rows, i32 cols, i32 OpenCV type (8-bit, 1 to 4 channels),
//              u64 pixel byte count (rows * cols * channels), the pixels row by row,
//   u64 checksum of every byte before it (TemplateCacheChecksum).
// The reader checks the checksum and every length against the bytes that remain before
// it allocates anything, so a truncated, damaged or foreign file is a plain failure.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// 2: the checksum folds eight bytes at a time (version 1 folded one byte at a time, which made
// checking a cache of a few hundred megabytes take longer than reading it).
inline constexpr std::uint32_t kTemplateCacheVersion = 2;

// The file's checksum, fed its bytes in pieces of any size: each 64-bit little-endian word is
// folded in with an FNV-style multiply and a shift, then the zero-padded tail and the length.
// Every step is a bijection of the running value, so a change in any one word always changes
// the result.
class TemplateCacheChecksum {
  public:
    void add(const char* data, std::size_t size);
    [[nodiscard]] std::uint64_t value() const;

  private:
    static constexpr std::size_t kWord = 8;
    static std::uint64_t load(const char* raw);
    void mix(std::uint64_t word);

    std::uint64_t hash_ = 1469598103934665603ull;
    std::uint64_t total_ = 0;
    std::array<char, kWord> pending_{};
    std::size_t pending_size_ = 0;
};

// The checksum of `bytes` in one piece.
[[nodiscard]] std::uint64_t template_cache_checksum(std::string_view bytes);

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
// Where one image lies in a cache file: its pixels (rows * cols * channels bytes, row by row)
// start `offset` bytes into the file.
struct CachedTemplateRef {
    std::uint64_t offset = 0;
    std::int32_t rows = 0;
    std::int32_t cols = 0;
    std::int32_t type = 0;
};
// relative path -> scale text -> where the image lies
using FileTemplateIndex =
    std::unordered_map<std::string, std::unordered_map<std::string, CachedTemplateRef>>;

// The file an index was read from, as it was then: an image is read from it only while it is
// still that file.
struct CacheFileStamp {
    std::filesystem::path path;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type written{};
};
// The file's stamp now; none when it cannot be read.
std::optional<CacheFileStamp> cache_file_stamp(const std::filesystem::path& path);

// Writes the entries to a temporary file beside `path` and renames it into place, so an
// interrupted write leaves the old file or none. On failure returns false with `error`.
bool write_template_cache_file(const std::filesystem::path& path,
                               const std::vector<TemplateCacheEntry>& entries, std::string& error);
// The same with the entries made one at a time (`produce(i)` for i below `count`), so that
// only one image at a time is held; a null image fails the write.
bool write_template_cache_file(const std::filesystem::path& path, std::size_t count,
                               const std::function<TemplateCacheEntry(std::size_t)>& produce,
                               std::string& error);
// Parses the bytes of a cache file; none with `error` on any fault.
std::optional<FileTemplateCache> parse_template_cache(std::string_view bytes, std::string& error);
// Reads and parses a cache file.
std::optional<FileTemplateCache> read_template_cache_file(const std::filesystem::path& path,
                                                          std::string& error);

// Checks a cache file as parse_template_cache does (with the same errors), reading it in
// chunks, and returns where each image lies instead of the images: the pixels stay on disk
// until read_cached_template asks for them.
std::optional<FileTemplateIndex> read_template_cache_index(const std::filesystem::path& path,
                                                           std::string& error);
// The image at `ref` of the file of `stamp`; null when the file is no longer the one the
// index was read from or cannot be read.
ImagePtr read_cached_template(const CacheFileStamp& stamp, const CachedTemplateRef& ref);

// Writes `bytes` to a temporary file beside `path` and renames it into place.
bool write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                           std::string& error);

}  // namespace korvane
