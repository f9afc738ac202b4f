/*
 * Wraps match engine calls that report failure through a false return and an error text into
 * functions that return their result and throw std::runtime_error with that text. best_score on a
 * plain image prepares it and hands over to the overload that takes a prepared one.
 */
#include "engine/score_map.h"

#include <stdexcept>
#include <string>

#include "engine/match_engine.h"

namespace korvane {

cv::Mat compute_score_map(const cv::Mat& image, const cv::Mat& templ, const cv::Mat& mask) {
    cv::Mat result;
    std::string error;
    if (!match_score_map(image, templ, mask, result, MatchOptions{}, &error)) {
        throw std::runtime_error(error);
    }
    return result;
}

ScoreMax best_score(const cv::Mat& image, const cv::Mat& templ, const cv::Mat& mask) {
    PreparedImage prepared(image);
    return best_score(prepared, templ, mask);
}

ScoreMax best_score(PreparedImage& prepared, const cv::Mat& templ, const cv::Mat& mask) {
    ScorePeak peak;
    std::string error;
    if (!prepared.best(templ, mask, peak, &error)) {
        throw std::runtime_error(error);
    }
    ScoreMax out;
    // A map without a finite score reads as 0.0 everywhere, its first position (0, 0).
    if (peak.location.x >= 0) {
        out.score = peak.score;
        out.location = peak.location;
    }
    return out;
}

bool template_fits(const cv::Mat& templ, const cv::Mat& image) {
    // Both limits are inclusive: a 5x5 template fits a 5x5 image, a 4x20 one fits none.
    return templ.rows >= 5 && templ.cols >= 5 && templ.rows <= image.rows &&
           templ.cols <= image.cols;
}

}  // namespace korvane
