/*
 * Checks the build-time settings and assembles the application context from them.
 * configured_settings copies the generated constants once into a static, using the built-in
 * updater key when none was generated. build_app_context_for checks the version, then the service
 * domain and the API and relay origins (inside content_security_policy), then the updater endpoint
 * and key, and returns the first failure as a "malformed build setting" error. Only when every
 * check passes does it fill the context: product fields, an optional development URL, the main
 * window, the CSP, the updater and websocket rules, assets, permissions and icon.
 */
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "config/build_settings.h"
#include "config/config.h"
#include "platform/base64.h"
#include "platform/url.h"

namespace cvn::config {
namespace {

using platform::AppContext;
using platform::AssetRecord;
using platform::is_loopback_host;
using platform::parse_url;
using platform::WindowConfig;

// Fixed product fields that build_app_context_for copies into context.product; of the product
// fields, only the version comes from the build settings.
constexpr const char* PRODUCT_NAME = "Corvane";
constexpr const char* IDENTIFIER = "com.corvane.desktop";
constexpr const char* DESCRIPTION = "Corvane desktop interview workspace";
constexpr const char* PACKAGE_NAME = "corvane-desktop";

// Public half of the product's update-signing key: base64 of the minisign
// public-key file (comment line and key line). The secret half never lives in
// this repository; a release build that signs with another key sets
// CORVANE_UPDATE_PUBKEY instead.
constexpr const char* PRODUCT_UPDATE_PUBKEY =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOTVFNDkxNkJEMTA3OUQ1QQpSV1JhblFmUmE1SGtsVktyWXhDdkc2Rk5vSnExN2J4cEpOT0NBa08waHhmRis5ZGdnWjd6MDJQbQo=";

// An empty tail always matches, because the size test passes and the empty substring compares
// equal.
bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Exact match or a true subdomain: the dot is part of the suffix, so with domain "a.b" the host
// "x.a.b" passes but "xa.b" fails.
bool under_domain(const std::string& host, const std::string& domain) {
    return host == domain || ends_with(host, "." + domain);
}

// Every check builds its failure here, so each message names the setting, quotes its value and
// says what was expected.
Error bad_setting(std::string_view name, std::string_view value, std::string_view expected) {
    return fail("malformed build setting " + std::string(name) + " \"" + std::string(value) + "\": " +
                std::string(expected));
}

// An origin: scheme, host and optional port; nothing after them. The secure
// scheme is required unless the build allows local origins and the host is
// the loopback.
Status check_origin(std::string_view name, const std::string& value, const char* secure,
                    const char* local, const BuildSettings& settings) {
    // Rejects a value that does not parse, lacks an authority, carries userinfo or has an empty
    // host. It also rejects anything after host and port (path, trailing slash, query) and a
    // trailing colon with no port.
    const std::string expected = std::string("a ") + secure + "://<host> origin under the service domain \"" +
                                 settings.service_domain + "\", without path or trailing slash";
    const auto url = parse_url(value);
    if (!url || !url->has_authority || url->has_userinfo || url->host.empty() || !url->rest.empty() ||
        ends_with(value, ":"))
        return bad_setting(name, value, expected);
    // All three conditions must hold: the build flag, the plain scheme (http or ws) and a host
    // that is_loopback_host accepts. When they do, both the scheme and the domain tests below are
    // skipped.
    const bool local_ok = settings.allow_local_origins && url->scheme == local && is_loopback_host(url->host);
    if (url->scheme != secure && !local_ok) return bad_setting(name, value, expected);
    // Origins on the secure scheme must sit on the service domain or one of its subdomains.
    if (!under_domain(url->host, settings.service_domain) && !local_ok) return bad_setting(name, value, expected);
    return {};
}

Status check_service_domain(const std::string& domain) {
    // Parses the domain as the host of an https URL and requires the parser to give it back
    // unchanged, with no port and nothing after it. So "a.b:443" and "a.b/x" fail, and so does a
    // leading or trailing dot.
    const auto url = parse_url("https://" + domain);
    if (domain.empty() || !url || url->host != domain || url->port || !url->rest.empty() || domain.front() == '.' ||
        domain.back() == '.')
        return bad_setting("CORVANE_SERVICE_DOMAIN", domain, "a lower-case host name");
    return {};
}

// Unlike the origins, the endpoint may carry a path, which must end in UPDATE_PATH. Its host is
// not tied to the service domain. Only a loopback host over http is allowed as a local exception.
Status check_update_endpoint(const BuildSettings& settings) {
    const auto& value = settings.update_endpoint;
    const std::string expected = std::string("an https://<host> URL ending in \"") + UPDATE_PATH + "\"";
    const auto url = parse_url(value);
    if (!url || !url->has_authority || url->has_userinfo || url->host.empty() || !ends_with(url->rest, UPDATE_PATH))
        return bad_setting("CORVANE_UPDATE_ENDPOINT", value, expected);
    const bool local_ok = settings.allow_local_origins && url->scheme == "http" && is_loopback_host(url->host);
    if (url->scheme != "https" && !local_ok) return bad_setting("CORVANE_UPDATE_ENDPOINT", value, expected);
    return {};
}

// The updater key: base64 of "untrusted comment: ...\n" followed by the key
// line, itself base64 of "Ed", an 8-byte key id and the 32-byte Ed25519 key.
Status check_update_pubkey(const std::string& value) {
    const auto bad = [&] {
        return bad_setting("CORVANE_UPDATE_PUBKEY", value, "base64 of a minisign public-key file");
    };
    // The decoded file must begin with the comment prefix. The key line is whatever follows the
    // first newline.
    const auto file = base64_decode(value);
    if (!file || file->rfind("untrusted comment: ", 0) != 0) return bad();
    const auto newline = file->find('\n');
    if (newline == std::string::npos) return bad();
    // Trailing CR and LF are stripped, so a file saved with Windows line endings or a final
    // newline still decodes.
    std::string key_line = file->substr(newline + 1);
    while (!key_line.empty() && (key_line.back() == '\n' || key_line.back() == '\r')) key_line.pop_back();
    const auto key = base64_decode(key_line);
    // The size must be exactly 42 bytes (2 + 8 + 32), so a truncated key or one with extra bytes
    // fails. Only this length and the two-byte tag are checked here, not the key itself.
    if (!key || key->size() != 42 || key->compare(0, 2, "Ed") != 0) return bad();
    return {};
}

// MAJOR.MINOR.PATCH with an optional pre-release or build suffix.
Status check_version(const std::string& version) {
    // Walks three digit runs separated by dots. "1.2.3-rc.1" and "1.2.3+b5" pass. "1.2" fails at
    // the missing dot, and "1.02.3" fails because of the leading zero, while a lone "0" is
    // allowed.
    std::size_t i = 0;
    for (int part = 0; part < 3; ++part) {
        const std::size_t start = i;
        while (i < version.size() && version[i] >= '0' && version[i] <= '9') ++i;
        const bool empty = i == start, leading_zero = i - start > 1 && version[start] == '0';
        if (empty || leading_zero) return bad_setting("version", version, "a semantic version");
        if (part < 2) {
            if (i >= version.size() || version[i] != '.') return bad_setting("version", version, "a semantic version");
            ++i;
        }
    }
    // After the third number, only the end of the string, '-' or '+' may follow. The suffix itself
    // is not checked.
    if (i < version.size() && version[i] != '-' && version[i] != '+')
        return bad_setting("version", version, "a semantic version");
    return {};
}

// The main window is a small frameless, transparent, content-protected bar of 352 x 82, centred
// and kept off the taskbar. It loads the development URL when one is set, otherwise the bundled
// index.html.
WindowConfig main_window_config(const std::optional<std::string>& dev_url) {
    WindowConfig w;
    w.label = "main";
    w.url = dev_url ? *dev_url : "index.html";
    w.title = PRODUCT_NAME;
    w.create = true;
    w.width = 352;
    w.height = 82;
    w.min_width = 320;
    w.min_height = 72;
    w.center = true;
    w.resizable = w.maximizable = w.minimizable = w.closable = true;
    w.fullscreen = w.maximized = false;
    w.focus = w.focusable = w.visible = true;
    w.transparent = true;
    w.decorations = false;
    w.shadow = false;
    w.always_on_top = w.always_on_bottom = w.visible_on_all_workspaces = false;
    w.content_protected = true;
    w.skip_taskbar = true;
    w.drag_drop_enabled = true;
    w.accept_first_mouse = true;
    w.zoom_hotkeys_enabled = false;
    return w;
}

}  // namespace

// The static is initialised once on first call, and that initialisation is thread-safe under
// C++11. The returned reference stays valid for the whole program.
const std::string& product_update_pubkey() {
    static const std::string key = PRODUCT_UPDATE_PUBKEY;
    return key;
}

// Built once from the generated constants. An empty generated key falls back to the built-in one,
// so a build sets CORVANE_UPDATE_PUBKEY only when it signs with another key.
const BuildSettings& configured_settings() {
    static const BuildSettings settings = [] {
        BuildSettings s;
        s.version = generated::VERSION;
        s.api_origin = generated::API_ORIGIN;
        s.relay_origin = generated::RELAY_ORIGIN;
        s.service_domain = generated::SERVICE_DOMAIN;
        s.update_endpoint = generated::UPDATE_ENDPOINT;
        s.update_pubkey = generated::UPDATE_PUBKEY;
        if (s.update_pubkey.empty()) s.update_pubkey = PRODUCT_UPDATE_PUBKEY;
        s.credential_prefix = generated::CREDENTIAL_PREFIX;
        s.allow_local_origins = generated::ALLOW_LOCAL_ORIGINS;
        s.dev_server = generated::DEV_SERVER;
        return s;
    }();
    return settings;
}

Result<std::string> content_security_policy(const BuildSettings& settings) {
    // The service domain is checked first, since both origin checks compare hosts against it. The
    // connect-src then lists exactly these two origins besides 'self'.
    if (auto st = check_service_domain(settings.service_domain); !st) return Error{st.error()};
    if (auto st = check_origin("CORVANE_API_ORIGIN", settings.api_origin, "https", "http", settings); !st)
        return Error{st.error()};
    if (auto st = check_origin("CORVANE_RELAY_ORIGIN", settings.relay_origin, "wss", "ws", settings); !st)
        return Error{st.error()};
    return "default-src 'self'; connect-src 'self' " + settings.api_origin + " " + settings.relay_origin +
           "; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'";
}

Result<AppContext> build_app_context_for(const BuildSettings& settings, AssetRecord assets) {
    // Checks run in this order and the first failure is returned, so a bad version hides any later
    // errors.
    if (auto st = check_version(settings.version); !st) return Error{st.error()};
    auto csp = content_security_policy(settings);
    if (!csp) return Error{csp.error()};
    if (auto st = check_update_endpoint(settings); !st) return Error{st.error()};
    if (auto st = check_update_pubkey(settings.update_pubkey); !st) return Error{st.error()};

    AppContext context;
    context.product = {PRODUCT_NAME, settings.version, IDENTIFIER, DESCRIPTION, PACKAGE_NAME};
    if (settings.dev_server) {
        // The development URL must parse with an authority and a host. Without a dev server,
        // dev_url stays unset and the window loads index.html.
        const auto dev = parse_url(DEV_SERVER_URL);
        if (!dev || !dev->has_authority || dev->host.empty())
            return bad_setting("development URL", DEV_SERVER_URL, "an http URL");
        context.dev_url = DEV_SERVER_URL;
    }
    context.main_window = main_window_config(context.dev_url);
    context.csp = std::move(csp).value();
    context.updater.endpoints = {settings.update_endpoint};
    context.updater.pubkey = settings.update_pubkey;
    context.updater.windows_install_mode = "passive";
    context.updater.allow_local = settings.allow_local_origins;
    context.websocket.service_domain = settings.service_domain;
    context.websocket.allow_local = settings.allow_local_origins;
    context.assets = std::move(assets);
    // Permissions are derived from the API origin, which content_security_policy has already
    // checked.
    context.permissions = resolve_permissions(settings.api_origin);
    context.window_icon = default_window_icon();
    return context;
}

Result<AppContext> build_app_context() { return build_app_context_for(configured_settings(), embedded_assets()); }

}  // namespace cvn::config
