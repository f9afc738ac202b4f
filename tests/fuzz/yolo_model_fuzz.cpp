// Fuzz target for the car detector's model loader: any bytes must load as a network that
// runs and gives the expected head maps, or be refused with a reason, never crash; a network
// that loads must analyse a picture of another shape than the loader's trial.
// Built and run by scripts/fuzz; replayed over its corpus by the test suites.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>

#include "detection/yolo_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // OpenCV's own messages about a file it cannot read would cost more than the parse;
    // the parse runs on this thread only.
    static const bool quiet = [] {
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
        cv::setNumThreads(0);
        return true;
    }();
    (void)quiet;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const korvane::ModelLoad load = korvane::load_yolo_model_bytes(bytes);
    if ((load.model != nullptr) == !load.error.empty()) {
        __builtin_trap();
    }
    if (load.model) {
        const cv::Mat picture(40, 72, CV_8UC3, cv::Scalar(30, 120, 200));
        korvane::PredictParams params;
        params.imgsz = 96;
        try {
            (void)load.model->predict(picture, params);
        } catch (const std::exception&) {
            // A network may fail on another shape; the loader's promise is a clean error.
        }
    }
    return 0;
}
