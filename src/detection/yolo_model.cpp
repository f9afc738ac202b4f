/*
 * Finds objects in a screenshot: the picture is scaled and padded onto a canvas, run through the
 * network as a blob, and the raw maps are decoded, thinned by NMS and brought back to picture
 * pixels with the same Letterbox. Loading is a chain of refusals that ends in a trial predict, so
 * a model that is handed out has already run once. Callers of one model share its network and
 * current device, and mutex_ is held from the device choice to the end of the forward pass.
 * Letterboxing and decoding work on local data outside that lock.
 */
#include "detection/yolo_model.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/core/cuda.hpp>
#include <opencv2/imgproc.hpp>

#include "detection/onnx_check.h"
#include "support/file_system.h"

namespace korvane {

namespace {

// The largest model file read (a small detector is a few MB).
constexpr std::size_t kMaxModelBytes = 256u * 1024u * 1024u;
// The most the layers' outputs may take for the loader's 64 x 64 trial picture (the shipped
// detector needs well under 1 MiB there).
constexpr std::size_t kMaxProbeBlobBytes = 64u * 1024u * 1024u;
// Raw distances are clamped before exp() so a wild logit cannot give an infinite box.
constexpr float kMaxLogDistance = 8.0f;

// Integer division drops the remainder, so multiple - 1 is added first: 33 with 32 gives 64 / 32 *
// 32 = 64, and 64 stays 64. Meant for a value of zero or more and a positive multiple.
int round_up(int value, int multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

float sigmoid(float v) {
    return 1.0f / (1.0f + std::exp(-v));
}

std::string shape_text(const cv::Mat& m) {
    std::string out = "[";
    for (int i = 0; i < m.dims; ++i) {
        out += (i ? ", " : "") + std::to_string(m.size[i]);
    }
    return out + "]";
}

constexpr const char* kExportHint =
    "export it to ONNX with `scripts/train-detector --export CHECKPOINT` (a raw head at "
    "opset 12) and put the .onnx file beside it or set ai_model_path to it";

// A PyTorch checkpoint, by its first bytes: torch.save writes a zip archive (PK\3\4), older
// versions a pickle (protocol 2 to 5: 0x80 then the protocol number).
std::optional<std::string> pytorch_checkpoint_kind(std::string_view bytes) {
    if (bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("PK\x03\x04", 4)) {
        return std::string("a zip archive");
    }
    // The casts matter where char is signed: the byte 0x80 would read as -128 there and never
    // equal 0x80.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x80 &&
        static_cast<unsigned char>(bytes[1]) >= 2 && static_cast<unsigned char>(bytes[1]) <= 5) {
        return std::string("a pickle");
    }
    return std::nullopt;
}

}  // namespace

Letterbox letterbox_for(cv::Size image_size, int imgsz) {
    // Clamped before rounding; 8192 is itself a multiple of 32, so rounding cannot pass it. A size
    // of 0 or less gives 32, and 970 gives 992.
    const int size = round_up(std::clamp(imgsz, kYoloStrideMultiple, 8192), kYoloStrideMultiple);
    Letterbox box;
    // At least 1, so an empty size does not divide by zero.
    const int longer = std::max(1, std::max(image_size.width, image_size.height));
    box.scale = static_cast<double>(size) / longer;
    // For 1920 x 1080 at 960 the scale is 0.5, the content 960 x 540 and the canvas 960 x 544. The
    // lower clamp keeps a very thin picture alive: 4000 x 1 at 960 would otherwise round to a
    // height of 0.
    box.content =
        cv::Size(std::clamp(static_cast<int>(std::lround(image_size.width * box.scale)), 1, size),
                 std::clamp(static_cast<int>(std::lround(image_size.height * box.scale)), 1, size));
    // Each side is padded on its own, so the canvas need not be square.
    box.canvas = cv::Size(round_up(box.content.width, kYoloStrideMultiple),
                          round_up(box.content.height, kYoloStrideMultiple));
    return box;
}

cv::Mat letterbox_image(const cv::Mat& bgr, const Letterbox& box) {
    cv::Mat canvas(box.canvas, CV_8UC3, cv::Scalar::all(kYoloPadValue));
    // A view into the canvas, not a copy. The writes below land in the canvas only because size
    // and type already match; with another type OpenCV would give the view its own memory and
    // leave the canvas gray.
    cv::Mat content = canvas(cv::Rect(cv::Point(0, 0), box.content));
    if (bgr.size() == box.content) {
        bgr.copyTo(content);
    } else {
        // Area averaging suits shrinking; a picture that has to grow is interpolated linearly
        // instead.
        cv::resize(bgr, content, box.content, 0, 0,
                   box.scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
    }
    return canvas;
}

std::vector<YoloDetection> decode_yolo_head(const std::vector<HeadMap>& maps, const Letterbox& box,
                                            cv::Size image_size, const PredictParams& params) {
    std::vector<std::vector<cv::Rect2d>> boxes(kYoloClasses);
    std::vector<std::vector<float>> scores(kYoloClasses);
    const float floor = static_cast<float>(params.conf);
    for (const HeadMap& map : maps) {
        const cv::Mat& v = map.values;
        // The loops below index the data through a bare pointer, so type and shape must be settled
        // first. The dims test comes before the sizes are read.
        if (v.type() != CV_32F || v.dims != 4 || v.size[0] != 1 || v.size[1] != 4 + kYoloClasses ||
            map.stride <= 0) {
            throw std::runtime_error(
                fmt::format("head map of stride {} has shape {}; expected [1, {}, "
                            "H / stride, W / stride]",
                            map.stride, shape_text(v), 4 + kYoloClasses));
        }
        const int rows = v.size[2];
        const int cols = v.size[3];
        // Channels lie one after another, each rows * cols values long. In a 2 x 2 map, class 1 of
        // the cell at row 1, column 0 is at (4 + 1) * 4 + 2 = 22.
        const std::size_t plane = static_cast<std::size_t>(rows) * cols;
        const float* data = v.ptr<float>();
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                const std::size_t at = static_cast<std::size_t>(r) * cols + c;
                // Every class over the floor competes in its own NMS.
                for (int k = 0; k < kYoloClasses; ++k) {
                    const float score = sigmoid(data[(4 + k) * plane + at]);
                    // Written as a negation so that a NaN score is dropped too.
                    if (!(score >= floor)) {
                        continue;
                    }
                    auto dist = [&](int i) {
                        return std::exp(std::clamp(data[i * plane + at], -kMaxLogDistance,
                                                   kMaxLogDistance)) *
                               map.stride;
                    };
                    // Boxes are measured from the cell's centre: column 10 at stride 8 has its
                    // centre at 84, and raw distances of 0 mean exp(0) = 1 stride, so the box runs
                    // from 76 to 92.
                    const double ax = (c + 0.5) * map.stride;
                    const double ay = (r + 0.5) * map.stride;
                    const double x1 = ax - dist(0);
                    const double y1 = ay - dist(1);
                    const double x2 = ax + dist(2);
                    const double y2 = ay + dist(3);
                    boxes[k].emplace_back(x1, y1, x2 - x1, y2 - y1);
                    scores[k].push_back(score);
                }
            }
        }
    }
    std::vector<YoloDetection> out;
    const double w = image_size.width;
    const double h = image_size.height;
    for (int k = 0; k < kYoloClasses; ++k) {
        std::vector<int> keep;
        // Runs once per class, so boxes of different classes never suppress each other. The kept
        // indices fit both lists because boxes[k] and scores[k] grow together.
        cv::dnn::NMSBoxes(boxes[k], scores[k], floor, static_cast<float>(params.nms_iou), keep);
        for (int i : keep) {
            const cv::Rect2d& b = boxes[k][static_cast<std::size_t>(i)];
            YoloDetection d;
            d.confidence = scores[k][static_cast<std::size_t>(i)];
            d.class_id = k;
            // The picture sits at the canvas's top-left, so dividing by the scale is enough, with
            // no offset to take away: canvas x 480 at scale 0.5 is picture x 960. The clamp cuts
            // off what reaches into the padding.
            d.x1 = std::clamp(b.x / box.scale, 0.0, w);
            d.y1 = std::clamp(b.y / box.scale, 0.0, h);
            d.x2 = std::clamp((b.x + b.width) / box.scale, 0.0, w);
            d.y2 = std::clamp((b.y + b.height) / box.scale, 0.0, h);
            out.push_back(d);
        }
    }
    // Stable, so equal confidences keep their class order and the result does not vary between
    // runs.
    std::stable_sort(out.begin(), out.end(), [](const YoloDetection& a, const YoloDetection& b) {
        return a.confidence > b.confidence;
    });
    // Cut after sorting, so the least confident go. A negative limit means no limit, and 0 returns
    // nothing.
    if (params.max_detections >= 0 &&
        out.size() > static_cast<std::size_t>(params.max_detections)) {
        out.resize(static_cast<std::size_t>(params.max_detections));
    }
    return out;
}

