/*
 * Turns a frame rectangle into a table of sub-rectangles and grabs screen pixels for a rectangle
 * as an 8-bit BGR image. Framing builds a new table and swaps one shared pointer under a mutex;
 * lookups copy that pointer and then read without the lock. A capture runs link check, grab,
 * conversion, broken-picture checks and masking, in that order. The checks keep their counters and
 * once-only flags in mutable members because capturing is const, and rearming clears them for a
 * new run. The gray, edge and crop helpers at the end hold no state.
 */
#include "recognition/regions.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "recognition/frame_check.h"
#include "recognition/ladder_memo.h"
#include "support/log_sink.h"
#include "support/py_format.h"

namespace korvane {

namespace {

// Python's floor division, for frames with negative sizes.
int floor_div(int a, int b) {
    // C++ division truncates towards zero, so an inexact quotient of operands with different signs
    // comes out one too high: -5 / 2 gives -2, and the correction makes it -3. b must not be zero.
    int q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        --q;
    }
    return q;
}

int int_of_product(int value, double factor) {
    return static_cast<int>(std::trunc(static_cast<double>(value) * factor));
}

}  // namespace

RegionsSnapshot build_regions(int x, int y, int w, int h) {
    const int hw = floor_div(w, 2);
    const int hh = floor_div(h, 2);
    RegionsSnapshot s;
    s.regions = {
        Region{x, y, w, h},                                        // full
        Region{x, y, hw, hh},                                      // top_left
        Region{x + hw, y, hw, hh},                                 // top_right
        Region{x, y + hh, hw, hh},                                 // bottom_left
        Region{x + hw, y + hh, hw, hh},                            // bottom_right
        Region{x, y, w, hh},                                       // top
        Region{x, y + hh, w, hh},                                  // bottom
        Region{x, y, hw, h},                                       // left
        Region{x + hw, y, hw, h},                                  // right
        Region{x + floor_div(w, 4), y + floor_div(h, 4), hw, hh},  // centre
        Region{x, y + int_of_product(h, 0.48), int_of_product(w, 0.26),
               int_of_product(h, 0.42)},  // vehicle_list
    };
    s.match_window_info.x = x;
    s.match_window_info.y = y;
    s.match_window_info.width = w;
    s.match_window_info.height = h;
    s.match_window_info.aspect =
        h != 0 ? py_round(static_cast<double>(w) / static_cast<double>(h), 4) : 0.0;
    return s;
}

Regions::Regions(platform::Screen& screen) : screen_(screen) {}

void Regions::init_regions() {
    // The monitor, not the game: its shape says nothing of the game's window.
    const platform::Size size = screen_.primary_size();
    set_frame(0, 0, size.width, size.height);
}

void Regions::set_frame(int x, int y, int width, int height) {
    // The table is built before the lock is taken, so readers wait only for the pointer swap. A
    // reader still holding the old snapshot keeps it alive through its own reference.
    auto next = std::make_shared<const RegionsSnapshot>(build_regions(x, y, width, height));
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot_ = std::move(next);
}

void Regions::update_regions_by_window(int x, int y, int width, int height) {
    // The frame is published even when its shape is wrong; the 16:9 test only adds a log line.
    set_frame(x, y, width, height);
    if (!is_16_9(width, height)) {
        log_once(aspect_hint_logged_, frame_fault_line(FrameFault::not_16_9, width, height));
    }
}

std::shared_ptr<const RegionsSnapshot> Regions::snapshot() const {
    // Copying a shared_ptr while another thread assigns it would be a data race, hence the lock
    // even for this read.
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshot_;
}

std::optional<Region> Regions::region(RegionName name) const {
    const auto snap = snapshot();
    if (!snap) {
        return std::nullopt;
    }
    return snap->at(name);
}

