/*
 * Finds a card that carries a given tag in a capture. At each scale a colour score map of the card
 * proposes a limited number of positions, which are rescored on colour, gray, edges, centre and
 * tag and judged by a weighted blend. The first position that passes ends the search, so the order
 * of scales and candidates decides which card wins. The Matcher method supplies the capture and
 * templates, and shifts the hit by the region's origin.
 */
#include "recognition/composite.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <tuple>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "engine/match_engine.h"
#include "engine/score_map.h"
#include "recognition/calibration.h"
#include "recognition/template_store.h"
#include "support/log_sink.h"

namespace korvane {

namespace {

// The single correlation of two images of one size (or the best over a larger source); 0.0
// when the template does not fit or the score is not a number.
double window_score(const cv::Mat& source, const cv::Mat& templ) {
    if (source.empty() || templ.empty() || !template_fits(templ, source)) {
        return 0.0;
    }
    const double score = best_score(source, templ).score;
    // A non-finite score would spread through the weighted blend, so it counts as no similarity.
    return std::isfinite(score) ? score : 0.0;
}

struct Candidate {
    float score;
    int y;
    int x;
};

// The kCompositeCandidates highest values of the map that reach `floor`, in reading order.
// Of values tied with the last one kept, those first in reading order are kept.
std::vector<Candidate> top_candidates(const cv::Mat& map, double floor) {
    std::vector<Candidate> all;
    for (int y = 0; y < map.rows; ++y) {
        const float* row = map.ptr<float>(y);
        for (int x = 0; x < map.cols; ++x) {
            const float v = row[x];
            if (std::isfinite(v) && v >= floor) {
                all.push_back({v, y, x});
            }
        }
    }
    // partial_sort is not stable, so the position breaks ties and the same map yields the same
    // selection.
    auto by_score = [](const Candidate& a, const Candidate& b) {
        if (a.score != b.score) {
            return a.score > b.score;
        }
        return std::tie(a.y, a.x) < std::tie(b.y, b.x);
    };
    if (all.size() > static_cast<std::size_t>(kCompositeCandidates)) {
        std::partial_sort(all.begin(), all.begin() + kCompositeCandidates, all.end(), by_score);
        all.resize(kCompositeCandidates);
    }
    // The search accepts the first candidate that passes, so this order, not the score, sets which
    // one is tried first.
    std::sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) {
        return std::tie(a.y, a.x) < std::tie(b.y, b.x);
    });
    return all;
}

}  // namespace

double composite_candidate_floor(double main_threshold) {
    return std::max(0.55, main_threshold - 0.12);
}

