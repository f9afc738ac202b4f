// The World's frame cache: the screen drawn at 1920 x 1080 once per change, and the frame
// as the client area shows it (scaled, blurred, brightness), both kept until the world
// changes again. Neither leaves the World without a copy: the picture is redrawn in place
// while a drive moves on, and the frame shares its pixels when shown unscaled.

#include "sim/world.h"

#include <opencv2/imgproc.hpp>

#include "sim/renderer.h"

namespace korvane::sim {

cv::Mat World::picture_locked() {
    if (picture_version_ == version_ && !picture_cache_.empty()) {
        return picture_cache_;
    }
    // A drive that only moved on needs its progress bar drawn again, not the whole screen.
    // The cached picture never leaves the World without a copy, so it can change in place.
    if (picture_cache_.empty() || !redraw_drive_progress(picture_cache_, picture_state_, st_)) {
        picture_cache_ = render_screen(st_, layout_screen(st_));
    }
    picture_state_ = st_;
    picture_version_ = version_;
    return picture_cache_;
}

cv::Mat World::frame_locked() {
    if (frame_version_ == version_ && !frame_cache_.empty() && frame_cache_.cols == client_.width &&
        frame_cache_.rows == client_.height) {
        return frame_cache_;
    }
    cv::Mat pic = picture_locked();
    cv::Mat out;
    const bool native = client_.width == kRenderWidth && client_.height == kRenderHeight;
    const bool filtered = scenario_.blur_sigma > 0.0 || scenario_.brightness_gain != 1.0 ||
                          scenario_.brightness_offset != 0.0;
    if (native && !filtered) {
        // Shown as drawn: the frame is the picture itself.
        frame_cache_ = pic;
        frame_version_ = version_;
        return frame_cache_;
    }
    if (native) {
        out = pic.clone();
    } else {
        cv::resize(pic, out, cv::Size(client_.width, client_.height), 0, 0, cv::INTER_AREA);
    }
    if (scenario_.blur_sigma > 0.0) {
        cv::GaussianBlur(out, out, cv::Size(0, 0), scenario_.blur_sigma);
    }
    if (scenario_.brightness_gain != 1.0 || scenario_.brightness_offset != 0.0) {
        out.convertTo(out, -1, scenario_.brightness_gain, scenario_.brightness_offset);
    }
    frame_cache_ = out;
    frame_version_ = version_;
    return frame_cache_;
}

cv::Mat World::picture() {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
    return picture_locked().clone();
}

cv::Mat World::frame() {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
    return frame_locked().clone();
}

std::vector<Element> World::elements() {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
    return layout_screen(st_);
}

}  // namespace korvane::sim
