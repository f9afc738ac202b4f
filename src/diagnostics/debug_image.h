#pragma once

// PNG files for debug and diagnostic pictures. The file is written through the standard
// file interface rather than OpenCV's imwrite, so paths with any characters the file system
// accepts (Chinese folder names included) work on every platform.

#include <filesystem>
#include <vector>

#include <opencv2/core.hpp>

namespace korvane {

// Encodes `image` as PNG in memory; false (and `png` emptied) when it cannot be encoded.
bool encode_png(const cv::Mat& image, std::vector<unsigned char>& png);
// Writes `bytes` to `path`, creating missing parent folders; true when all was written.
bool write_file_bytes(const std::filesystem::path& path, const std::vector<unsigned char>& bytes);
// Both of the above: true when the PNG was written.
bool write_debug_image(const std::filesystem::path& path, const cv::Mat& image);

}  // namespace korvane
