// The matchers the framework consults on every platform command of the page:
// which window may call a command, and whether a URL lies inside the fetch
// scope or the URL opener's scope of the permission set (platform/app_context.h).
//
// URLs are parsed (platform/url.h), never compared as string prefixes: a
// host that merely begins with an allowed host, or hides behind user info,
// does not match. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "platform/app_context.h"

namespace cvn::platform {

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

}  // namespace cvn::platform
