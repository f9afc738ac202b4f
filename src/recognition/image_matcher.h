#pragma once

// The matchers (gray with its inverted mode, colour, alpha-masked) and the timed waits built
// on them. A search takes one capture, tries the scales of the ladder in order and stops at
// the first hit. No search throws: an error becomes the operation's " 异常: " log line and a
// miss.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "input/input_injector.h"
#include "recognition/regions.h"

namespace korvane {

class Calibration;
class Clock;
class PreparedImage;
class LogSink;
class TemplateStore;
class TraceSink;

// The screen point of a match's centre, or none.
using MatchPosition = std::optional<platform::Point>;

// The reference images whose gray misses are captured as pictures during a trace.
inline constexpr const char* kWatchedTemplates[] = {
    "VEI.png",   "eventlab.png",  "racenotfound.png", "consumablecar.png",
    "newCC.png", "classB600.png", "newcartag.png",    "skillcarbrand.png"};

class Matcher {
  public:
    Matcher(Regions& regions, TemplateStore& templates, Calibration& calibration, Clock& clock,
            LogSink& log, TraceSink& trace, const RunFlag& is_running);

    MatchPosition find_image_gray(const std::string& name, const OptRegion& region = std::nullopt,
                                  double threshold = 0.75, bool fast_mode = true,
                                  bool invert_mode = false);
    MatchPosition find_any_image_gray(const std::vector<std::string>& names,
                                      const OptRegion& region = std::nullopt,
                                      double threshold = 0.75, bool fast_mode = true,
                                      bool invert_mode = false);
    MatchPosition find_image_in_screen(const cv::Mat& capture, const std::string& name,
                                       const OptRegion& region = std::nullopt,
                                       double threshold = 0.75, bool fast_mode = true);
    MatchPosition find_image_transparent(const std::string& name,
                                         const OptRegion& region = std::nullopt,
                                         double threshold = 0.7, bool fast_mode = true);
    // The best score of `templ` over `source`; 0.0 when either is empty, the template is
    // smaller than 5 pixels or larger than the source, or matching fails.
    double match_template_score(const cv::Mat& source, const cv::Mat& templ) const;

    static bool should_capture_diagnostic_template(const std::string& name);
    std::optional<std::string> capture_diagnostic_template_miss(
        const std::string& name, const OptRegion& region = std::nullopt,
        const std::optional<cv::Mat>& capture = std::nullopt,
        std::optional<double> best_score = std::nullopt,
        std::optional<double> threshold = std::nullopt,
        const std::optional<nlohmann::ordered_json>& extra = std::nullopt);

    // Timed waits: attempts until a hit, the time-out or a stop.
    MatchPosition wait_for_image_gray(const std::string& name,
                                      const OptRegion& region = std::nullopt,
                                      double threshold = 0.75, double timeout = 30,
                                      double interval = 0.3, bool fast_mode = true,
                                      bool invert_mode = false);
    MatchPosition wait_for_any_image_gray(const std::vector<std::string>& names,
                                          const OptRegion& region = std::nullopt,
                                          double threshold = 0.75, double timeout = 30,
                                          double interval = 0.3, bool fast_mode = true,
                                          bool invert_mode = false);
    MatchPosition wait_for_image_transparent(const std::string& name,
                                             const OptRegion& region = std::nullopt,
                                             double threshold = 0.7, double timeout = 30,
                                             double interval = 0.4, bool fast_mode = true);
    MatchPosition wait_for_any_image(const std::vector<std::string>& names,
                                     const OptRegion& region = std::nullopt,
                                     double threshold = 0.75, double timeout = 30,
                                     double interval = 0.4, bool fast_mode = true);

  private:
    MatchPosition gray_search(const std::string& kind, const std::vector<std::string>& names,
                              const OptRegion& region, double threshold, bool fast_mode,
                              bool invert_mode);
    // The colour ladder of `name` over a prepared capture; throws on matching errors.
    MatchPosition colour_search(PreparedImage& prepared, const std::string& name,
                                const OptRegion& region, double threshold, bool fast_mode);
    // Sleeps `interval` in 0.05-second slices, ending early when the run stops.
    void interval_sleep(double interval);

    Regions& regions_;
    TemplateStore& templates_;
    Calibration& calibration_;
    Clock& clock_;
    LogSink& log_;
    TraceSink& trace_;
    const RunFlag& is_running_;
};

}  // namespace korvane
