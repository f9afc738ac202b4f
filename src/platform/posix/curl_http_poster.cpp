// The HTTP poster over libcurl.

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>

#include "platform/http_poster.h"

namespace korvane::platform {

namespace {

// curl_global_init once per process, before the first handle.
void init_curl_once() {
    // Posts may start on several threads at once; call_once makes the later ones wait until the
    // first initialisation is done.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Reports the whole chunk as consumed, since any other count makes libcurl abort the transfer.
// Without this callback the response body would go to standard output.
size_t discard_body(char*, size_t size, size_t count, void*) {
    return size * count;
}

// libcurl calls this from inside curl_easy_perform; a non-zero return aborts the transfer, which
// post() then reports as a curl error with `delivered` false.
int check_cancel(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0;
}

// Holds no state: each post() has its own handle, so concurrent calls share only the global
// initialisation.
class CurlHttpPoster final : public HttpPoster {
  public:
    HttpPostResult post(const HttpPost& request, const std::atomic<bool>& cancel) override {
        init_curl_once();
        HttpPostResult result;
        CURL* curl = curl_easy_init();
        if (curl == nullptr) {
            result.error = "cannot make a request";
            return result;
        }
        const std::string type = "Content-Type: " + request.content_type;
        curl_slist* headers = curl_slist_append(nullptr, type.c_str());
        // At least 100 ms, because libcurl takes 0 as no limit; fractions round up, so 1.2345 s
        // becomes 1235 ms.
        const long timeout_ms =
            static_cast<long>(std::ceil(std::max(0.1, request.timeout_seconds) * 1000.0));
        curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
        // Only the schemes the setting allows, also after a redirect (none is followed).
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl keeps only the pointer, so the body must stay unchanged until the transfer ends.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, "Korvane");
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
        // Progress calls are off by default; without this line check_cancel would never run.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, check_cancel);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&cancel));
        // TLS certificates are checked (libcurl's default); never turned off here.
        const CURLcode code = curl_easy_perform(curl);
        long status = 0;
        // Read after failures too: a transfer cut off after the headers still has its status, and
        // without a response it stays 0.
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        result.status = static_cast<int>(status);
        if (code != CURLE_OK) {
            // curl_easy_strerror names the failure without the URL.
            result.error = curl_easy_strerror(code);
        } else if (status < 200 || status > 299) {
            result.error = "HTTP status " + std::to_string(status);
        } else {
            result.delivered = true;
        }
        // Freed only now, because libcurl uses the list during the transfer without copying it.
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        return result;
    }
};

}  // namespace

std::unique_ptr<HttpPoster> make_native_http_poster() {
    return std::make_unique<CurlHttpPoster>();
}

}  // namespace korvane::platform
