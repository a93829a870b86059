// The page's permission set and the URL scopes of fetch and opener.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "config/permissions.h"
#include "platform/permissions.h"

namespace cvn::config {
namespace {

using platform::Grant;
using platform::PermissionSet;
using platform::Scope;
using platform::fetch_scope_allows;
using platform::opener_scope_allows;
using platform::permission_allows;
using platform::url_matches_pattern;

const PermissionSet& product_set() {
    static const PermissionSet set = resolve_permissions("https://apps.corvane.com");
    return set;
}

TEST(ConfigPermissions, OneHundredEighteenCommandsForMainOnly) {
    const auto& set = product_set();
    EXPECT_EQ(set.allowed.size(), 118u);

    std::map<std::string, int> per_group;
    for (const auto& [identifier, grants] : set.allowed) {
        ASSERT_EQ(identifier.rfind("plugin:", 0), 0u) << identifier;
        const auto bar = identifier.find('|');
        ASSERT_NE(bar, std::string::npos) << identifier;
        ++per_group[identifier.substr(7, bar - 7)];
        ASSERT_EQ(grants.size(), 1u) << identifier;
        EXPECT_EQ(grants[0].window_pattern, "main") << identifier;
        EXPECT_EQ(grants[0].scope_id.has_value(), identifier.rfind("plugin:http|", 0) == 0) << identifier;

        EXPECT_TRUE(permission_allows(set, identifier, "main").has_value()) << identifier;
        EXPECT_FALSE(permission_allows(set, identifier, "capture-region").has_value()) << identifier;
    }
    const std::map<std::string, int> expected = {
        {"app", 8},       {"event", 4},     {"global-shortcut", 2}, {"http", 5},     {"image", 5},
        {"menu", 22},     {"opener", 2},    {"path", 8},            {"process", 2},  {"resources", 1},
        {"tray", 12},     {"updater", 4},   {"websocket", 2},       {"webview", 4},  {"window", 37},
    };
    EXPECT_EQ(per_group, expected);
}

TEST(ConfigPermissions, CommandsOutsideTheListAreRefused) {
    for (const char* id : {"plugin:window|close", "plugin:window|destroy", "plugin:window|create",
                           "plugin:window|center", "plugin:window|minimize", "plugin:window|maximize",
                           "plugin:window|set_min_size", "plugin:window|set_max_size", "plugin:window|unminimize",
                           "plugin:dialog|open", "plugin:dialog|save", "plugin:fs|read_file",
                           "plugin:window|Show", "window|show", "plugin:window|show ", ""})
        EXPECT_FALSE(permission_allows(product_set(), id, "main").has_value()) << id;
    EXPECT_TRUE(permission_allows(product_set(), "plugin:window|show", "main").has_value());
    EXPECT_FALSE(permission_allows(product_set(), "plugin:window|show", "Main").has_value());
    EXPECT_FALSE(permission_allows(product_set(), "plugin:window|show", "").has_value());
}

TEST(ConfigPermissions, FetchScopesAndOpenerScope) {
    const auto& set = product_set();
    const std::map<std::string, int> ids = {
        {"fetch", 1}, {"fetch_cancel", 2}, {"fetch_send", 3}, {"fetch_read_body", 4}, {"fetch_cancel_body", 5}};
    for (const auto& [command, id] : ids)
        EXPECT_EQ(set.allowed.at("plugin:http|" + command).at(0).scope_id, std::optional<int>(id)) << command;

    ASSERT_EQ(set.command_scopes.size(), 5u);
    for (const auto& [id, scope] : set.command_scopes) {
        EXPECT_EQ(Json(scope.allow), Json::parse(R"([{"url": "https://apps.corvane.com/**"},
                                                     {"url": "http://localhost:3000/**"},
                                                     {"url": "http://127.0.0.1:3000/**"}])"))
            << id;
        EXPECT_TRUE(scope.deny.empty());
    }
    ASSERT_EQ(set.global_scopes.size(), 1u);
    const auto& opener = set.global_scopes.at("opener");
    EXPECT_EQ(Json(opener.allow),
              Json::parse(R"([{"url": "mailto:*"}, {"url": "tel:*"}, {"url": "http://*"}, {"url": "https://*"}])"));
    EXPECT_TRUE(opener.deny.empty());
}

TEST(ConfigPermissions, FetchUrls) {
    const struct {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://apps.corvane.com/api/desktop/auth/device", true},
        {"https://apps.corvane.com", true},
        {"https://apps.corvane.com/", true},
        {"https://apps.corvane.com?x=1#y", true},
        {"HTTPS://Apps.Corvane.COM/api", true},
        {"https://apps.corvane.com:443/api", true},  // the default port equals the absent one
        {"http://localhost:3000/api/me", true},
        {"http://127.0.0.1:3000/", true},
        {"http://127.0.0.1:3000", true},
        // Look-alikes that a prefix comparison would let through.
        {"https://apps.corvane.com.evil.test/", false},
        {"https://apps.corvane.com@evil.test/", false},
        {"https://apps.corvane.com:443@evil.test/", false},
        {"https://apps.corvane.com\\@evil.test/", false},
        {"https://apps.corvane.com%2eevil.test/", false},
        {"https://user:pw@apps.corvane.com/api", false},
        {"https://evilapps.corvane.com/", false},
        {"https://apps.corvane.com./", false},
        // Other origins.
        {"http://apps.corvane.com/api", false},  // plain http to the API host
        {"http://apps.corvane.com:443/api", false},
        {"https://apps.corvane.com:8443/api", false},
        {"wss://apps.corvane.com/", false},
        {"http://127.0.0.1:3001/", false},
        {"http://127.0.0.1/", false},
        {"http://localhost:3000.evil.test/", false},
        {"https://evil.test/", false},
        // Not URLs, or URLs an HTTP client could read differently.
        {" https://apps.corvane.com/", false},
        {"https://apps.corvane.com /", false},
        {"https://apps.corvane.com/\n", false},
        {"//apps.corvane.com/api", false},
        {"https:apps.corvane.com/api", false},
        {"https://apps.corvane.com:99999/", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fetch_scope_allows(product_set(), "plugin:http|fetch", c.url), c.allowed) << c.url;
        EXPECT_EQ(fetch_scope_allows(product_set(), "fetch_read_body", c.url), c.allowed) << c.url;
    }
    EXPECT_FALSE(fetch_scope_allows(product_set(), "plugin:window|show", "https://apps.corvane.com/"));
    EXPECT_FALSE(fetch_scope_allows(product_set(), "fetch_everything", "https://apps.corvane.com/"));
}

TEST(ConfigPermissions, OpenerUrls) {
    const struct {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://apps.corvane.com/zh/app/knowledge", true},
        {"https://example.test/", true},
        {"http://example.test", true},
        {"HTTPS://EXAMPLE.TEST/", true},
        {"mailto:support@corvane.com", true},
        {"tel:+861234567", true},
        {"file:///etc/passwd", false},
        {"file://host/share", false},
        {"javascript:alert(1)", false},
        {"data:text/html,hi", false},
        {"ftp://example.test/", false},
        {"ms-settings:privacy", false},
        {"https://", false},
        {"https:example.test", false},
        {"mailto", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(opener_scope_allows(product_set(), c.url), c.allowed) << c.url;
}

TEST(ConfigPermissions, PatternForms) {
    const struct {
        const char* url;
        const char* pattern;
        bool match;
    } cases[] = {
        {"http://127.0.0.1/x", "http://127.0.0.1:80/**", true},
        {"http://127.0.0.1:80/x", "http://127.0.0.1/**", true},
        {"http://[::1]:3000/x", "http://[::1]:3000/**", true},
        {"http://[::1]:3001/x", "http://[::1]:3000/**", false},
        {"https://a.test/x", "https://a.test/x/**", false},  // origin patterns only
        {"https://a.test/x", "https://a.test/x", false},     // no exact-URL form
        {"https://a.test/x", "https://*", true},
        {"https://a.test/x", "https:*", true},
        {"tel:1", "tel://*", false},
        {"mailto:a@b.test", "MAILTO:*", true},
        {"https://a.test/", "*", false},
        {"https://a.test/", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(url_matches_pattern(c.url, c.pattern), c.match) << c.url << " ~ " << c.pattern;
}

TEST(ConfigPermissions, DenyEntriesWinAndLabelPatterns) {
    PermissionSet set;
    set.allowed["plugin:http|fetch"] = {Grant{"overlay-*", 7}};
    Scope scope;
    scope.allow = {Json{{"url", "https://a.test/**"}}};
    scope.deny = {Json{{"url", "https://a.test:443/**"}}};
    set.command_scopes[7] = scope;

    EXPECT_TRUE(permission_allows(set, "plugin:http|fetch", "overlay-1").has_value());
    EXPECT_FALSE(permission_allows(set, "plugin:http|fetch", "main").has_value());
    EXPECT_FALSE(fetch_scope_allows(set, "fetch", "https://a.test/x"));
    EXPECT_FALSE(opener_scope_allows(set, "https://a.test/"));  // no opener scope at all
}

}  // namespace
}  // namespace cvn::config
