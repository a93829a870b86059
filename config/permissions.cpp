/*
 * Builds the page's permission set from a fixed table of command groups. resolve_permissions walks
 * the table once and grants every command to window "main" under the key
 * "plugin:{group}|{command}". Only the http fetch commands get a scope id, looked up in
 * FETCH_SCOPES. It then fills each of those scope ids with the same URL allow-list built from
 * api_origin, and gives the opener a global scope of URL schemes.
 */
#include "config/permissions.h"

#include <array>
#include <utility>
#include <vector>

namespace cvn::config {
namespace {

using platform::Grant;
using platform::PermissionSet;
using platform::Scope;

// One plugin group name and its command names; both are joined into the permission key.
struct GroupCommands {
    const char* group;
    std::vector<const char*> commands;
};

// A function-local static, so the table is built on the first call and the returned reference
// stays valid for the program's lifetime.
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
constexpr std::array<std::pair<const char*, int>, 5> FETCH_SCOPES = {{
    {"fetch", 1},
    {"fetch_cancel", 2},
    {"fetch_send", 3},
    {"fetch_read_body", 4},
    {"fetch_cancel_body", 5},
}};

// A scope entry is a JSON object with a single "url" field holding the pattern.
Json url_entry(std::string pattern) { return Json{{"url", std::move(pattern)}}; }

}  // namespace

// For example, group "http" and command "fetch_send" yield the key "plugin:http|fetch_send" with a
// grant of scope id 3.
PermissionSet resolve_permissions(const std::string& api_origin) {
    PermissionSet set;
    for (const auto& group : command_table()) {
        for (const char* command : group.commands) {
            // Window "main" only; no scope unless a fetch command below sets one.
            Grant grant{"main", std::nullopt};
            // Only the http group is searched, so a command in another group that shares a fetch
            // name keeps no scope.
            if (std::string_view(group.group) == "http")
                for (const auto& [name, id] : FETCH_SCOPES)
                    if (std::string_view(command) == name) grant.scope_id = id;
            // Grants are appended, so a command listed twice in a group would hold two grants
            // under one key.
            set.allowed[std::string("plugin:") + group.group + "|" + command].push_back(grant);
        }
    }
    // Every fetch scope id gets its own copy of the same allow-list: the API origin and the local
    // development server on port 3000, as both localhost and 127.0.0.1.
    for (const auto& [name, id] : FETCH_SCOPES) {
        Scope scope;
        scope.allow = {url_entry(api_origin + "/**"), url_entry("http://localhost:3000/**"),
                       url_entry("http://127.0.0.1:3000/**")};
        set.command_scopes[id] = std::move(scope);
    }
    Scope opener;
    // The opener's scope is global, not tied to a command id, and admits any mailto, tel, http or
    // https URL.
    opener.allow = {url_entry("mailto:*"), url_entry("tel:*"), url_entry("http://*"), url_entry("https://*")};
    set.global_scopes["opener"] = std::move(opener);
    return set;
}

}  // namespace cvn::config