std::string Regions::region_label(const OptRegion& region) const {
    if (!region) {
        return std::string(region_text(RegionName::full));
    }
    const auto snap = snapshot();
    if (snap) {
        for (std::size_t i = 0; i < kRegionCount; ++i) {
            // Rectangles are compared by value and the first match wins. In a frame of zero width,
            // full and left are the same rectangle, and the label is that of full.
            if (snap->regions[i] == *region) {
                return std::string(kRegionTexts[i]);
            }
        }
    }
    return "custom";
}

std::optional<platform::Point> Regions::game_origin() const {
    const auto full = region(RegionName::full);
    if (!full) {
        return std::nullopt;
    }
    return platform::Point{full->x, full->y};
}

cv::Mat buffer_to_bgr(const platform::ImageBuffer& buffer, int width, int height) {
    if (width <= 0 || height <= 0) {
        throw std::runtime_error("capture region has no pixels (" + std::to_string(width) + "x" +
                                 std::to_string(height) + ")");
    }
    const int channels = buffer.channels();
    // The sign tests come first so that the casts to size_t cannot turn a negative size into a
    // huge one. The stride may exceed the pixel bytes of a row (padding) but not fall short of
    // them, and the data must hold every row at full stride.
    if (buffer.width < 0 || buffer.height < 0 || buffer.stride < buffer.width * channels ||
        buffer.data.size() <
            static_cast<std::size_t>(buffer.stride) * static_cast<std::size_t>(buffer.height)) {
        throw std::runtime_error("screen grab returned a malformed image");
    }
    // Only the overlap of request and buffer is converted. A request of 100 x 50 answered by an 80
    // x 50 buffer gives cols = 80, and the 20 columns on the right stay black.
    const int rows = std::min(height, buffer.height);
    const int cols = std::min(width, buffer.width);
    // Black where the buffer does not reach; the rest is written below.
    cv::Mat out(height, width, CV_8UC3);
    if (rows < height || cols < width) {
        out.setTo(cv::Scalar(0, 0, 0));
    }
    if (rows <= 0 || cols <= 0) {
        return out;
    }
    // The buffer is only read here; the header does not own or modify it.
    cv::Mat src(buffer.height, buffer.width, channels == 4 ? CV_8UC4 : CV_8UC3,
                const_cast<std::uint8_t*>(buffer.data.data()),
                static_cast<std::size_t>(buffer.stride));
    cv::Mat part = src(cv::Rect(0, 0, cols, rows));
    // dst shares the pixels of out, so a conversion whose result has its size and type writes
    // straight into out.
    cv::Mat dst = out(cv::Rect(0, 0, cols, rows));
    switch (buffer.order) {
        case platform::PixelOrder::RGB:
            cv::cvtColor(part, dst, cv::COLOR_RGB2BGR);
            break;
        case platform::PixelOrder::BGR:
            part.copyTo(dst);
            break;
        case platform::PixelOrder::BGRA:
            cv::cvtColor(part, dst, cv::COLOR_BGRA2BGR);
            break;
    }
    return out;
}

void apply_masks(cv::Mat& image, const std::vector<MaskRect>& masks) {
    const double w = image.cols;
    const double h = image.rows;
    for (const MaskRect& m : masks) {
        if (m.size() != 4 ||
            !std::all_of(m.begin(), m.end(), [](double v) { return std::isfinite(v); })) {
            continue;
        }
        // Truncate, then clip; clipping in real numbers first keeps huge values in range.
        const double x1 = std::max(0.0, std::trunc(m[0]));
        const double y1 = std::max(0.0, std::trunc(m[1]));
        const double x2 = std::min(w, std::trunc(m[2]));
        const double y2 = std::min(h, std::trunc(m[3]));
        // A reversed rectangle, or one wholly outside the image, ends up here with no width or
        // height. On a 40 x 30 image, (-5.7, 10.9, 50.2, 20) becomes columns 0 to 40 and rows 10
        // to 20, and is blacked out.
        if (!(x2 > x1) || !(y2 > y1)) {
            continue;
        }
        const cv::Rect r(static_cast<int>(x1), static_cast<int>(y1), static_cast<int>(x2 - x1),
                         static_cast<int>(y2 - y1));
        image(r).setTo(cv::Scalar(0, 0, 0));
    }
}

