#pragma once

// One HTTP(S) POST of a small document, with a time-out: how a run's notice reaches a
// webhook. One backend per system (posix/curl_http_poster.cpp over libcurl,
// win32/winhttp_poster.cpp over WinHTTP), chosen by the build. Standard library only.

#include <atomic>
#include <memory>
#include <string>

namespace korvane::platform {

struct HttpPost {
    std::string url;  // http:// or https:// (checked by the caller)
    std::string body;
    std::string content_type = "application/json";
    double timeout_seconds = 10.0;  // the whole request, connecting included
};

struct HttpPostResult {
    bool delivered = false;  // a response with a 2xx status came back
    int status = 0;          // the HTTP status, 0 when none came back
    // What went wrong, without the URL (it may hold a token); empty when delivered.
    std::string error;
};

class HttpPoster {
  public:
    virtual ~HttpPoster() = default;
    // Blocks until the response, the time-out or `cancel` turning true (checked while the
    // request waits, where the backend can). Thread-safe.
    [[nodiscard]] virtual HttpPostResult post(const HttpPost& request,
                                              const std::atomic<bool>& cancel) = 0;
};

[[nodiscard]] std::unique_ptr<HttpPoster> make_native_http_poster();

}  // namespace korvane::platform
