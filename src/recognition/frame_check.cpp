/*
 * Judges single captures by their pixel levels, and follows a run of captures to tell a stuck
 * grabber from a picture that simply stands still. The single-frame checks keep no state.
 * FreezeWatch does: observe compares a print with the last one stored for its place, first to
 * settle whether the picture moves, then to count repeats. That verdict on motion is made once and
 * holds until reset.
 */
#include "recognition/frame_check.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "recognition/regions.h"

namespace korvane {

namespace {

// A washed-out frame: its darkest hundredth of pixels is no darker than this ...
constexpr int kWashedDarkest = 80;
// ... and its brightest and darkest hundredths are no further apart than this.
constexpr int kWashedSpread = 150;

// The gray level below which `fraction` of the pixels lie.
int percentile(const cv::Mat& gray, double fraction) {
    std::array<int, 256> histogram{};
    // Every fourth row and column is enough for the spread of a whole screen.
    for (int y = 0; y < gray.rows; y += 4) {
        const auto* row = gray.ptr<std::uint8_t>(y);
        for (int x = 0; x < gray.cols; x += 4) {
            ++histogram[row[x]];
        }
    }
    // Counts the sampled pixels, not the whole image: 1920 x 1080 gives 480 x 270 = 129600
    // samples, so a fraction of 0.01 asks for 1296 of them.
    int total = 0;
    for (int n : histogram) {
        total += n;
    }
    // At least one sample is wanted; with zero the loop would stop at level 0 whatever the picture
    // holds.
    const int wanted = std::max(1, static_cast<int>(total * fraction));
    int seen = 0;
    for (int level = 0; level < 256; ++level) {
        seen += histogram[static_cast<std::size_t>(level)];
        if (seen >= wanted) {
            return level;
        }
    }
    return 255;
}

}  // namespace

FrameFault frame_fault(const cv::Mat& bgr) {
    if (bgr.empty()) {
        return FrameFault::none;
    }
    if (is_all_black(bgr)) {
        return FrameFault::black;
    }
    cv::Mat gray;
    if (bgr.channels() == 3) {
        cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    } else if (bgr.channels() == 1) {
        gray = bgr;
    } else {
        return FrameFault::none;
    }
    const int darkest = percentile(gray, 0.01);
    const int brightest = percentile(gray, 0.99);
    // Both limits must hold: levels 90 and 230 (spread 140) are washed out, 90 and 245 (spread
    // 155) are not.
    if (darkest >= kWashedDarkest && brightest - darkest <= kWashedSpread) {
        return FrameFault::washed_out;
    }
    return FrameFault::none;
}

bool same_frame(const cv::Mat& a, const cv::Mat& b) {
    if (a.empty() || b.empty() || a.size() != b.size() || a.type() != b.type()) {
        return false;
    }
    return cv::norm(a, b, cv::NORM_INF) == 0.0;
}

// Cross-multiplied to stay in integers: 1366 x 768 gives 12294 - 12288 = 6 and passes, 1920 x 1200
// gives -1920 and fails.
bool is_16_9(int width, int height) {
    if (width <= 0 || height <= 0) {
        return false;
    }
    // 16:9 up to the rounding of either side to whole pixels.
    return std::abs(width * 9 - height * 16) <= 16;
}

bool FreezeWatch::observe(const std::optional<platform::Rect>& place, const PixelHash& print,
                          std::uint64_t span) {
    const auto it = std::find_if(places_.begin(), places_.end(),
                                 [&place](const Place& p) { return p.where == place; });
    if (it == places_.end()) {
        places_.insert(places_.begin(), Place{place, print, span});
        if (places_.size() > kPlaces) {
            places_.pop_back();
        }
        return false;
    }
    const bool repeat = it->print == print;
    // Only changes within one known span count as the picture's own motion; input in between could
    // have caused them.
    const bool quiet = span != 0 && it->span == span;
    // The rotation moves this place to the front and may leave the iterator on another entry, so
    // both comparisons are taken first.
    std::rotate(places_.begin(), it, it + 1);
    places_.front() = Place{place, print, span};
    if (!repeat) {
        repeats_in_a_row_ = 0;
        frozen_ = false;
        if (motion_ == Motion::unknown && quiet && ++quiet_changes_ >= kMovingEvidence) {
            motion_ = Motion::moving;
        }
        return false;
    }
    if (motion_ == Motion::unknown) {
        motion_ = Motion::still;
    }
    if (motion_ != Motion::moving || frozen_) {
        return false;
    }
    // Repeats are counted over all places together: in a moving picture the first two return
    // false, the third reports the freeze, and later ones stay silent until a change.
    if (++repeats_in_a_row_ < kFrozenRepeats) {
        return false;
    }
    frozen_ = true;
    return true;
}

bool FreezeWatch::mark_frozen() {
    const bool was = frozen_;
    frozen_ = true;
    return !was;
}

void FreezeWatch::reset() {
    *this = FreezeWatch();
}

std::string frame_fault_line(FrameFault fault, int width, int height) {
    switch (fault) {
        case FrameFault::none:
            return {};
        case FrameFault::black:
            return std::string(kBlackCaptureHint);
        case FrameFault::washed_out:
            return "截图发灰发白（疑似 HDR 画面）：请在 Windows 显示设置和游戏视频设置中关闭 "
                   "HDR，否则识别会失准。";
        case FrameFault::frozen:
            return "截图画面长时间完全不变（截图被冻结）：游戏仍在运行但截到的始终是同一帧。请以"
                   "窗口化或无边框全屏运行游戏并关闭 HDR，关闭 Windows 11 的“窗口化游戏优化”，"
                   "必要时重启游戏。";
        case FrameFault::not_16_9:
            return fmt::format(
                "游戏窗口客户区为 {}x{}，不是 16:9：请在游戏视频设置中选择窗口化，并选 16:9 的"
                "分辨率（如 1920x1080），识别才能对准。",
                width, height);
    }
    return {};
}

}  // namespace korvane