CaptureResult Regions::capture_region(const OptRegion& region,
                                      const std::vector<MaskRect>& masks) const {
    CaptureResult result;
    // The pointer is loaded once, so the link tested for null is the one that is asked, even if
    // set_game_link runs meanwhile.
    if (GameLink* link = link_.load(); link != nullptr && !link->check()) {
        result.error = kGameGoneError;
        return result;
    }
    try {
        std::optional<platform::ImageBuffer> grabbed = screen_.grab_virtual(region);
        if (!grabbed) {
            grabbed = screen_.grab_primary(region);
        }
        // With a region the image gets the region's size whatever the grab delivered; without one
        // the grab itself sets the size.
        const int width = region ? region->width : grabbed->width;
        const int height = region ? region->height : grabbed->height;
        result.image = buffer_to_bgr(*grabbed, width, height);
        // This runs before masking: blacked-out rectangles could make a good picture look all
        // black, and would hide changes beneath them from the freeze check.
        check_black_capture(region, result.image);
        apply_masks(result.image, masks);
    } catch (const std::exception& e) {
        // The image may already be filled when a later step throws, and a failed capture must not
        // carry pixels.
        result.image = cv::Mat();
        result.error = e.what();
        // ok() tells success by an empty error text, so an exception without a message needs a
        // substitute or it would pass for a good capture.
        if (result.error.empty()) {
            result.error = "capture failed";
        }
    }
    return result;
}

bool is_all_black(const cv::Mat& image) {
    if (image.empty()) {
        return false;
    }
    for (int y = 0; y < image.rows; ++y) {
        // The test goes row by row because an image that is a view into a larger one has foreign
        // bytes between its rows. Every channel byte counts, and the first non-zero one ends the
        // search.
        const std::uint8_t* row = image.ptr<std::uint8_t>(y);
        const std::size_t bytes = static_cast<std::size_t>(image.cols) * image.elemSize();
        if (std::any_of(row, row + bytes, [](std::uint8_t v) { return v != 0; })) {
            return false;
        }
    }
    return true;
}

void Regions::watch_black_captures(LogSink* log) {
    black_hint_log_ = log;
}

void Regions::rearm_black_capture_hint() {
    black_hint_logged_ = false;
    washed_hint_logged_ = false;
    aspect_hint_logged_ = false;
    frozen_hint_logged_ = false;
    black_in_a_row_ = 0;
    // Starting again from zero makes the next whole capture the one that is tested for washed-out
    // colours.
    captures_watched_ = 0;
    std::lock_guard<std::mutex> lock(freeze_mutex_);
    // The watch and its published flag change under one lock, so a capture on another thread
    // cannot store an old verdict between the two steps.
    freeze_.reset();
    frozen_ = false;
}

void Regions::report_frozen_capture(LogSink& log) {
    // Unwatched captures never clear a freeze: only the line is given.
    if (black_hint_log_.load() != nullptr) {
        std::lock_guard<std::mutex> lock(freeze_mutex_);
        // Setting frozen_ alone could be undone by the next capture, which overwrites it with the
        // state of freeze_.
        freeze_.mark_frozen();
        frozen_ = true;
    }
    log_once_to(log, frozen_hint_logged_, frame_fault_line(FrameFault::frozen));
}

void Regions::log_once_to(LogSink& log, std::atomic<bool>& logged, const std::string& line) {
    // exchange returns the old value, so of several threads arriving together only the one that
    // turned the flag from false to true writes the line.
    if (!logged.exchange(true)) {
        log.log(line, "WARN");
    }
}

void Regions::log_once(std::atomic<bool>& logged, const std::string& line) const {
    LogSink* log = black_hint_log_.load();
    // Without a log the flag stays untouched, so the line can still appear once a log has been
    // set.
    if (log != nullptr) {
        log_once_to(*log, logged, line);
    }
}

