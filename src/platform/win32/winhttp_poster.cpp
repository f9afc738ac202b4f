// The HTTP poster over WinHTTP.

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/http_poster.h"
#include "platform/win32/win32_text.h"

namespace korvane::platform {

namespace {

// A WinHTTP handle, closed when it goes out of scope.
class InternetHandle {
  public:
    // Takes ownership of the handle. Null is allowed, so a failed open can be wrapped first and
    // tested afterwards.
    explicit InternetHandle(HINTERNET handle) : handle_(handle) {}
    ~InternetHandle() {
        if (handle_ != nullptr) {
            WinHttpCloseHandle(handle_);
        }
    }
    // A copy would close the same handle twice.
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    [[nodiscard]] HINTERNET get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

  private:
    HINTERNET handle_;
};

// Call this straight after the failing call, before another one can replace the thread's last
// error.
std::string failure(const char* call) {
    return std::string(call) + " failed: " + win32::error_text(GetLastError());
}

// Sends one POST per call with handles of its own, so no connection state is kept between calls.
// Network and HTTP failures come back in the result's error text.
class WinHttpPoster final : public HttpPoster {
  public:
    HttpPostResult post(const HttpPost& request, const std::atomic<bool>& cancel) override {
        HttpPostResult result;
        // The flag is read only here, so a post already under way runs until WinHTTP answers,
        // fails or times out.
        if (cancel.load()) {
            result.error = "cancelled";
            return result;
        }
        const std::wstring url = win32::to_wide(request.url);
        URL_COMPONENTS parts{};
        parts.dwStructSize = sizeof(parts);
        // A length of -1 with a null pointer asks WinHttpCrackUrl to point into url instead of
        // copying, so url must outlive parts.
        parts.dwSchemeLength = static_cast<DWORD>(-1);
        parts.dwHostNameLength = static_cast<DWORD>(-1);
        parts.dwUrlPathLength = static_cast<DWORD>(-1);
        parts.dwExtraInfoLength = static_cast<DWORD>(-1);
        if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) {
            result.error = "the address cannot be read";
            return result;
        }
        if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
            result.error = "only http and https are sent";
            return result;
        }
        // The parts are slices of url without terminators, so each is copied by its length.
        const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
        std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
        // The query comes apart from the path and is joined on again: "/hook" and "?x=1" give
        // "/hook?x=1".
        path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
        if (path.empty()) {
            path = L"/";
        }
        InternetHandle session(WinHttpOpen(L"Korvane", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                           WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
        if (!session) {
            result.error = failure("WinHttpOpen");
            return result;
        }
        // WinHTTP reads a time-out of 0 as no limit, so at least 0.1 seconds is used: 0 gives 100
        // ms and 2.5 gives 2500 ms. Rounding up keeps a fraction of a millisecond from being lost.
        const int timeout_ms =
            static_cast<int>(std::ceil(std::max(0.1, request.timeout_seconds) * 1000.0));
        // Set on the session before the connection and request are made, because they inherit
        // these values. The four cover resolving, connecting, sending and receiving.
        WinHttpSetTimeouts(session.get(), timeout_ms, timeout_ms, timeout_ms, timeout_ms);
        InternetHandle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
        if (!connection) {
            result.error = failure("WinHttpConnect");
            return result;
        }
        // Declared after the session and connection, so it is closed first and each child handle
        // goes before its parent.
        InternetHandle req(
            WinHttpOpenRequest(connection.get(), L"POST", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                               WINHTTP_DEFAULT_ACCEPT_TYPES,
                               parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
        if (!req) {
            result.error = failure("WinHttpOpenRequest");
            return result;
        }
        // The wait for the response has a time-out of its own, which Wine's WinHTTP leaves
        // unlimited whatever the others say: a server that never answered held the poster
        // for good.
        DWORD response_timeout = static_cast<DWORD>(timeout_ms);
        WinHttpSetOption(req.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_timeout,
                         sizeof(response_timeout));
        // No redirect is followed (it could lead to another scheme or host).
        DWORD no_redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        WinHttpSetOption(req.get(), WINHTTP_OPTION_REDIRECT_POLICY, &no_redirects,
                         sizeof(no_redirects));
        const std::wstring headers = L"Content-Type: " + win32::to_wide(request.content_type);
        // The header length of -1 lets WinHTTP measure the terminated string. The whole body goes
        // with this call, so its size is also the total length and no separate write follows. The
        // const_cast is there only because the parameter is not const.
        if (!WinHttpSendRequest(req.get(), headers.c_str(), static_cast<DWORD>(-1),
                                const_cast<char*>(request.body.data()),
                                static_cast<DWORD>(request.body.size()),
                                static_cast<DWORD>(request.body.size()), 0)) {
            result.error = failure("WinHttpSendRequest");
            return result;
        }
        if (!WinHttpReceiveResponse(req.get(), nullptr)) {
            result.error = failure("WinHttpReceiveResponse");
            return result;
        }
        // The number flag makes WinHTTP write a DWORD here instead of text, and size must give its
        // room in bytes.
        DWORD status = 0;
        DWORD size = sizeof(status);
        if (!WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                                 WINHTTP_NO_HEADER_INDEX)) {
            result.error = failure("WinHttpQueryHeaders");
            return result;
        }
        // Stored before the range check, so a refused post carries its status too. A redirect
        // counts as refused: 302 gives the error "HTTP status 302".
        result.status = static_cast<int>(status);
        if (status < 200 || status > 299) {
            result.error = "HTTP status " + std::to_string(status);
            return result;
        }
        // Reached only with a status from 200 to 299; the response body is not read.
        result.delivered = true;
        return result;
    }
};

}  // namespace

std::unique_ptr<HttpPoster> make_native_http_poster() {
    return std::make_unique<WinHttpPoster>();
}

}  // namespace korvane::platform
