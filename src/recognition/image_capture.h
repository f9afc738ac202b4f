#pragma once

// Cutting a reference image out of a screenshot of the game window and writing it into the
// application's image folder: the rectangle is checked against the window, the crop scaled
// to the 1920 x 1080 reference frame, the transparent parts of an alpha image cleared, and
// the file replaced atomically with the old one kept as a backup. No Qt and no platform
// calls here, so the command line and the capture dialog share it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "platform/platform.h"
#include "recognition/image_catalogue.h"

namespace korvane {

inline constexpr int kReferenceWidth = 1920;
inline constexpr int kReferenceHeight = 1080;

// One image of a capture session: what to take, where, and the factory image as example.
struct CaptureStep {
    const CatalogueEntry* entry = nullptr;
    const ScreenInfo* screen = nullptr;
    std::filesystem::path example;  // the factory image
    bool replaced = false;          // the folder's file differs from the factory image
};

// Every catalogue image in capture order, with whether the user has replaced it already.
[[nodiscard]] std::vector<CaptureStep> capture_plan(const std::filesystem::path& images_dir,
                                                    const std::filesystem::path& factory_dir);
// The first step not replaced yet, none when every image was replaced.
[[nodiscard]] std::optional<CaptureStep> next_capture_step(const std::vector<CaptureStep>& plan);
// The lines a user reads before taking the step's image.
[[nodiscard]] std::vector<std::string> describe_capture_step(const CaptureStep& step);

struct CutParams {
    cv::Mat window;                           // screenshot of the game's client area, BGR
    platform::Rect rect;                      // in window pixels
    std::vector<platform::Rect> transparent;  // window pixels; alpha images only
    bool needs_alpha = false;
};

struct ReferenceCut {
    cv::Mat image;      // BGR, or BGRA for alpha images; empty on failure
    std::string error;  // why nothing was cut
    std::vector<std::string> warnings;
    bool ok() const { return error.empty(); }
};

// Checks the rectangles, cuts and scales. Never throws.
[[nodiscard]] ReferenceCut cut_reference_image(const CutParams& params);

struct WriteParams {
    std::filesystem::path images_dir;  // the application's images/1080p
    std::string name;                  // a catalogue file name
    cv::Mat image;
};

struct WriteOutcome {
    std::string error;  // empty when written
    std::filesystem::path written;
    std::optional<std::filesystem::path> backup;  // where the replaced file was kept
    bool ok() const { return error.empty(); }
};

// The folder where replaced files are kept: images/1080p-backup beside images/1080p (outside
// the image folder, so backups are never searched as obstacles or cached as templates).
[[nodiscard]] std::filesystem::path backup_dir_of(const std::filesystem::path& images_dir);

// Encodes the image as PNG and puts it in place: written beside the target first, the old
// file copied to the backup folder under a free name, then the new one renamed over it. On
// any failure the old file stays untouched.
[[nodiscard]] WriteOutcome write_reference_image(const WriteParams& params);

}  // namespace korvane
