// The one URL parser of the back end: the page's fetch scope, the URL
// opener's scope, the sign-in origin rule and the check of the build-time
// settings all read URLs through parse_url, so no two of them can read one
// URL differently.
//
// It refuses what an HTTP client might read differently: control characters,
// blanks, backslashes, percent signs or other odd characters in the host, bad
// ports. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cvn::platform {

// A URL split into the parts the matchers compare.
struct ParsedUrl {
    std::string scheme;  // lower case, without ":"
    bool has_authority = false;
    bool has_userinfo = false;
    std::string host;               // lower case; IPv6 literals keep their brackets
    std::optional<unsigned> port;   // as written; none when absent or empty
    std::string port_text;          // the port's digits as written ("" when absent)
    std::string rest;               // path, query and fragment as written
    unsigned effective_port() const;  // the port, else the scheme's default (0 when none)
    // "<scheme>://<host>:<effective port>": equal for two URLs of one origin.
    std::string origin_key() const;
};

std::optional<ParsedUrl> parse_url(std::string_view url);

// "localhost", "127.0.0.1" or "[::1]".
bool is_loopback_host(std::string_view host);

}  // namespace cvn::platform
