#pragma once

// Verification of the reference images on screenshots of the game: on each screen, every
// catalogue image that must be found there is searched as the flows search it (their
// matcher core, region, scale ladder and threshold), and so is every image that must not be
// found there. Each search gives a row with a verdict and hints for weak images.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "recognition/image_catalogue.h"

namespace korvane {

// A screenshot of the game's client area and the catalogue screen it shows.
struct VerifyFrame {
    std::string screen;  // ScreenInfo::id
    cv::Mat bgr;
};

struct VerifyParams {
    std::filesystem::path images_dir;  // the reference images to verify
    nlohmann::ordered_json config = nlohmann::ordered_json::object();  // the settings map
    double gray_threshold_offset = 0.0;  // the calibration's offset for gray searches
    double preferred_scale = 0.0;        // the calibration's scale heading every ladder (0: none)
    std::vector<VerifyFrame> frames;
};

enum class Verdict { pass, weak, fail };
std::string_view verdict_text(Verdict verdict);

struct VerifyRow {
    std::string name;
    std::string screen;
    RegionName region = RegionName::full;
    MatchKind kind = MatchKind::gray;
    bool expected = true;  // must be found on this screen (false: must not)
    bool found = false;
    double score = 0.0;      // best score over the ladder
    double threshold = 0.0;  // the threshold that decides (after the calibration offset)
    std::optional<platform::Point> position;  // centre of the best window, window pixels
    cv::Size size;                            // the scaled template at that score
    Verdict verdict = Verdict::fail;
    std::vector<std::string> hints;
    double margin() const { return expected ? score - threshold : threshold - score; }
};

// The rows of every frame, in frame then catalogue order.
[[nodiscard]] std::vector<VerifyRow> verify_reference_images(const VerifyParams& params);
// Screenshots named "<screen id>.png" in `folder`; unknown names are skipped.
[[nodiscard]] std::vector<VerifyFrame> load_verify_folder(const std::filesystem::path& folder,
                                                          std::vector<std::string>* skipped);
// The table a user reads: one line per row, a verdict, and the hints indented below.
[[nodiscard]] std::string verify_table_text(const std::vector<VerifyRow>& rows);
[[nodiscard]] bool all_passed(const std::vector<VerifyRow>& rows);

// Margin below which a found image is called weak.
inline constexpr double kWeakMargin = 0.05;

}  // namespace korvane
