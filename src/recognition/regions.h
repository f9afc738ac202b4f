#pragma once

// The named regions of the game's picture and the capture of a region as a colour image.
// The table and the window measures are rebuilt as a whole from a frame (the primary
// monitor at start-up, then the game window's client area) and published as one immutable
// snapshot, so a reader sees either the old or the new frame, never a mixture.

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "input/input_injector.h"
#include "platform/platform.h"
#include "recognition/frame_check.h"
#include "support/game_link.h"

namespace korvane {

class LogSink;

// Logged (once per run) when a capture comes back all black: the usual causes are HDR,
// exclusive full screen, which GDI capture cannot see through, and on Windows 11 the
// optimisations for windowed games (flip-model presentation, grabbed black by GDI).
inline constexpr std::string_view kBlackCaptureHint =
    "截图全黑：截图看不到游戏画面。请关闭 HDR，并以窗口化或无边框全屏运行游戏；Windows 11 "
    "上请在“设置 > 系统 > 屏幕 > 显示卡 > 更改默认图形设置”中关闭“窗口化游戏优化”，它会让"
    "截图得到全黑画面。";
// All-black captures in a row after which the game counts as unseen: a step waiting for a
// screen fails at once instead of timing out.
inline constexpr int kBrokenBlackCaptures = 8;

// True when every byte of the image is zero (an empty image is not a black frame).
bool is_all_black(const cv::Mat& image);

// A rectangle of the virtual desktop; none stands for the whole virtual desktop.
using Region = platform::Rect;
using OptRegion = std::optional<Region>;

// The eleven named regions of the game's picture, in table order.
enum class RegionName {
    full,  // the whole picture
    top_left,
    top_right,
    bottom_left,
    bottom_right,
    top,
    bottom,
    left,
    right,
    centre,        // half of each side, centred
    vehicle_list,  // the car list of the vehicle menus
};
inline constexpr std::size_t kRegionCount = 11;

// The regions' display names (logs, diagnostic labels), in table order.
inline constexpr std::array<std::string_view, kRegionCount> kRegionTexts = {
    "全界面", "左上", "右上", "左下", "右下", "上", "下", "左", "右", "中间", "车辆菜单列表"};

constexpr std::string_view region_text(RegionName name) {
    return kRegionTexts[static_cast<std::size_t>(name)];
}

struct WindowInfo {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    double aspect = 0.0;  // width / height rounded to 4 decimals; 0.0 when height is 0
};

struct RegionsSnapshot {
    std::array<Region, kRegionCount> regions{};  // indexed by RegionName
    WindowInfo match_window_info;

    const Region& at(RegionName name) const { return regions[static_cast<std::size_t>(name)]; }
};

// The table for a frame (X, Y, W, H).
RegionsSnapshot build_regions(int x, int y, int width, int height);

// A blacked-out rectangle (x1, y1, x2, y2) in pixels of the captured image, x2 and y2
// exclusive. An entry that is not four finite numbers is skipped.
using MaskRect = std::vector<double>;

// A capture, or the error text of a failed one.
// The error of a capture refused because the game window is gone.
inline constexpr const char* kGameGoneError = "game window gone";

struct CaptureResult {
    cv::Mat image;  // 8-bit BGR, exactly the region's size
    std::string error;
    bool ok() const { return error.empty(); }
};

// Converts a grabbed buffer to an 8-bit BGR image of the requested size (pixels the buffer
// does not cover are black). Throws std::runtime_error on a malformed buffer.
cv::Mat buffer_to_bgr(const platform::ImageBuffer& buffer, int width, int height);
// Blacks out the mask rectangles, each clipped to the image.
void apply_masks(cv::Mat& image, const std::vector<MaskRect>& masks);

class Regions : public GameOriginSource {
  public:
    explicit Regions(platform::Screen& screen);

    // Frames the table on the primary monitor.
    void init_regions();
    // Replaces the window measures and the table with those of the game window's client
    // area; one that is not 16:9 is named in the log (once per run).
    void update_regions_by_window(int x, int y, int width, int height);

