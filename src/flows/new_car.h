#pragma once

// Finding a new copy of the consumable car in the car list: the strict five-stage check by
// templates (the new tag, the class badge near it, the car tile around the tag, the tile's
// name strip and its class area), and the short timed wait that combines it with the AI
// detector according to the settings.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "flows/flow_bot.h"

namespace korvane {

inline constexpr const char* kNewCarCardImage = "newCC.png";
inline constexpr const char* kNewCarTagImage = "newcartag.png";
inline constexpr const char* kNewCarClassImage = "classB600.png";

// The thresholds of the strict check.
struct StrictCarThresholds {
    double tag = 0.72;         // every tag point at least this ...
    double tag_single = 0.64;  // ... or, when none, the single best point at least this
    double badge = 0.58;
    double card = 0.56;
    double top = 0.72;
    double bottom = 0.72;
};
inline constexpr StrictCarThresholds kStrictCar{};
// Tag points are thinned to the first one of each cell of this size.
inline constexpr int kTagCellWidth = 18;
inline constexpr int kTagCellHeight = 14;

// What a candidate was found to be: boxes (x, y, width, height in screenshot pixels) and
// scores by label ("new", "b600", "car", then "top" and "bottom"), and why it failed.
struct StrictCarRecord {
    std::string reason;
    std::map<std::string, cv::Rect> boxes;
    std::map<std::string, double> scores;

    // {"reason", "boxes": {label: [x, y, w, h]}, "scores": {label: score}}.
    [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// A tag point of the strict check: the top-left corner of the tag's window in the
// screenshot and its score.
struct StrictTagPoint {
    int x;
    int y;
    double score;
};

// The tag points of one scale: every window of `tag` over `screen` scoring at least the tag
// threshold, or, when none does, the single best one when it reaches the lower threshold;
// then those left of 0.2 W, above 0.18 H or below 0.9 H dropped and the first of each cell
// kept, sorted by row, then column. Throws on matching errors.
[[nodiscard]] std::vector<StrictTagPoint> strict_tag_points(const cv::Mat& screen,
                                                            const cv::Mat& tag);

// The scale order of the strict check: 1.0, 0.98, 1.02, 0.95, 1.05, then the scales of
// `ladder` not yet listed, in ladder order.
[[nodiscard]] std::vector<double> strict_car_scales(const std::vector<double>& ladder);

// The outcomes of the last few strict checks, by the exact pixels of the screenshot, its
// region and the templates: the pages of the car list before the new cars look the same on
// every pass through the list, and each is examined once. One per bot, used by the pipeline
// worker (calls are serialised).
class StrictCarMemo {
  public:
    explicit StrictCarMemo(std::size_t max_entries = 4);
    ~StrictCarMemo();
    StrictCarMemo(const StrictCarMemo&) = delete;
    StrictCarMemo& operator=(const StrictCarMemo&) = delete;

    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

// The click point (screen coordinates) of a verified new consumable car in `region`, or none.
// With `save_miss` a miss leaves the debug images of the template path.
MatchPosition find_new_consumable_car_template(FlowBot& bot, const OptRegion& region = std::nullopt,
                                               bool save_miss = false);
// The AI detector first or alone when the settings ask for it, then the strict check every
// `interval` until `timeout`, and once more after it.
MatchPosition wait_for_new_consumable_car(FlowBot& bot, Seconds timeout = Seconds{3.0},
                                          Seconds interval = Seconds{0.2});

// The AI car detector's answer for `region` (flows/ai_car.cpp): the screen point of the
// chosen new car, or none (no detector, AI assist off, no model, nothing paired).
MatchPosition find_new_consumable_car_with_ai(FlowBot& bot, const OptRegion& region,
                                              bool save_miss);
// The debug images of the template path (flows/ai_car.cpp); nothing without a detector.
// Never fails the caller.
void save_template_car_debug(FlowBot& bot, const cv::Mat& screenshot, const std::string& status,
                             const StrictCarRecord& record,
                             const std::optional<cv::Point>& click = std::nullopt);

}  // namespace korvane
