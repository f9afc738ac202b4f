#pragma once

// A one-connection-at-a-time HTTP server on 127.0.0.1 for the webhook cases, over the
// system's sockets (BSD sockets, or Winsock on Windows, where the cases run under Wine
// against the WinHTTP poster). It answers 200, or holds each request unanswered until
// released. Its loops are bounded by the test's end.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane::notify_test {

class LoopbackServer {
  public:
    enum class Mode { answer, hang };

    explicit LoopbackServer(Mode mode);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    [[nodiscard]] int port() const { return port_; }
    // Lets a held request be answered.
    void release();
    // Waits until `n` requests have come in; false after 20 s without them.
    [[nodiscard]] bool wait_requests(std::size_t n);
    [[nodiscard]] std::vector<std::string> requests();

  private:
    void serve();

    Mode mode_;
    std::intptr_t listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> requests_;
    bool released_ = false;
    std::thread thread_;
};

// A port on 127.0.0.1 with nothing listening.
[[nodiscard]] int refusing_port();

}  // namespace korvane::notify_test
