#include <string>
#include <string_view>

#include "auth/desktop_auth.h"

namespace cvn::auth {
namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// A port as written in a canonical origin: 1 to 65535, no leading zero.
bool valid_port(std::string_view s) {
    if (!all_digits(s) || s.size() > 5 || s[0] == '0') return false;
    return std::stoul(std::string(s)) <= 65535;
}

bool valid_host(std::string_view host) {
    if (host.empty() || host.front() == '.' || host.front() == '-') return false;
    for (char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-';
        if (!ok) return false;
    }
    return true;
}

// scheme://host[:port] and nothing else: no user info, path, query or fragment.
bool is_origin(std::string_view text) {
    std::string_view rest;
    if (text.starts_with("https://")) rest = text.substr(8);
    else if (text.starts_with("http://")) rest = text.substr(7);
    else return false;
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return valid_host(rest);
    return valid_host(rest.substr(0, colon)) && valid_port(rest.substr(colon + 1));
}

bool is_local_origin(std::string_view text) {
    for (std::string_view prefix : {std::string_view("http://localhost:"), std::string_view("http://127.0.0.1:")})
        if (text.starts_with(prefix)) return valid_port(text.substr(prefix.size()));
    return false;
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
    return fail(kUnsupportedOrigin);
}

}  // namespace cvn::auth