YoloModel::YoloModel(cv::dnn::Net net) : net_(std::move(net)) {
    outputs_ = net_.getUnconnectedOutLayersNames();
}

// Call with mutex_ held, as it changes net_ and device_. The requested name is remembered even
// when it fell back to the CPU, so the choice is made again only when another name comes.
void YoloModel::use_device(const std::string& device) {
    if (device == device_) {
        return;
    }
    const bool gpu =
        !device.empty() && device != "cpu" && device != "mps" && cuda_device_count() > 0;
    if (gpu) {
        net_.setPreferableBackend(cv::dnn::DNN_BACKEND_CUDA);
        net_.setPreferableTarget(cv::dnn::DNN_TARGET_CUDA);
    } else {
        net_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        net_.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    }
    device_ = device;
}

std::vector<YoloDetection> YoloModel::predict(const cv::Mat& bgr, const PredictParams& params) {
    if (bgr.empty() || bgr.type() != CV_8UC3) {
        throw std::runtime_error("the image to analyse is not an 8-bit colour image");
    }
    const Letterbox box = letterbox_for(bgr.size(), params.imgsz);
    const cv::Mat canvas = letterbox_image(bgr, box);
    // The empty size keeps the canvas as it is, and the first flag swaps BGR to RGB.
    const cv::Mat blob =
        cv::dnn::blobFromImage(canvas, 1.0 / 255.0, cv::Size(), cv::Scalar(), true, false);
    std::vector<cv::Mat> raw;
    {
        // Input and forward pass must stay under one lock, or a second caller could replace the
        // input between them.
        std::lock_guard<std::mutex> lock(mutex_);
        use_device(params.device);
        net_.setInput(blob);
        net_.forward(raw, outputs_);
    }
    std::vector<HeadMap> maps;
    for (cv::Mat& m : raw) {
        // The stride is not stored in the output but follows from the widths: a 960 wide canvas
        // and 120 columns give 8. That needs a column count that is not zero and divides evenly;
        // decode_yolo_head checks the batch and channel counts.
        if (m.dims != 4 || m.size[3] <= 0 || box.canvas.width % m.size[3] != 0) {
            throw std::runtime_error(
                fmt::format("network output has shape {}; expected [1, {}, "
                            "H / stride, W / stride]",
                            shape_text(m), 4 + kYoloClasses));
        }
        maps.push_back({box.canvas.width / m.size[3], m});
    }
    return decode_yolo_head(maps, box, bgr.size(), params);
}

