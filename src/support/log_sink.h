#pragma once

#include <string_view>

namespace korvane {

// Where a component sends its log lines: the log channel implements it; tests record.
// An empty level means "infer it from the text".
class LogSink {
  public:
    virtual ~LogSink() = default;
    virtual void log(std::string_view message, std::string_view level = {}) = 0;
};

}  // namespace korvane
