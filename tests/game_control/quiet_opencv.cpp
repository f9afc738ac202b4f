// Keeps OpenCV's own warnings (reference images that a test leaves out on purpose) out of
// the test output.

#include <opencv2/core/utils/logger.hpp>

namespace {
const bool quiet = [] {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
    return true;
}();
}  // namespace