CompositeResult search_composite(const CompositeSearch& search) {
    CompositeResult result;
    const cv::Mat& colour = search.capture;
    const CompositeParams& params = search.params;
    // Converted once per capture; the candidate windows below are views into these images.
    const cv::Mat gray = to_gray_image(colour);
    const cv::Mat edges = to_edge_image(colour);
    const double floor = composite_candidate_floor(params.main_threshold);
    PreparedImage prepared(colour);

    for (double scale : search.scales) {
        const std::optional<CompositeTemplates> templates = search.templates_at(scale);
        if (!templates || templates->main.empty() || templates->element.empty()) {
            continue;
        }
        const cv::Mat& main = templates->main;
        const cv::Mat& element = templates->element;
        const int w = main.cols;
        const int h = main.rows;
        if (w < 5 || h < 5 || w > colour.cols || h > colour.rows) {
            continue;
        }
        const cv::Mat main_gray = to_gray_image(main);
        const cv::Mat main_edges = to_edge_image(main);
        const cv::Mat main_centre = crop_center_ratio(main, 0.6);

        cv::Mat map;
        std::string error;
        if (!prepared.score_map(main, cv::Mat(), map, &error)) {
            throw std::runtime_error(error);
        }
        std::vector<Candidate> candidates = top_candidates(map, floor);
        std::vector<bool> visited;
        // The extra cell covers the remainder of the division, so the last columns and rows of the
        // map have an index too.
        const int cells_x = map.cols / kCompositeCell + 1;
        const int cells_y = map.rows / kCompositeCell + 1;
        visited.assign(static_cast<std::size_t>(cells_x) * cells_y, false);

        for (const Candidate& c : candidates) {
            const std::size_t cell =
                static_cast<std::size_t>(c.y / kCompositeCell) * cells_x + c.x / kCompositeCell;
            // Each cell lets only its first candidate in reading order through, which saves
            // rescoring close neighbours. The marks start afresh at each scale.
            if (visited[cell]) {
                continue;
            }
            visited[cell] = true;

            const cv::Rect window(c.x, c.y, w, h);
            const cv::Mat colour_win = colour(window);
            CompositeScores scores;
            scores.colour = window_score(colour_win, main);
            scores.gray = window_score(gray(window), main_gray);
            scores.edge = window_score(edges(window), main_edges);
            const cv::Mat win_centre = crop_center_ratio(colour_win, 0.6);
            if (win_centre.rows >= 5 && win_centre.cols >= 5 && main_centre.rows >= 5 &&
                main_centre.cols >= 5) {
                scores.centre = window_score(win_centre, main_centre);
            }
            // The tag is sought in a window larger than the card. The intersection trims it at the
            // capture's border, where cropping outside the image would throw.
            const cv::Rect grown =
                cv::Rect(c.x - kCompositeElementMargin, c.y - kCompositeElementMargin,
                         w + 2 * kCompositeElementMargin, h + 2 * kCompositeElementMargin) &
                cv::Rect(0, 0, colour.cols, colour.rows);
            scores.element = window_score(colour(grown), element);
            scores.blended =
                kCompositeColourWeight * scores.colour + kCompositeGrayWeight * scores.gray +
                kCompositeEdgeWeight * scores.edge + kCompositeCentreWeight * scores.centre +
                kCompositeElementWeight * scores.element;
            // Both limits must hold: a high blend cannot make up for a missing tag.
            if (scores.element >= params.like_threshold &&
                scores.blended >= params.final_threshold) {
                // Relative to the capture, with integer halves: x 100 and width 61 give 130.
                result.centre = platform::Point{c.x + w / 2, c.y + h / 2};
                result.scale = scale;
                result.scores = scores;
                return result;
            }
            // Kept across all scales, so a failed search can still tell how near the best
            // candidate came.
            if (scores.blended > result.best_rejected.blended) {
                result.best_rejected = scores;
            }
        }
    }
    return result;
}

// Runs the scales on a single capture. A stopped bot, a lost game, no match and an exception all
// come back as nullopt; of these, only the exception is logged here.
MatchPosition Matcher::find_image_with_element_multi(const std::string& main_name,
                                                     const std::string& element_name,
                                                     const OptRegion& region,
                                                     const CompositeParams& params,
                                                     const std::vector<MaskRect>& masks) {
    if (!is_running_.running() || regions_.game_lost()) {
        return std::nullopt;
    }
    try {
        CaptureResult capture = regions_.capture_region(region, masks);
        if (!capture.ok()) {
            throw std::runtime_error(capture.error);
        }
        CompositeSearch search;
        search.capture = capture.image;
        search.scales = calibration_.get_scales_to_try(params.fast_mode);
        search.params = params;
        // Called only while search_composite runs, so capturing locals by reference holds. If
        // either template is unavailable, that scale is skipped and the next one is tried.
        search.templates_at = [&](double scale) -> std::optional<CompositeTemplates> {
            auto main_tpl = templates_.get_scaled_template(main_name, scale).first;
            auto element_tpl = templates_.get_scaled_template(element_name, scale).first;
            if (!main_tpl || !element_tpl) {
                return std::nullopt;
            }
            return CompositeTemplates{*main_tpl, *element_tpl};
        };
        const CompositeResult found = search_composite(search);
        if (!found.centre) {
            return std::nullopt;
        }
        const CompositeScores& s = found.scores;
        log_.log(fmt::format(
            "[MultiMatch] 锁定目标: {}+{} | 综合: {:.3f} | 彩色: {:.3f} | 灰度: "
            "{:.3f} | 边缘: {:.3f} | 中心: {:.3f} | 标签: {:.3f}",
            main_name, element_name, s.blended, s.colour, s.gray, s.edge, s.centre, s.element));
        platform::Point p = *found.centre;
        // The hit is relative to the captured region: x 130 in a region starting at 400 becomes
        // 530.
        if (region) {
            p.x += region->x;
            p.y += region->y;
        }
        return p;
    } catch (const std::exception& e) {
        log_.log(std::string("find_image_with_element_multi 异常: ") + e.what());
        return std::nullopt;
    }
}

}  // namespace korvane
