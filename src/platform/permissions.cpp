/*
 * Decides whether a permission set lets a window use a command, and whether a URL is inside an
 * HTTP fetch scope or the global "opener" scope. permission_allows returns the first grant for an
 * identifier whose window pattern matches the label. The two scope checks both go through
 * scope_allows, which compares each entry's "url" field using url_matches_pattern.
 */
#include "platform/permissions.h"

#include <cctype>
#include <string>
#include <vector>

#include "platform/url.h"

namespace cvn::platform {
namespace {

std::string to_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Window label patterns: '*' matches any run of characters.
bool label_matches(std::string_view pattern, std::string_view label) {
    // On a mismatch after a '*', the star takes one more label character and matching resumes from
    // there. Example: "main-*" against "main-7" sets star at 5, consumes '7', and ends with p
    // equal to the pattern's size, so it matches.
    std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
    while (l < label.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = l;
        } else if (p < pattern.size() && pattern[p] == label[l]) {
            ++p;
            ++l;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            l = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Trailing stars match an empty run, so an empty pattern matches only an empty label.
    return p == pattern.size();
}

bool scope_allows(const Scope& scope, std::string_view url) {
    auto matches = [&](const std::vector<Json>& entries) {
        for (const auto& entry : entries) {
            if (!entry.is_object()) continue;
            auto it = entry.find("url");
            if (it != entry.end() && it->is_string() && url_matches_pattern(url, it->get<std::string>()))
                return true;
        }
        return false;
    };
    // Deny wins: a URL matching both lists is refused, and an empty allow list refuses everything.
    // Entries that are not objects, or lack a string "url", are ignored.
    return matches(scope.allow) && !matches(scope.deny);
}

}  // namespace

bool url_matches_pattern(std::string_view url, std::string_view pattern) {
    const auto target = parse_url(url);
    if (!target) return false;

    // "<scheme>://*": any URL of the scheme that names a host.
    if (pattern.size() > 4 && pattern.substr(pattern.size() - 4) == "://*") {
        const auto scheme = to_lower(pattern.substr(0, pattern.size() - 4));
        return target->scheme == scheme && target->has_authority && !target->host.empty();
    }
    // "<origin>/**": any path under the origin.
    if (pattern.size() > 3 && pattern.substr(pattern.size() - 3) == "/**") {
        const auto origin = parse_url(pattern.substr(0, pattern.size() - 3));
        // The origin must be bare, with no userinfo and nothing after the host and port. Ports are
        // compared through effective_port.
        if (!origin || !origin->has_authority || origin->has_userinfo || origin->host.empty() ||
            !origin->rest.empty())
            return false;
        return target->has_authority && !target->has_userinfo && target->scheme == origin->scheme &&
               target->host == origin->host && target->effective_port() == origin->effective_port();
    }
    // "<scheme>:*": any URL of the scheme.
    if (pattern.size() > 2 && pattern.substr(pattern.size() - 2) == ":*") {
        const auto scheme_part = pattern.substr(0, pattern.size() - 2);
        if (scheme_part.find_first_of(":/") != std::string_view::npos) return false;
        return target->scheme == to_lower(scheme_part);
    }
    // Any other pattern form matches nothing.
    return false;
}

std::optional<Grant> permission_allows(const PermissionSet& set, std::string_view identifier,
                                       std::string_view window_label) {
    const auto it = set.allowed.find(std::string(identifier));
    if (it == set.allowed.end()) return std::nullopt;
    for (const auto& grant : it->second)
        if (label_matches(grant.window_pattern, window_label)) return grant;
    return std::nullopt;
}

bool fetch_scope_allows(const PermissionSet& set, std::string_view command, std::string_view url) {
    std::string identifier(command);
    // A bare command such as "fetch" becomes "plugin:http|fetch"; a name already starting with
    // "plugin:" is kept as it is.
    if (identifier.rfind("plugin:", 0) != 0) identifier = "plugin:http|" + identifier;
    const auto it = set.allowed.find(identifier);
    if (it == set.allowed.end()) return false;
    for (const auto& grant : it->second) {
        // Grants without a scope id, or whose id is not in command_scopes, cannot allow a URL.
        if (!grant.scope_id) continue;
        const auto scope = set.command_scopes.find(*grant.scope_id);
        if (scope != set.command_scopes.end() && scope_allows(scope->second, url)) return true;
    }
    return false;
}

bool opener_scope_allows(const PermissionSet& set, std::string_view url) {
    const auto it = set.global_scopes.find("opener");
    return it != set.global_scopes.end() && scope_allows(it->second, url);
}

}  // namespace cvn::platform
