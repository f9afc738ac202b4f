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
#include "recognition/ladder_memo.h"
#include "recognition/match_core.h"
#include "recognition/regions.h"
#include "recognition/search_params.h"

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
            LogSink& log, TraceSink& trace, const CancelToken& is_running);

    MatchPosition find_image_gray(const std::string& name, const OptRegion& region = std::nullopt,
                                  const SearchParams& params = {});
    MatchPosition find_any_image_gray(const std::vector<std::string>& names,
                                      const OptRegion& region = std::nullopt,
                                      const SearchParams& params = {});
    // The colour ladder of `name` over a capture already taken (invert_mode is not used).
    MatchPosition find_image_in_screen(const cv::Mat& capture, const std::string& name,
                                       const OptRegion& region = std::nullopt,
                                       const SearchParams& params = {});
    // The alpha-masked colour ladder; a template without alpha is matched in colour.
    MatchPosition find_image_transparent(const std::string& name,
                                         const OptRegion& region = std::nullopt,
                                         const SearchParams& params = kTransparentSearch);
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

    // The composite recogniser (recognition/composite.h): the centre of the accepted card plus
    // the region's origin, or none. Nothing is reported to the diagnostic trace.
    MatchPosition find_image_with_element_multi(const std::string& main_name,
                                                const std::string& element_name,
                                                const OptRegion& region = std::nullopt,
                                                const CompositeParams& params = {},
                                                const std::vector<MaskRect>& masks = {});

    // Timed waits: attempts until a hit, `params.timeout` or a stop, `params.interval` apart.
    MatchPosition wait_for_image_gray(const std::string& name,
                                      const OptRegion& region = std::nullopt,
                                      const SearchParams& params = {});
    MatchPosition wait_for_any_image_gray(const std::vector<std::string>& names,
                                          const OptRegion& region = std::nullopt,
                                          const SearchParams& params = {});
    MatchPosition wait_for_image_transparent(const std::string& name,
                                             const OptRegion& region = std::nullopt,
                                             const SearchParams& params = kTransparentSearch);
    // One capture per attempt, the names in colour in list order.
    MatchPosition wait_for_any_image(const std::vector<std::string>& names,
                                     const OptRegion& region = std::nullopt,
                                     const SearchParams& params = kColourListWait);

  private:
    enum class GrayKind { one, any };
    MatchPosition gray_search(GrayKind kind, const std::vector<std::string>& names,
                              const OptRegion& region, const SearchParams& params);
    // The colour ladder of `name` over a prepared capture; throws on matching errors.
    MatchPosition colour_search(PreparedImage& prepared, const std::string& name,
                                const OptRegion& region, const SearchParams& params);
    // Attempts until a hit, the time-out or a stop.
    enum class Pause { sliced, whole };
    template <class Attempt>
    MatchPosition wait_until(const SearchParams& params, Pause pause, Attempt&& attempt);
    // Sleeps `interval` in 0.05-second slices, ending early when the run stops.
    void interval_sleep(Seconds interval);

    Regions& regions_;
    TemplateStore& templates_;
    Calibration& calibration_;
    Clock& clock_;
    LogSink& log_;
    TraceSink& trace_;
    const CancelToken& is_running_;
    // The outcomes of the latest searches: a wait polling an unchanged screen reuses them.
    LadderMemo memo_;
    // The scaled templates of the latest gray searches.
    GrayLadderCache gray_ladders_;
};

}  // namespace korvane
