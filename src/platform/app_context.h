// AppContext: everything the framework needs that is fixed when the
// executable is built: the product record, the window definitions, the page's
// security policy and embedded files, the permission set of the page's
// platform commands and the updater settings. The framework owns these types
// and only reads them; the application configuration (config/) fills them
// once at start-up.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/tray.h"

namespace cvn::platform {

struct ProductRecord {
    std::string name;         // "Corvane"
    std::string version;      // "0.1.17"
    std::string identifier;   // "com.corvane.desktop"
    std::string description;
    std::string package_name;
};

struct WindowConfig {
    std::string label;
    std::string url;    // page path inside the embedded files, or the dev server URL
    std::string title;
    bool create = true;
    double width = 0, height = 0;          // logical pixels
    double min_width = 0, min_height = 0;  // logical pixels
    bool center = false;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool fullscreen = false, maximized = false;
    bool focus = true, focusable = true, visible = true;
    bool transparent = false, decorations = true, shadow = true;
    bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
    bool content_protected = false, skip_taskbar = false;
    bool drag_drop_enabled = true, accept_first_mouse = true;
    bool zoom_hotkeys_enabled = false;
    // Until its page has first painted, the window shows a small busy sign
    // at its top centre (a window the user waits for while its page loads).
    bool busy_until_painted = false;
};

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
    std::string windows_install_mode;
    // Package URLs may be http on the loopback (test builds).
    bool allow_local = false;
    // Limits of a package download: its size, and the time without a byte.
    long long max_package_bytes = 256LL * 1024 * 1024;
    int stall_timeout_ms = 30'000;
};

// The reach of the page's websocket service: wss: to the service domain and
// its subdomains; ws: to the loopback too when `allow_local` (test builds).
struct WebSocketSettings {
    std::string service_domain;
    bool allow_local = false;
    int handshake_timeout_ms = 15'000;  // the opening handshake's limit
};

struct EmbeddedFile {
    std::string path;      // from the page's root: "/index.html"
    std::string resource;  // Qt resource path of its bytes
    std::string mime;
    // "'sha256-...'" of each inline script of an HTML document (none for the
    // built page; listed so that the policy could admit them).
    std::vector<std::string> inline_script_hashes;
};

struct AssetRecord {
    std::vector<EmbeddedFile> files;
    // "'sha256-...'" of every script file, in file order.
    std::vector<std::string> script_hashes;
    const EmbeddedFile* find(const std::string& path) const {
        for (const auto& f : files)
            if (f.path == path) return &f;
        return nullptr;
    }
};

// Permissions of the page's platform commands ("plugin:<group>|<command>"):
// which windows may call each command, and the URL scopes the services check
// on the arguments (platform/permissions.h holds the matchers).
struct Grant {
    std::string window_pattern;     // always "main"
    std::optional<int> scope_id;    // fetch commands only
};

struct Scope {
    std::vector<Json> allow;  // {"url": pattern}
    std::vector<Json> deny;
};

struct PermissionSet {
    std::map<std::string, std::vector<Grant>> allowed;  // "plugin:group|command"
    std::map<int, Scope> command_scopes;
    std::map<std::string, Scope> global_scopes;         // by group
};

struct AppContext {
    ProductRecord product;
    std::optional<std::string> dev_url;  // set in development builds only
    WindowConfig main_window;
    std::string csp;  // the configured policy, without script hashes
    UpdaterSettings updater;
    WebSocketSettings websocket;
    AssetRecord assets;
    PermissionSet permissions;
    RgbaImage window_icon;  // 32 x 32
};

}  // namespace cvn::platform
