#pragma once

// The address of the user's webhook (setting "notify_webhook"), as the window's entry and the
// notices read it. The address may hold a token: whatever shows it (a log line, the window)
// shows its masked form.

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// A webhook address the setting may hold: http:// or https:// with a host, no spaces or
// control characters.
struct WebhookUrl {
    std::string url;
    std::string masked;  // what logs and the window show
};
[[nodiscard]] std::optional<WebhookUrl> parse_webhook_url(std::string_view text);
// "scheme://host[:port]/***": everything that may be secret (user, path, query) hidden; a text
// that is no such address becomes "***".
[[nodiscard]] std::string mask_webhook_url(std::string_view text);

}  // namespace korvane
