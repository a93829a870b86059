// The page's platform-command permissions and the URL scopes of the HTTP
// fetch and the URL opener: the resolved permission set, and the pure
// matchers the framework consults on every platform command.
//
// URLs are parsed (scheme, host, port), never compared as string prefixes: a
// host that merely begins with an allowed host, or hides behind user info,
// does not match. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/app_context.h"

namespace cvn::config {

// The 118 platform commands of the page, each granted to window "main" only;
// the five fetch commands carry scopes 1..5 with the API origin and the local
// development server; the opener has the global scope of four schemes.
PermissionSet resolve_permissions(const std::string& api_origin);

// The grant that lets `window_label` call `identifier`
// ("plugin:<group>|<command>"), or none when the call must be refused.
std::optional<Grant> permission_allows(const PermissionSet& set, std::string_view identifier,
                                       std::string_view window_label);

// Pattern forms: "<scheme>://<host>[:<port>]/**" (any path under that origin;
// an absent port equals the scheme's default port), "<scheme>:*" (any URL of
// that scheme) and "<scheme>://*" (any URL of that scheme with a host). Any
// other pattern matches nothing. A URL that does not parse matches nothing.
bool url_matches_pattern(std::string_view url, std::string_view pattern);

// True when `url` is allowed by the scope of the fetch command `command`
// (an identifier, or the bare command name of the http group) and denied by
// none of its deny entries.
bool fetch_scope_allows(const PermissionSet& set, std::string_view command, std::string_view url);

// True when the opener's global scope allows `url`.
bool opener_scope_allows(const PermissionSet& set, std::string_view url);

// A URL split into the parts the matchers compare. Refuses what an HTTP
// client might read differently: control characters, blanks, backslashes,
// percent signs or other odd characters in the host, bad ports.
struct ParsedUrl {
    std::string scheme;  // lower case, without ":"
    bool has_authority = false;
    bool has_userinfo = false;
    std::string host;               // lower case; IPv6 literals keep their brackets
    std::optional<unsigned> port;   // as written; none when absent or empty
    std::string rest;               // path, query and fragment as written
    unsigned effective_port() const;  // the port, else the scheme's default (0 when none)
};
std::optional<ParsedUrl> parse_url(std::string_view url);

}  // namespace cvn::config
