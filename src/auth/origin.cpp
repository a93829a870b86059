#include <string>
#include <string_view>

#include "auth/desktop_auth.h"
#include "platform/url.h"

namespace cvn::auth {
namespace {

// scheme://host[:port] and nothing else: no user info, path, query or
// fragment, a host name (no address literal in brackets) and, when there is
// a port, 1 to 65535 written without a leading zero.
std::optional<platform::ParsedUrl> read_origin(std::string_view text) {
    if (!text.starts_with("https://") && !text.starts_with("http://")) return std::nullopt;
    auto url = platform::parse_url(text);
    if (!url || !url->has_authority || url->has_userinfo || !url->rest.empty()) return std::nullopt;
    const std::string& host = url->host;
    if (host.empty() || host.front() == '.' || host.front() == '-' || host.front() == '[' ||
        host.find('_') != std::string::npos)
        return std::nullopt;
    if (text.ends_with(":")) return std::nullopt;  // an empty port
    if (url->port && (url->port_text.front() == '0' || *url->port == 0)) return std::nullopt;
    return url;
}

bool is_origin(std::string_view text) { return read_origin(text).has_value(); }

// http://localhost:<port> or http://127.0.0.1:<port>.
bool is_local_origin(std::string_view text) {
    const auto url = read_origin(text);
    return url && url->scheme == "http" && url->port && (url->host == "localhost" || url->host == "127.0.0.1") &&
           (text.starts_with("http://localhost:") || text.starts_with("http://127.0.0.1:"));
}

std::string trim_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

Result<std::string> normalize_api_origin(const AuthSettings& settings, const std::optional<std::string>& api_origin) {
    std::string origin = trim_slashes(api_origin ? *api_origin : settings.default_api_origin);
    const std::string default_origin = trim_slashes(settings.default_api_origin);
    // The long-lived credential goes to the built-in origin only; anything
    // else the page names could collect it.
    if (!origin.empty() && origin == default_origin && is_origin(origin)) return origin;
    if (settings.allow_local_origins && is_local_origin(origin)) return origin;
    return fail(UNSUPPORTED_ORIGIN);
}

}  // namespace cvn::auth
