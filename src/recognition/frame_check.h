#pragma once

// Frames that cannot be right: a capture that is all black, one washed out as an HDR game's
// capture is, one that stays byte-identical while the game should be moving, and a game
// window whose client area is not 16:9. Small pure checks of a capture (or of two captures
// of the same place); what to do about a fault is the caller's, with the one line per fault
// that names the likely cause and the remedy.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "platform/platform.h"
#include "recognition/ladder_memo.h"

namespace korvane {

enum class FrameFault {
    none,
    black,       // every pixel black: the grabber sees nothing of the game
    washed_out,  // no dark pixel and little contrast: HDR captured without tone mapping
    frozen,      // the same bytes while the game should be moving
    not_16_9,    // the client area is not 16:9
};

// The fault of one capture: black or washed out (none for an empty image).
[[nodiscard]] FrameFault frame_fault(const cv::Mat& bgr);
// True when two captures of the same place are byte for byte the same.
[[nodiscard]] bool same_frame(const cv::Mat& a, const cv::Mat& b);
// True when a client area of this size is 16:9 (within a pixel of rounding).
[[nodiscard]] bool is_16_9(int width, int height);

// Tells a frozen grabber from a still picture over the captures of one run. A running
// game's picture changes between any two grabs of the same place; a still one (a paused
// screen, the simulated game without live frames) repeats itself, and so does a frozen
// grabber. Each capture is compared with the last capture of the same place:
// - while the kind of picture is unknown, a repeat shows a still picture, and no freeze is
//   claimed for the rest of the run; kMovingEvidence changes between two captures with no
//   input sent to the game between them show a moving picture;
// - once the picture is known to move, kFrozenRepeats repeats in a row are a frozen grabber,
//   until a capture differs from the last one of its place again.
class FreezeWatch {
  public:
    static constexpr int kMovingEvidence = 3;
    static constexpr int kFrozenRepeats = 3;
    // The places remembered (the regions searched most recently).
    static constexpr std::size_t kPlaces = 16;

    // A capture of `place` (none: the whole desktop) whose bytes hash to `print`, taken in the
    // quiet span numbered `span`: captures of one span had no input sent to the game between
    // them (0: unknown). True when it makes the picture frozen.
    [[nodiscard]] bool observe(const std::optional<platform::Rect>& place, const PixelHash& print,
                               std::uint64_t span);
    // One who knows that the picture should move (a car driving) saw it repeat: frozen until
    // a capture differs from the last one of its place. True when it was not frozen before.
    bool mark_frozen();
    [[nodiscard]] bool frozen() const { return frozen_; }
    // A new run: nothing is known of the picture.
    void reset();

  private:
    enum class Motion { unknown, still, moving };
    struct Place {
        std::optional<platform::Rect> where;
        PixelHash print;
        std::uint64_t span = 0;
    };
    std::vector<Place> places_;  // most recent first
    Motion motion_ = Motion::unknown;
    int quiet_changes_ = 0;
    int repeats_in_a_row_ = 0;
    bool frozen_ = false;
};

// The user's line for a fault: the likely cause and what to do. `width` and `height` are the
// client area's, named by the 16:9 line. Empty for none.
[[nodiscard]] std::string frame_fault_line(FrameFault fault, int width = 0, int height = 0);

}  // namespace korvane
