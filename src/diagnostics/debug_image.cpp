/*
 * Encodes a picture as PNG in memory and then writes the bytes to disk, so a picture that cannot
 * be encoded leaves no file behind.
 */
#include "diagnostics/debug_image.h"

#include <fstream>
#include <system_error>

#include "imaging/image_codec.h"

namespace korvane {

bool encode_png(const cv::Mat& image, std::vector<unsigned char>& png) {
    png.clear();
    // An image PNG cannot hold (empty, depth, channel count) is a failed encoding.
    std::optional<std::vector<unsigned char>> bytes = imaging::encode_png(image);
    if (!bytes) {
        return false;
    }
    png = std::move(*bytes);
    return true;
}

bool write_file_bytes(const std::filesystem::path& path, const std::vector<unsigned char>& bytes) {
    std::error_code ec;
    // A bare file name has no parent, and there is then no folder to create.
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) {
            return false;
        }
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        return false;
    }
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Written data may still sit in the stream's buffer, so a full disk can show only here; the
    // stream's state is read after the flush.
    out.flush();
    return static_cast<bool>(out);
}

bool write_debug_image(const std::filesystem::path& path, const cv::Mat& image) {
    std::vector<unsigned char> png;
    return encode_png(image, png) && write_file_bytes(path, png);
}

}  // namespace korvane
