// Fuzz target for the image decoder (PNG, JPEG, BMP): any bytes, in each mode, must give an
// empty image or one of the types that mode gives, within the size limits; and an image
// decoded (up to a million pixels) must be written as a PNG that reads back as the same image.
// Built and run by scripts/fuzz; replayed over its corpus by the test suites.

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "imaging/image_codec.h"

namespace {

using korvane::imaging::DecodeMode;

bool type_of_mode(int type, DecodeMode mode) {
    switch (mode) {
        case DecodeMode::Color:
            return type == CV_8UC3;
        case DecodeMode::Gray:
            return type == CV_8UC1;
        case DecodeMode::Unchanged:
            return type == CV_8UC1 || type == CV_8UC3 || type == CV_8UC4 || type == CV_16UC1 ||
                   type == CV_16UC3 || type == CV_16UC4;
    }
    return false;
}

void check(const cv::Mat& image, DecodeMode mode) {
    if (image.empty()) {
        return;
    }
    if (!type_of_mode(image.type(), mode) || image.dims != 2 ||
        image.cols > korvane::imaging::kMaxSide || image.rows > korvane::imaging::kMaxSide ||
        image.total() > korvane::imaging::kMaxPixels) {
        std::abort();
    }
    // The round trip of the largest images would take most of the fuzzer's time.
    if (image.total() > (std::size_t{1} << 20)) {
        return;
    }
    const auto png = korvane::imaging::encode_png(image);
    if (!png) {
        std::abort();
    }
    const cv::Mat back = korvane::imaging::decode(*png, DecodeMode::Unchanged);
    if (back.type() != image.type() || back.size() != image.size() ||
        cv::norm(back, image, cv::NORM_INF) != 0) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const unsigned char> bytes(data, size);
    for (const DecodeMode mode : {DecodeMode::Color, DecodeMode::Gray, DecodeMode::Unchanged}) {
        check(korvane::imaging::decode(bytes, mode), mode);
    }
    return 0;
}