    // The current table and measures; null before the first framing.
    std::shared_ptr<const RegionsSnapshot> snapshot() const;
    // One region of the current table; none only before the first framing.
    std::optional<Region> region(RegionName name) const;
    // The diagnostic label of a searched region: "全界面" without a region, else the first
    // table name whose rectangle equals it, else "custom".
    std::string region_label(const OptRegion& region) const;

    // Grabs a region (none: the whole virtual desktop), falling back to the primary monitor,
    // and blacks out the masks. Never throws: a failure comes back as the error text.
    CaptureResult capture_region(const OptRegion& region = std::nullopt,
                                 const std::vector<MaskRect>& masks = {}) const;

    // The origin of "全界面" (where clicks park the pointer).
    std::optional<platform::Point> game_origin() const override;

    // Where the broken-frame lines go (all black, washed out as HDR, a client area that is
    // not 16:9); none (the default) leaves captures unwatched.
    void watch_black_captures(LogSink* log);
    // A new run: each broken-frame line is logged again at its next occurrence.
    void rearm_black_capture_hint();
    // True while the last kBrokenBlackCaptures captures were all black, or while the picture,
    // known to move, has stayed byte for byte the same (a frozen grabber, FreezeWatch): the
    // game cannot be seen, and waiting for a screen is pointless.
    [[nodiscard]] bool capture_broken() const {
        return black_in_a_row_.load() >= kBrokenBlackCaptures || frozen_.load();
    }
    // One who knows that the picture should move (a car driving) saw it stay the same: the
    // frozen line goes to `log` (once per run, whoever noticed the freeze first), and while
    // captures are watched the picture counts as frozen until a capture differs.
    void report_frozen_capture(LogSink& log);

    // The input that goes to the game: two captures with nothing sent between them show
    // whether the picture moves by itself (what tells a running game from a still picture,
    // FreezeWatch). None (the default): the captures alone claim no freeze.
    void watch_input(const InputInjector* input) { input_.store(input); }

    platform::Screen& screen() const { return screen_; }

    // The link to the game window, asked before every grab: once it finds the window gone,
    // captures fail with kGameGoneError. None (the default): every grab is made.
    void set_game_link(GameLink* link) { link_.store(link); }
    // True once a grab found the game window gone (until the next lookup finds it).
    [[nodiscard]] bool game_lost() const {
        const GameLink* link = link_.load();
        return link != nullptr && link->lost();
    }

  private:
    platform::Screen& screen_;
    void set_frame(int x, int y, int width, int height);
    void check_black_capture(const OptRegion& place, const cv::Mat& image) const;
    void check_frozen_capture(const OptRegion& place, const cv::Mat& image) const;
    void log_once(std::atomic<bool>& logged, const std::string& line) const;
    static void log_once_to(LogSink& log, std::atomic<bool>& logged, const std::string& line);

    mutable std::mutex mutex_;
    std::shared_ptr<const RegionsSnapshot> snapshot_;
    std::atomic<LogSink*> black_hint_log_{nullptr};
    mutable std::atomic<bool> black_hint_logged_{false};
    mutable std::atomic<bool> washed_hint_logged_{false};
    mutable std::atomic<bool> aspect_hint_logged_{false};
    mutable std::atomic<bool> frozen_hint_logged_{false};
    mutable std::mutex freeze_mutex_;
    mutable FreezeWatch freeze_;
    mutable std::atomic<bool> frozen_{false};
    std::atomic<const InputInjector*> input_{nullptr};
    mutable std::atomic<int> black_in_a_row_{0};
    mutable std::atomic<unsigned> captures_watched_{0};
    std::atomic<GameLink*> link_{nullptr};
};

// The gray image (BGR to gray), the edge map (3 x 3 Gaussian blur, Canny 50 / 150) and the
// centred crop of `ratio` of each side. Throw cv::Exception on an empty or wrong image.
cv::Mat to_gray_image(const cv::Mat& bgr);
cv::Mat to_edge_image(const cv::Mat& bgr);
cv::Mat crop_center_ratio(const cv::Mat& image, double ratio = 0.6);

}  // namespace korvane