void Regions::check_black_capture(const OptRegion& place, const cv::Mat& image) const {
    if (black_hint_log_.load() == nullptr) {
        return;
    }
    // A black capture ends the checks here and never reaches the freeze watch, so a run of
    // identical black pictures counts as black and not as frozen. The eighth in a row makes
    // capture_broken() true; a single picture that is not black starts the count again.
    if (is_all_black(image)) {
        ++black_in_a_row_;
        log_once(black_hint_logged_, std::string(kBlackCaptureHint));
        return;
    }
    black_in_a_row_ = 0;
    check_frozen_capture(place, image);
    // Only a whole picture tells a washed-out game from a light dialog; and a washed-out
    // picture stays so, so the first whole capture and every 64th after it are enough.
    const std::optional<Region> full = region(RegionName::full);
    if (washed_hint_logged_.load() || !full || image.cols != full->width ||
        image.rows != full->height) {
        return;
    }
    constexpr unsigned kWashedCheckEvery = 64;
    // The counter moves only for whole captures that get this far, and the costlier frame_fault
    // runs only when the remainder is 0. Wrapping round to 0 keeps the rhythm, because 64 divides
    // the range of unsigned.
    if (captures_watched_++ % kWashedCheckEvery == 0 &&
        frame_fault(image) == FrameFault::washed_out) {
        log_once(washed_hint_logged_, frame_fault_line(FrameFault::washed_out));
    }
}

void Regions::check_frozen_capture(const OptRegion& place, const cv::Mat& image) const {
    const InputInjector* input = input_.load();
    // The spans between inputs are numbered from 1; without the input, none is known.
    const std::uint64_t span = input != nullptr ? input->inputs_sent() + 1 : 0;
    // Hashing the whole picture is the slow part and needs no shared state, so it is done before
    // the lock.
    const PixelHash print = image_print(image, PrintDetail::whole).whole;
    bool now_frozen = false;
    {
        std::lock_guard<std::mutex> lock(freeze_mutex_);
        // The verdict is published under the same lock as the observation, so frozen_ follows the
        // order in which captures were observed. The log line waits until the lock is released.
        now_frozen = freeze_.observe(place, print, span);
        frozen_ = freeze_.frozen();
    }
    if (now_frozen) {
        log_once(frozen_hint_logged_, frame_fault_line(FrameFault::frozen));
    }
}

cv::Mat to_gray_image(const cv::Mat& bgr) {
    cv::Mat gray;
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    return gray;
}

cv::Mat to_edge_image(const cv::Mat& bgr) {
    cv::Mat blurred;
    // Blurring first keeps single-pixel noise from turning into edges. A sigma of 0 lets OpenCV
    // derive it from the kernel size.
    cv::GaussianBlur(to_gray_image(bgr), blurred, cv::Size(3, 3), 0);
    cv::Mat edges;
    cv::Canny(blurred, edges, 50, 150);
    return edges;
}

cv::Mat crop_center_ratio(const cv::Mat& image, double ratio) {
    const int h = image.rows;
    const int w = image.cols;
    const int ch = static_cast<int>(std::trunc(h * ratio));
    const int cw = static_cast<int>(std::trunc(w * ratio));
    // A ratio above 1 makes the margin negative; the start is then held at 0 and the end at the
    // image border, which gives the whole image. A ratio of 0 gives an empty one.
    const int x = std::max(0, floor_div(w - cw, 2));
    const int y = std::max(0, floor_div(h - ch, 2));
    // Python slicing clips the end to the image and gives an empty result past it.
    const int x2 = std::clamp(x + std::max(cw, 0), x, w);
    const int y2 = std::clamp(y + std::max(ch, 0), y, h);
    if (x >= w || y >= h || x2 <= x || y2 <= y) {
        return cv::Mat();
    }
    return image(cv::Rect(x, y, x2 - x, y2 - y));
}

}  // namespace korvane
