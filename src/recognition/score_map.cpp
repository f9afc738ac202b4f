/*
 * Slides a template over an image with normalised correlation and finds the best position.
 * best_score repairs the map from compute_score_map before it searches it; neither checks sizes,
 * which is what template_fits is for.
 */
#include "recognition/score_map.h"

#include <cmath>

#include <opencv2/imgproc.hpp>

namespace korvane {

cv::Mat compute_score_map(const cv::Mat& image, const cv::Mat& templ, const cv::Mat& mask) {
    cv::Mat result;
    if (mask.empty()) {
        cv::matchTemplate(image, templ, result, cv::TM_CCOEFF_NORMED);
    } else {
        cv::matchTemplate(image, templ, result, cv::TM_CCOEFF_NORMED, mask);
    }
    return result;
}

ScoreMax best_score(const cv::Mat& image, const cv::Mat& templ, const cv::Mat& mask) {
    cv::Mat map = compute_score_map(image, templ, mask);
    CV_Assert(map.type() == CV_32FC1);
    for (int r = 0; r < map.rows; ++r) {
        float* row = map.ptr<float>(r);
        for (int c = 0; c < map.cols; ++c) {
            // A patch without variation makes the normalising divisor zero, which can give NaN or
            // infinity. As 0 such a position cannot win over a real match.
            if (!std::isfinite(row[c])) {
                row[c] = 0.0f;
            }
        }
    }
    ScoreMax out;
    double min_val = 0.0;
    cv::Point min_loc;
    cv::minMaxLoc(map, &min_val, &out.score, &min_loc, &out.location);
    return out;
}

bool template_fits(const cv::Mat& templ, const cv::Mat& image) {
    return templ.rows >= 5 && templ.cols >= 5 && templ.rows <= image.rows &&
           templ.cols <= image.cols;
}

}  // namespace korvane
