// Keeps OpenCV's own warnings (reference images that a test leaves out on purpose) out of
// the test output, and its matching on the test's thread: the machines that run the tests
// are shared, and a thread pool per search only adds contention.

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>

namespace {
const bool quiet = [] {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
    cv::setNumThreads(1);
    return true;
}();
}  // namespace
