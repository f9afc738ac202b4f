/*
 * Checks webhook addresses and builds the masked form that may be shown. Both public functions
 * rely on split_url, so the host that is checked is also the host that is displayed.
 */
#include "settings/webhook_url.h"

#include <algorithm>
#include <cctype>

namespace korvane {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

struct UrlParts {
    std::string scheme;     // lower case
    std::string authority;  // host[:port], without any user part
};

std::optional<UrlParts> split_url(std::string_view text) {
    const auto sep = text.find("://");
    if (sep == std::string_view::npos) {
        return std::nullopt;
    }
    UrlParts parts;
    parts.scheme = lower(text.substr(0, sep));
    std::string_view rest = text.substr(sep + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // The authority was cut at the first "/", "?" or "#" before this, so an "@" in the path cannot
    // be mistaken for the end of the user part.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority = authority.substr(at + 1);
    }
    parts.authority = std::string(authority);
    return parts;
}

}  // namespace

std::string mask_webhook_url(std::string_view text) {
    const auto parts = split_url(text);
    if (!parts || parts->authority.empty()) {
        return "***";
    }
    return parts->scheme + "://" + parts->authority + "/***";
}

std::optional<WebhookUrl> parse_webhook_url(std::string_view text) {
    // As unsigned char, UTF-8 bytes from 0x80 up pass; as signed ones they would compare below
    // 0x20.
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f) {
            return std::nullopt;
        }
    }
    const auto parts = split_url(text);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") ||
        parts->authority.empty() || parts->authority.front() == ':') {
        return std::nullopt;
    }
    return WebhookUrl{std::string(text), mask_webhook_url(text)};
}

}  // namespace korvane
