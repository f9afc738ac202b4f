#pragma once

// Frames that cannot be right: a capture that is all black, one washed out as an HDR game's
// capture is, one that stays byte-identical while the game should be moving, and a game
// window whose client area is not 16:9. Small pure checks of a capture (or of two captures
// of the same place); what to do about a fault is the caller's, with the one line per fault
// that names the likely cause and the remedy.

#include <string>

#include <opencv2/core.hpp>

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

// The user's line for a fault: the likely cause and what to do. `width` and `height` are the
// client area's, named by the 16:9 line. Empty for none.
[[nodiscard]] std::string frame_fault_line(FrameFault fault, int width = 0, int height = 0);

}  // namespace korvane
