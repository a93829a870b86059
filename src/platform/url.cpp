/*
 * Splits a URL into its scheme, authority parts and the rest, refusing any URL whose characters or
 * authority an HTTP client might read another way. parse_url first rejects forbidden characters
 * anywhere in the URL. It then lowers the scheme and splits the authority into userinfo, host and
 * port. The host is checked with valid_reg_name or valid_ipv6_literal and then lowered.
 * effective_port and origin_key compare parsed URLs by origin.
 */
#include "platform/url.h"

#include <cctype>

namespace cvn::platform {
namespace {

// The cast to unsigned char keeps std::tolower defined for bytes above 0x7f.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string to_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = lower(c);
    return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters an HTTP client could treat as separators or strip silently.
bool is_forbidden(unsigned char c) { return c <= 0x20 || c == 0x7f || c == '\\'; }

// Allows only letters, digits, '-', '.' and '_', so percent escapes and other odd bytes in a host
// are refused.
bool valid_reg_name(std::string_view host) {
    if (host.empty()) return true;  // only "file:" style URLs; no pattern accepts it
    for (char c : host)
        if (!(is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_')) return false;
    return true;
}

// Accepts hex digits, dots and colons between the brackets, with at least one colon. "[::1]"
// passes and "[1234]" does not; "[::]" is the shortest, at size 4.
bool valid_ipv6_literal(std::string_view host) {  // "[...]"
    if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
    bool colon = false;
    for (char c : host.substr(1, host.size() - 2)) {
        if (c == ':') colon = true;
        else if (!(is_hex(c) || c == '.')) return false;
    }
    return colon;
}

}  // namespace

unsigned ParsedUrl::effective_port() const {
    if (port) return *port;
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return 0;
}

std::string ParsedUrl::origin_key() const { return scheme + "://" + host + ":" + std::to_string(effective_port()); }

bool is_loopback_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

std::optional<ParsedUrl> parse_url(std::string_view url) {
    for (char c : url)
        if (is_forbidden(static_cast<unsigned char>(c))) return std::nullopt;

    ParsedUrl out;
    const auto colon = url.find(':');
    // The scheme must begin with a letter and hold only letters, digits, '+', '-' and '.'.
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0])) return std::nullopt;
    for (char c : url.substr(0, colon))
        if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    out.scheme = to_lower(url.substr(0, colon));

    std::string_view rest = url.substr(colon + 1);
    // Without "//" there is no authority: "mailto:a@b" keeps scheme "mailto", rest "a@b" and an
    // empty host.
    if (rest.substr(0, 2) != "//") {
        out.rest = std::string(rest);
        return out;
    }
    rest.remove_prefix(2);
    out.has_authority = true;
    const auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    out.rest = end == std::string_view::npos ? std::string() : std::string(rest.substr(end));

    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        out.has_userinfo = true;
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            // After the closing bracket, only ":port" may follow.
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
        if (!valid_ipv6_literal(host)) return std::nullopt;
    } else {
        // Outside brackets, the first colon splits host from port. A second colon leaves a
        // non-digit in the port, which then fails below: "h:1:2" is refused.
        if (const auto c = authority.find(':'); c != std::string_view::npos) {
            host = authority.substr(0, c);
            port = authority.substr(c + 1);
        }
        if (!valid_reg_name(host)) return std::nullopt;
    }
    if (!port.empty()) {
        // Allowing at most five digits keeps the value within 99999, so the sum cannot overflow
        // before the 65535 check.
        if (port.size() > 5) return std::nullopt;
        unsigned value = 0;
        for (char c : port) {
            if (!is_digit(c)) return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 65535) return std::nullopt;
        out.port = value;
        out.port_text = std::string(port);
    }
    out.host = to_lower(host);
    return out;
}

}  // namespace cvn::platform
