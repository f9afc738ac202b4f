#pragma once

// Score maps and best scores for callers that match one template at a time. They run on the
// match engine (engine/match_engine.h); ladder searches use the engine directly so that
// the capture's spectra are shared by every scale.

#include <opencv2/core.hpp>

namespace korvane {

class PreparedImage;

struct ScoreMax {
    double score = 0.0;
    cv::Point location{0, 0};
};

// Normalised cross-correlation (TM_CCOEFF_NORMED) of `templ` over `image`, with an optional
// 8-bit mask (non-zero pixels take part). Throws std::exception on unsuitable inputs.
cv::Mat compute_score_map(const cv::Mat& image, const cv::Mat& templ,
                          const cv::Mat& mask = cv::Mat());
// The best score of the map and its first location in row-major order. A score that is not
// finite (masked matching gives NaN and infinities on flat windows) counts as 0.0.
ScoreMax best_score(const cv::Mat& image, const cv::Mat& templ, const cv::Mat& mask = cv::Mat());
// The same over a capture prepared once for several templates.
ScoreMax best_score(PreparedImage& prepared, const cv::Mat& templ, const cv::Mat& mask = cv::Mat());

// The size rule of every search: at least 5 pixels each way and no larger than the image.
bool template_fits(const cv::Mat& templ, const cv::Mat& image);

}  // namespace korvane
