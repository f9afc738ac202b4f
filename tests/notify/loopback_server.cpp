#include "notify/loopback_server.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <stdexcept>

namespace korvane::notify_test {

namespace {

#if defined(_WIN32)
using Handle = SOCKET;
constexpr Handle kNoSocket = INVALID_SOCKET;

// Winsock is started once for the process and left running until it ends.
void start_sockets() {
    static const bool started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) {
        throw std::runtime_error("WSAStartup failed");
    }
}
void close_handle(Handle s) {
    closesocket(s);
}
#else
using Handle = int;
constexpr Handle kNoSocket = -1;
void start_sockets() {}
void close_handle(Handle s) {
    close(s);
}
#endif

Handle handle_of(std::intptr_t value) {
    return static_cast<Handle>(value);
}

// True when `s` has something to read (or a connection to accept) within `ms`.
bool readable(Handle s, int ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval wait{};
    wait.tv_sec = ms / 1000;
    wait.tv_usec = (ms % 1000) * 1000;
    return select(static_cast<int>(s) + 1, &set, nullptr, nullptr, &wait) > 0;
}

// A TCP socket bound to 127.0.0.1 on a port the system picks; its port through `port`.
Handle bound_loopback_socket(int& port) {
    start_sockets();
    const Handle s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == kNoSocket) {
        throw std::runtime_error("socket() failed");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close_handle(s);
        throw std::runtime_error("bind() failed");
    }
    socklen_t len = sizeof(addr);
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return s;
}

// The head and the body (by its Content-Length).
std::string read_request(Handle client) {
    std::string data;
    char buf[4096];
    for (int i = 0; i < 200; ++i) {
        if (!readable(client, 100)) {
            continue;
        }
        const auto n = recv(client, buf, static_cast<int>(sizeof(buf)), 0);
        if (n <= 0) {
            break;
        }
        data.append(buf, static_cast<std::size_t>(n));
        const auto head_end = data.find("\r\n\r\n");
        if (head_end == std::string::npos) {
            continue;
        }
        std::size_t length = 0;
        // Header names are matched without regard to case, as HTTP has them.
        std::string head = data.substr(0, head_end);
        for (char& c : head) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        const auto cl = head.find("content-length:");
        if (cl != std::string::npos) {
            length = std::stoul(head.substr(cl + 15));
        }
        if (data.size() >= head_end + 4 + length) {
            break;
        }
    }
    return data;
}

}  // namespace

LoopbackServer::LoopbackServer(Mode mode) : mode_(mode) {
    const Handle s = bound_loopback_socket(port_);
    if (listen(s, 4) != 0) {
        close_handle(s);
        throw std::runtime_error("listen() failed");
    }
    listener_ = static_cast<std::intptr_t>(s);
    thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
    release();
    stopping_ = true;
    thread_.join();
    close_handle(handle_of(listener_));
}

void LoopbackServer::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

bool LoopbackServer::wait_requests(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (int i = 0; i < 200 && requests_.size() < n; ++i) {
        changed_.wait_for(lock, std::chrono::milliseconds(100));
    }
    return requests_.size() >= n;
}

std::vector<std::string> LoopbackServer::requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void LoopbackServer::serve() {
    const Handle listener = handle_of(listener_);
    while (!stopping_) {
        if (!readable(listener, 50)) {
            continue;
        }
        const Handle client = accept(listener, nullptr, nullptr);
        if (client == kNoSocket) {
            continue;
        }
        const std::string request = read_request(client);
        {
            std::unique_lock<std::mutex> lock(mutex_);
            requests_.push_back(request);
            changed_.notify_all();
            if (mode_ == Mode::hang) {
                changed_.wait(lock, [this] { return released_; });
            }
        }
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)send(client, reply.data(), static_cast<int>(reply.size()), 0);
        close_handle(client);
    }
}

int refusing_port() {
    int port = 0;
    close_handle(bound_loopback_socket(port));
    return port;
}

}  // namespace korvane::notify_test
