#include "config/permissions.h"

#include <array>
#include <cctype>
#include <utility>
#include <vector>

namespace cvn::config {
namespace {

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

bool valid_reg_name(std::string_view host) {
    if (host.empty()) return true;  // only "file:" style URLs; no pattern accepts it
    for (char c : host)
        if (!(is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_')) return false;
    return true;
}

bool valid_ipv6_literal(std::string_view host) {  // "[...]"
    if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
    bool colon = false;
    for (char c : host.substr(1, host.size() - 2)) {
        if (c == ':') colon = true;
        else if (!(is_hex(c) || c == '.')) return false;
    }
    return colon;
}

// Window label patterns: '*' matches any run of characters.
bool label_matches(std::string_view pattern, std::string_view label) {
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
    return matches(scope.allow) && !matches(scope.deny);
}

struct GroupCommands {
    const char* group;
    std::vector<const char*> commands;
};

const std::vector<GroupCommands>& command_table() {
    static const std::vector<GroupCommands> table = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
          "supports_multiple_windows", "framework_version", "version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"global-shortcut", {"register", "unregister"}},
        {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
          "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
          "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
          "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
        {"opener", {"open_url", "reveal_item_in_dir"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"}},
        {"process", {"exit", "restart"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
          "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
          "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"updater", {"check", "download", "download_and_install", "install"}},
        {"websocket", {"connect", "send"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"activity_name", "available_monitors", "current_monitor", "cursor_position",
          "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
          "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
          "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
          "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
          "primary_monitor", "scale_factor", "scene_identifier", "set_always_on_top",
          "set_decorations", "set_focus", "set_ignore_cursor_events", "set_position", "set_size",
          "show", "start_dragging", "theme", "title"}},
    };
    return table;
}

// Scope id of each fetch command.
constexpr std::array<std::pair<const char*, int>, 5> kFetchScopes = {{
    {"fetch", 1},
    {"fetch_cancel", 2},
    {"fetch_send", 3},
    {"fetch_read_body", 4},
    {"fetch_cancel_body", 5},
}};

Json url_entry(std::string pattern) { return Json{{"url", std::move(pattern)}}; }

}  // namespace

unsigned ParsedUrl::effective_port() const {
    if (port) return *port;
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return 0;
}

std::optional<ParsedUrl> parse_url(std::string_view url) {
    for (char c : url)
        if (is_forbidden(static_cast<unsigned char>(c))) return std::nullopt;

    ParsedUrl out;
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0])) return std::nullopt;
    for (char c : url.substr(0, colon))
        if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    out.scheme = to_lower(url.substr(0, colon));

    std::string_view rest = url.substr(colon + 1);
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
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
        if (!valid_ipv6_literal(host)) return std::nullopt;
    } else {
        if (const auto c = authority.find(':'); c != std::string_view::npos) {
            host = authority.substr(0, c);
            port = authority.substr(c + 1);
        }
        if (!valid_reg_name(host)) return std::nullopt;
    }
    if (!port.empty()) {
        if (port.size() > 5) return std::nullopt;
        unsigned value = 0;
        for (char c : port) {
            if (!is_digit(c)) return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 65535) return std::nullopt;
        out.port = value;
    }
    out.host = to_lower(host);
    return out;
}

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
    return false;
}

PermissionSet resolve_permissions(const std::string& api_origin) {
    PermissionSet set;
    for (const auto& group : command_table()) {
        for (const char* command : group.commands) {
            Grant grant{"main", std::nullopt};
            if (std::string_view(group.group) == "http")
                for (const auto& [name, id] : kFetchScopes)
                    if (std::string_view(command) == name) grant.scope_id = id;
            set.allowed[std::string("plugin:") + group.group + "|" + command].push_back(grant);
        }
    }
    for (const auto& [name, id] : kFetchScopes) {
        Scope scope;
        scope.allow = {url_entry(api_origin + "/**"), url_entry("http://localhost:3000/**"),
                       url_entry("http://127.0.0.1:3000/**")};
        set.command_scopes[id] = std::move(scope);
    }
    Scope opener;
    opener.allow = {url_entry("mailto:*"), url_entry("tel:*"), url_entry("http://*"), url_entry("https://*")};
    set.global_scopes["opener"] = std::move(opener);
    return set;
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
    if (identifier.rfind("plugin:", 0) != 0) identifier = "plugin:http|" + identifier;
    const auto it = set.allowed.find(identifier);
    if (it == set.allowed.end()) return false;
    for (const auto& grant : it->second) {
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

}  // namespace cvn::config
