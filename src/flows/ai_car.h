#pragma once

// The AI car detector: the model (found under the application folder, loaded once per file
// and shared), its background preload, the inference device, the detection records, the
// yellow check of a NEW tag, the pairing of tags, B600 badges and car cards, and the debug
// images of both car detectors (AI and templates).

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "detection/yolo_model.h"
#include "flows/flow_bot.h"

namespace korvane {

class Clock;
class LogSink;
class Settings;
struct StrictCarRecord;

// One detected box, in pixels of the analysed screenshot.
struct DetectionRecord {
    int cls = 0;
    std::string name;
    double conf = 0.0;
    double x1 = 0.0;
    double y1 = 0.0;
    double x2 = 0.0;
    double y2 = 0.0;
    double w = 0.0;
    double h = 0.0;
    double cx = 0.0;
    double cy = 0.0;
};

// A NEW tag with the B600 badge near it and the car card it belongs to.
struct CarCandidate {
    DetectionRecord tag;
    DetectionRecord b600;
    DetectionRecord car;
    double score = 0.0;
    double yellow = 0.0;
    std::string reason = "pass";
};

struct CarPairing {
    std::optional<CarCandidate> candidate;
    std::string reason;
};

inline constexpr double kDefaultAiConf = 0.25;
inline constexpr double kDefaultMinTagYellowRatio = 0.18;
inline constexpr int kDefaultAiImgsz = 960;
inline constexpr double kTemplateMissKeepSeconds = 12.0;

// "new", "b600", "car", or "class_{id}".
[[nodiscard]] std::string detector_class_name(int cls);
// The record of a detection, or none when its confidence is below `threshold`.
[[nodiscard]] std::optional<DetectionRecord> yolo_box_to_dict(const YoloDetection& detection,
                                                              double threshold = kDefaultAiConf);
// A detection record from its class, confidence and corners (tests, tools).
[[nodiscard]] DetectionRecord detection_record(int cls, double conf, double x1, double y1,
                                               double x2, double y2);
// The share of yellow pixels (HSV 24..42, 90..255, 170..255) inside the record's box.
[[nodiscard]] double yolo_yellow_tag_ratio(const cv::Mat& image, const DetectionRecord& record);
// Euclidean distance between the centres.
[[nodiscard]] double yolo_box_distance(const DetectionRecord& a, const DetectionRecord& b);
// Where a B600 badge's centre may lie from the NEW tag's centre to count as near it, in
// pixels of a screenshot up to 1920 wide; a wider one scales them by its width / 1920.
inline constexpr double kPairingReferenceWidth = 1920.0;
inline constexpr double kBadgeLeft = -120.0;
inline constexpr double kBadgeRight = 80.0;
inline constexpr double kBadgeAbove = -12.0;
inline constexpr double kBadgeBelow = 80.0;

// Chooses the NEW tag (topmost, then leftmost) that has a B600 badge near it and a car card
// around it; none and the last four failure texts otherwise.
[[nodiscard]] CarPairing find_yolo_car_candidate(
    const cv::Mat& image, const std::vector<DetectionRecord>& records,
    double min_tag_yellow_ratio = kDefaultMinTagYellowRatio);

// What the GPU query answered.
struct GpuInfo {
    bool cuda = false;
    int devices = 0;
};
// The inference device for the `ai_device` setting (trimmed, lower-cased here).
[[nodiscard]] std::string resolve_ai_device(std::string_view setting, const GpuInfo& gpu);

// The model files looked for, in order, after the `ai_model_path` setting.
const std::vector<std::string>& default_ai_model_candidates();

struct CarDetectorDeps {
    Settings& settings;
    LogSink& log;
    Clock& clock;
    std::filesystem::path app_dir;
    // Loads a model file; the runtime's by default.
    std::function<ModelLoad(const std::filesystem::path&)> load_model = load_yolo_model_file;
    // The GPU query; OpenCV's CUDA device count by default. A throw counts as no GPU.
    std::function<GpuInfo()> query_gpu = nullptr;
};

// The detector's state in the bot context: the loaded model and its path under the model
// lock, the preload flag and threads, and the debug images' sequence numbers.
class CarDetector {
  public:
    explicit CarDetector(CarDetectorDeps deps);
    // Waits for the preload threads.
    ~CarDetector();
    CarDetector(const CarDetector&) = delete;
    CarDetector& operator=(const CarDetector&) = delete;

    // The first model file that exists, or none. A ".pt" candidate is served by the ".onnx"
    // file of the same name beside it when that exists.
    [[nodiscard]] std::optional<std::filesystem::path> resolve_ai_model_path() const;
    // The model, loaded at the first call for its file; none when AI assist is off or no
    // model can be had (logged; a failed load is tried again at the next call).
    [[nodiscard]] std::shared_ptr<YoloModel> get_yolo_car_select_model();
    // Starts loading the model on a background thread, once until the model is cleared;
    // nothing while AI assist is off. Returns at once.
    void preload_ai_model_async();
    // Drops the model, its path and the preload flag (AI assist switched off).
    void clear_detection_model();
    // Waits until every preload started so far has finished.
    void wait_preload();
    [[nodiscard]] std::string resolve_ai_device() const;

    [[nodiscard]] bool ai_model_preload_started() const { return preload_started_.load(); }
    [[nodiscard]] const std::filesystem::path& app_dir() const { return deps_.app_dir; }
    [[nodiscard]] Settings& settings() const { return deps_.settings; }
    [[nodiscard]] LogSink& log() const { return deps_.log; }
    [[nodiscard]] Clock& clock() const { return deps_.clock; }

    // Sequence numbers of the debug images (the pipeline worker's).
    std::atomic<int> ai_car_debug_seq{0};
    std::atomic<int> strict_car_debug_seq{0};

  private:
    CarDetectorDeps deps_;
    std::atomic<bool> preload_started_{false};

    std::mutex yolo_car_select_model_lock_;
    std::shared_ptr<YoloModel> yolo_car_select_model_;
    std::optional<std::filesystem::path> yolo_car_select_model_path_;

    std::mutex threads_mutex_;
    std::vector<std::thread> preload_threads_;
};

// The AI debug images: the untouched screenshot in raw/ and an annotated copy in pass/ or
// miss/ under debug/car_select_ai. Never fails the caller.
void save_ai_car_debug(CarDetector& detector, const cv::Mat& screenshot, const std::string& status,
                       const std::vector<DetectionRecord>& records,
                       const std::optional<CarCandidate>& candidate, const std::string& reason,
                       const std::optional<cv::Point>& click = std::nullopt);
// The template path's debug images under debug/car_select. Never fails the caller.
void save_template_car_debug(CarDetector& detector, const cv::Mat& screenshot,
                             const std::string& status, const std::string& reason,
                             const std::map<std::string, cv::Rect>& boxes,
                             const std::map<std::string, double>& scores,
                             const std::optional<cv::Point>& click = std::nullopt);
// Deletes the miss images (and their raw twins) under `root` modified at most `keep_seconds`
// before `now` (epoch seconds). Ignores every error.
void cleanup_recent_template_car_miss(const std::filesystem::path& root, double now,
                                      double keep_seconds = kTemplateMissKeepSeconds);

}  // namespace korvane
