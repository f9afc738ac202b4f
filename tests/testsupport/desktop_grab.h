#pragma once

// The grab a fake screen answers: the part of a BGR desktop picture under a rectangle, as the
// platform delivers it (RGB rows), black where the rectangle leaves the picture.

#include <algorithm>
#include <cstddef>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/platform.h"

namespace korvane::testing {

// `origin` is the desktop position of the picture's top-left pixel.
inline platform::ImageBuffer grab_from_desktop(const cv::Mat& desktop_bgr, platform::Point origin,
                                               const platform::Rect& r) {
    platform::ImageBuffer out;
    out.width = std::max(r.width, 0);
    out.height = std::max(r.height, 0);
    out.order = platform::PixelOrder::RGB;
    out.stride = out.width * 3;
    out.data.assign(static_cast<std::size_t>(out.stride) * out.height, 0);
    const cv::Rect want(r.x - origin.x, r.y - origin.y, out.width, out.height);
    const cv::Rect have = want & cv::Rect(0, 0, desktop_bgr.cols, desktop_bgr.rows);
    if (have.area() > 0) {
        cv::Mat dst(out.height, out.width, CV_8UC3, out.data.data(), out.stride);
        cv::Mat rgb;
        cv::cvtColor(desktop_bgr(have), rgb, cv::COLOR_BGR2RGB);
        rgb.copyTo(dst(cv::Rect(have.x - want.x, have.y - want.y, have.width, have.height)));
    }
    return out;
}

}  // namespace korvane::testing
