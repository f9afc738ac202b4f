#pragma once

// Image files in memory: PNG, JPEG and BMP decoded from their bytes, PNG and JPEG encoded into
// bytes. Decoded images are OpenCV's layout: 8-bit BGR (BGRA with alpha), 8-bit gray, and 16-bit
// channels for 16-bit PNGs read unchanged.
//
// Korvane reads and writes its images through here rather than through OpenCV's own codecs,
// which on some systems pull in a hundred and more libraries (and tens of megabytes of
// resident memory) for formats it never reads.

#include <opencv2/core.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace korvane::imaging {

// What a decoded image is turned into.
enum class DecodeMode {
    Color,      // 8-bit BGR: gray replicated, alpha dropped, 16-bit channels cut to 8
    Gray,       // 8-bit gray
    Unchanged,  // as stored: gray, BGR or BGRA (a PNG's transparency as alpha), 8 or 16 bits
};

// Images larger than this on either side, or than kMaxPixels in all (an 8K screen has less),
// are refused unread: a small file must not make a decoder take gigabytes.
inline constexpr int kMaxSide = 1 << 15;
inline constexpr std::size_t kMaxPixels = std::size_t{1} << 25;

// The image the bytes of a PNG, JPEG or BMP file hold (told apart by their first bytes), in
// `mode`; empty when they are none of these, damaged, cut short or too large.
[[nodiscard]] cv::Mat decode(std::span<const unsigned char> bytes, DecodeMode mode);
[[nodiscard]] cv::Mat decode(std::string_view bytes, DecodeMode mode);

// The image in the file at `path` (read through the UTF-8 path functions of
// support/file_system.h), decoded as by decode; empty when it cannot be read or decoded.
[[nodiscard]] cv::Mat read_image_file(const std::filesystem::path& path, DecodeMode mode);

// The bytes of `image` as a PNG file: 8 or 16 bits, one (gray), three (BGR) or four (BGRA)
// channels. None for any other image, an empty one included.
[[nodiscard]] std::optional<std::vector<unsigned char>> encode_png(const cv::Mat& image);
// `image` encoded as by encode_png and written to `path` (through the UTF-8 path functions of
// support/file_system.h); true when all of it was written.
[[nodiscard]] bool write_png_file(const std::filesystem::path& path, const cv::Mat& image);
// The bytes of `image` (8-bit gray or BGR) as a baseline JPEG file of `quality` (1 to 100,
// clamped). None for any other image.
[[nodiscard]] std::optional<std::vector<unsigned char>> encode_jpeg(const cv::Mat& image,
                                                                    int quality);

}  // namespace korvane::imaging
