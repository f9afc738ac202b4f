#pragma once

// The object-detection runtime of the car detector: a single-stage YOLO-style network stored
// as ONNX, run through OpenCV's DNN module. The network ends in raw head maps, one per
// stride, each of shape [1, 4 + classes, H / stride, W / stride]: per cell the log-distances
// (in strides) from the cell's centre to the box's left, top, right and bottom edges, then
// one logit per class. Decoding the maps and non-maximum suppression happen here, outside
// the graph (OpenCV 4.6 cannot load in-graph NMS or TopK).
//
// The input is the screenshot letterboxed: scaled so that its longer side is the inference
// size, pasted at the top-left of a canvas padded to a multiple of 32 with gray 114, RGB,
// values 0 to 1. scripts/train-detector prepares its training images the same way.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

namespace korvane {

// The classes the car detector's network must have.
inline constexpr int kYoloClasses = 3;
// The canvas of the letterbox is a multiple of this.
inline constexpr int kYoloStrideMultiple = 32;
inline constexpr int kYoloPadValue = 114;

// One detection, in pixels of the image that was analysed.
struct YoloDetection {
    double confidence = 0.0;
    int class_id = 0;
    double x1 = 0.0;
    double y1 = 0.0;
    double x2 = 0.0;
    double y2 = 0.0;
};

// How an image is put onto the network's canvas.
struct Letterbox {
    double scale = 1.0;  // canvas pixels per image pixel
    cv::Size content;    // the scaled image's size
    cv::Size canvas;     // multiple of kYoloStrideMultiple each way
};

// The letterbox of an image of `image_size` at inference size `imgsz` (rounded up to a
// multiple of 32, at least 32).
[[nodiscard]] Letterbox letterbox_for(cv::Size image_size, int imgsz);
// The canvas itself (BGR, 8-bit), the image scaled with area averaging at its top-left.
[[nodiscard]] cv::Mat letterbox_image(const cv::Mat& bgr, const Letterbox& box);

struct PredictParams {
    int imgsz = 960;
    double conf = 0.25;  // the confidence floor
    std::string device = "cpu";
    double nms_iou = 0.5;  // per class
    int max_detections = 300;
};

// What the network put out, before the confidence floor and NMS: one map per stride.
struct HeadMap {
    int stride = 0;
    cv::Mat values;  // CV_32F, 4 dims: [1, 4 + classes, rows, cols]
};

// Decodes head maps into detections on the canvas (confidence at least `conf`), then
// per-class NMS, then back to image pixels through `box`, clamped to the image. Throws
// std::runtime_error when a map is not of the expected shape.
[[nodiscard]] std::vector<YoloDetection> decode_yolo_head(const std::vector<HeadMap>& maps,
                                                          const Letterbox& box, cv::Size image_size,
                                                          const PredictParams& params);

class YoloModel {
  public:
    explicit YoloModel(cv::dnn::Net net);

    // Detections on a BGR 8-bit image; throws (std::exception) when the network fails.
    // Thread-safe: calls are serialised.
    [[nodiscard]] std::vector<YoloDetection> predict(const cv::Mat& bgr,
                                                     const PredictParams& params);

  private:
    void use_device(const std::string& device);

    std::mutex mutex_;
    cv::dnn::Net net_;
    std::vector<std::string> outputs_;
    std::string device_;
};

struct ModelLoad {
    std::shared_ptr<YoloModel> model;  // none on failure
    std::string error;                 // why, in plain words
};

// Loads a model from the bytes of a model file. Recognises PyTorch checkpoints (a zip
// archive or a pickle) and says how to export them; checks that the network runs and puts
// out head maps for kYoloClasses classes. Never throws.
[[nodiscard]] ModelLoad load_yolo_model_bytes(std::string_view bytes);
// The same for a file; a missing or unreadable file is a load failure.
[[nodiscard]] ModelLoad load_yolo_model_file(const std::filesystem::path& path);

// The GPU query: CUDA devices OpenCV can run the network on (0 without a CUDA build).
// Never throws.
[[nodiscard]] int cuda_device_count() noexcept;

}  // namespace korvane