ModelLoad load_yolo_model_bytes(std::string_view bytes) {
    ModelLoad out;
    if (bytes.empty()) {
        out.error = "the model file is empty";
        return out;
    }
    // Asked before the ONNX walk, so that a checkpoint gets the export hint and not a report of
    // damage.
    if (auto kind = pytorch_checkpoint_kind(bytes)) {
        out.error = fmt::format(
            "this is a PyTorch checkpoint ({}), which OpenCV's DNN runtime cannot run; {}", *kind,
            kExportHint);
        return out;
    }
    // OpenCV's importer trusts the file's tensors and names; a damaged file would crash it.
    if (auto damage = onnx_model_damage(bytes)) {
        out.error = fmt::format("not a usable ONNX network: {}", *damage);
        return out;
    }
    try {
        cv::dnn::Net net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
        if (net.empty()) {
            out.error = "the model file holds no network";
            return out;
        }
        // The trial run below allocates every layer's output; a damaged attribute (a kernel,
        // a padding, a shape) can ask for gigabytes there. The shapes are computed first,
        // without allocating, and a network that needs more than a detector ever does for
        // a 64 x 64 picture is refused.
        std::size_t weights = 0;
        std::size_t blobs = 0;
        net.getMemoryConsumption(cv::dnn::MatShape{1, 3, 64, 64}, weights, blobs);
        // Only the layer outputs are limited; weights is there because the call fills in both.
        if (blobs > kMaxProbeBlobBytes) {
            out.error = fmt::format(
                "not a usable ONNX network: its layers need {} MiB for a 64 x 64 picture",
                blobs / (1024u * 1024u));
            return out;
        }
        // Built in place, since the mutex inside makes a YoloModel neither copyable nor movable.
        auto model = std::make_shared<YoloModel>(std::move(net));
        // A trial run on a small gray picture: the network must run and give head maps of the
        // expected shape.
        const cv::Mat probe(64, 64, CV_8UC3, cv::Scalar::all(kYoloPadValue));
        PredictParams params;
        // Already a multiple of 32, so the canvas is 64 x 64, the same size the memory was
        // computed for.
        params.imgsz = 64;
        params.conf = 1.1;  // nothing survives; only the shapes matter
        (void)model->predict(probe, params);
        // Set last: if the trial throws, the model stays null and only the error is filled.
        out.model = std::move(model);
    } catch (const cv::Exception& e) {
        // This handler must precede the one for std::exception, its base class. The err field is
        // the bare message, without the source position that what() adds.
        out.error = fmt::format("not a usable ONNX network: {}", e.err.empty() ? e.what() : e.err);
    } catch (const std::exception& e) {
        out.error = fmt::format("not a usable ONNX network: {}", e.what());
    }
    return out;
}

ModelLoad load_yolo_model_file(const std::filesystem::path& path) {
    std::optional<std::string> bytes = read_file_bytes(path, kMaxModelBytes);
    if (!bytes) {
        ModelLoad out;
        // The error_code form of exists does not throw; ec is not read, as only the wording of the
        // error depends on the answer.
        std::error_code ec;
        out.error = std::filesystem::exists(path, ec)
                        ? fmt::format("cannot read {}", path_to_utf8(path))
                        : fmt::format("no such file: {}", path_to_utf8(path));
        return out;
    }
    return load_yolo_model_bytes(*bytes);
}

int cuda_device_count() noexcept {
    try {
        // OpenCV reports -1 when the CUDA driver is missing or does not fit, which counts as no
        // device here.
        return std::max(0, cv::cuda::getCudaEnabledDeviceCount());
    } catch (...) {
        return 0;
    }
}

}  // namespace korvane
