// The World's frame cache: the screen drawn at 1920 x 1080 once per change, and the frame
// as the client area shows it (scaled, blurred, brightness), both kept until the world
// changes again. Neither leaves the World without a copy: the picture is redrawn in place
// while a drive moves on, and the frame shares its pixels when shown unscaled.

#include "sim/world.h"

#include <opencv2/imgproc.hpp>
#include <random>

#include "sim/renderer.h"

namespace korvane::sim {

namespace {

// An HDR game grabbed without tone mapping: raised blacks, flattened contrast, faded colour.
void wash_out_as_hdr(cv::Mat& frame) {
    cv::Mat gray;
    cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
    cv::cvtColor(gray, gray, cv::COLOR_GRAY2BGR);
    cv::addWeighted(frame, 0.5, gray, 0.5, 0.0, frame);
    frame.convertTo(frame, -1, 0.5, 118.0);
}

}  // namespace

// A little noise of -1, 0 or +1 on every channel of every pixel, a different pattern on each
// frame: one field of noise, made once, read at a new offset each time.
void World::add_sensor_noise(cv::Mat& frame) {
    constexpr int kSlack = 61;
    if (noise_.rows < frame.rows + kSlack || noise_.cols < frame.cols + kSlack) {
        std::mt19937_64 gen(scenario_.seed ^ 0x9E3779B97F4A7C15ull);
        noise_.create(frame.rows + kSlack, frame.cols + kSlack, CV_8UC3);
        for (auto it = noise_.begin<cv::Vec3b>(); it != noise_.end<cv::Vec3b>(); ++it) {
            const auto bits = gen();
            (*it)[0] = static_cast<std::uint8_t>(bits % 3);
            (*it)[1] = static_cast<std::uint8_t>((bits >> 8) % 3);
            (*it)[2] = static_cast<std::uint8_t>((bits >> 16) % 3);
        }
    }
    ++noise_frame_;
    const int dx = static_cast<int>((noise_frame_ * 7) % kSlack);
    const int dy = static_cast<int>((noise_frame_ * 13 + noise_frame_ / kSlack) % kSlack);
    cv::add(frame, noise_(cv::Rect(dx, dy, frame.cols, frame.rows)), frame);
    cv::subtract(frame, cv::Scalar(1, 1, 1), frame);
}

cv::Mat World::picture_locked() {
    if (picture_version_ == version_ && !picture_cache_.empty()) {
        return picture_cache_;
    }
    if (scenario_.live_frames) {
        // A running game: every grab is a new moment of the picture.
        const LiveLook look{clock_.now() - start_};
        picture_cache_ = render_screen(st_, layout_screen(st_), &look);
        picture_state_ = st_;
        picture_version_ = version_;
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
                          scenario_.brightness_offset != 0.0 || scenario_.hdr ||
                          scenario_.live_frames;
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
    if (scenario_.hdr) {
        wash_out_as_hdr(out);
    }
    if (scenario_.live_frames) {
        add_sensor_noise(out);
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
