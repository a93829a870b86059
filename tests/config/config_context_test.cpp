// The application context: policy text, product record, window "main",
// updater settings, refusal of malformed constants, and the window icon.
#include <gtest/gtest.h>

#include <string>

#include "config/config.h"

namespace cvn::config {
namespace {

using platform::AppContext;
using platform::WindowConfig;

BuildSettings product_settings() {
    BuildSettings s;
    s.version = "0.1.17";
    s.api_origin = "https://apps.corvane.com";
    s.relay_origin = "wss://asr-edge.corvane.com";
    s.service_domain = "corvane.com";
    s.update_endpoint = "https://releases.corvane.com/desktop/latest-{{target}}.json";
    s.update_pubkey = product_update_pubkey();
    return s;
}

BuildSettings loopback_settings() {
    BuildSettings s = product_settings();
    s.api_origin = "http://127.0.0.1:3000";
    s.relay_origin = "ws://127.0.0.1:3001";
    s.service_domain = "127.0.0.1";
    s.update_endpoint = "http://127.0.0.1:3000/desktop/latest-{{target}}.json";
    s.allow_local_origins = true;
    return s;
}

TEST(ConfigPolicy, ProductAndLoopbackTexts) {
    const auto product = content_security_policy(product_settings());
    ASSERT_TRUE(product.ok()) << product.error();
    EXPECT_EQ(product.value(),
              "default-src 'self'; connect-src 'self' https://apps.corvane.com wss://asr-edge.corvane.com; "
              "img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'");
    EXPECT_EQ(product.value().size(), 152u);

    const auto loopback = content_security_policy(loopback_settings());
    ASSERT_TRUE(loopback.ok()) << loopback.error();
    EXPECT_EQ(loopback.value(),
              "default-src 'self'; connect-src 'self' http://127.0.0.1:3000 ws://127.0.0.1:3001; "
              "img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'");
}

TEST(ConfigPolicy, MalformedOriginsAreErrors) {
    struct Case {
        const char* what;
        void (*edit)(BuildSettings&);
    };
    const Case cases[] = {
        {"api with trailing slash", [](BuildSettings& s) { s.api_origin += "/"; }},
        {"api with path", [](BuildSettings& s) { s.api_origin += "/api"; }},
        {"api over plain http", [](BuildSettings& s) { s.api_origin = "http://apps.corvane.com"; }},
        {"api with user info", [](BuildSettings& s) { s.api_origin = "https://x@apps.corvane.com"; }},
        {"api on another domain", [](BuildSettings& s) { s.api_origin = "https://apps.example.com"; }},
        {"api not a URL", [](BuildSettings& s) { s.api_origin = "apps.corvane.com"; }},
        {"relay unencrypted", [](BuildSettings& s) { s.relay_origin = "ws://asr-edge.corvane.com"; }},
        {"relay on another domain", [](BuildSettings& s) { s.relay_origin = "wss://relay.example.com"; }},
        {"relay merely ending in the domain", [](BuildSettings& s) { s.relay_origin = "wss://evilcorvane.com"; }},
        {"loopback without the local option", [](BuildSettings& s) {
             s = loopback_settings();
             s.allow_local_origins = false;
         }},
        {"local option does not admit other hosts", [](BuildSettings& s) {
             s.allow_local_origins = true;
             s.api_origin = "http://apps.corvane.com";
         }},
        {"empty service domain", [](BuildSettings& s) { s.service_domain = ""; }},
    };
    for (const auto& c : cases) {
        BuildSettings s = product_settings();
        c.edit(s);
        const auto csp = content_security_policy(s);
        EXPECT_FALSE(csp.ok()) << c.what;
        EXPECT_FALSE(build_app_context_for(s, {}).ok()) << c.what;
    }
}

TEST(ConfigContext, ProductRecordWindowAndUpdater) {
    const auto built = build_app_context_for(product_settings(), {});
    ASSERT_TRUE(built.ok()) << built.error();
    const AppContext& c = built.value();

    EXPECT_EQ(c.product.name, "Corvane");
    EXPECT_EQ(c.product.version, "0.1.17");
    EXPECT_EQ(c.product.identifier, "com.corvane.desktop");
    EXPECT_EQ(c.product.description, "Corvane desktop interview workspace");
    EXPECT_EQ(c.product.package_name, "corvane-desktop");
    EXPECT_FALSE(c.dev_url.has_value());

    const WindowConfig& w = c.main_window;
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Corvane");
    EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(352.0, 82.0));
    EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(320.0, 72.0));
    EXPECT_TRUE(w.create && w.center && w.focus && w.focusable && w.visible);
    EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
    EXPECT_TRUE(w.transparent && w.content_protected && w.skip_taskbar);
    EXPECT_TRUE(w.drag_drop_enabled && w.accept_first_mouse);
    EXPECT_FALSE(w.decorations || w.shadow || w.always_on_top || w.always_on_bottom);
    EXPECT_FALSE(w.fullscreen || w.maximized || w.visible_on_all_workspaces || w.zoom_hotkeys_enabled);

    EXPECT_EQ(c.updater.endpoints,
              std::vector<std::string>{"https://releases.corvane.com/desktop/latest-{{target}}.json"});
    EXPECT_EQ(c.updater.pubkey.size(), 152u);
    EXPECT_EQ(c.updater.windows_install_mode, "passive");
    EXPECT_EQ(c.permissions.allowed.size(), 118u);
    EXPECT_EQ(c.window_icon.rgba.size(), 4096u);
}

TEST(ConfigContext, DevelopmentBuildLoadsTheDevServer) {
    BuildSettings s = product_settings();
    s.dev_server = true;
    const auto built = build_app_context_for(s, {});
    ASSERT_TRUE(built.ok()) << built.error();
    EXPECT_EQ(built.value().dev_url, std::optional<std::string>("http://localhost:1420/"));
    EXPECT_EQ(built.value().main_window.url, "http://localhost:1420/");
}

TEST(ConfigContext, MalformedConstantsAreErrors) {
    struct Case {
        const char* what;
        void (*edit)(BuildSettings&);
    };
    const Case cases[] = {
        {"version not semantic", [](BuildSettings& s) { s.version = "0.1"; }},
        {"version with leading zero", [](BuildSettings& s) { s.version = "0.01.17"; }},
        {"endpoint with another path", [](BuildSettings& s) { s.update_endpoint = "https://releases.corvane.com/latest.json"; }},
        {"endpoint over plain http", [](BuildSettings& s) {
             s.update_endpoint = "http://releases.corvane.com/desktop/latest-{{target}}.json";
         }},
        {"pubkey not base64", [](BuildSettings& s) { s.update_pubkey = "not a key!"; }},
        {"pubkey of a plain text", [](BuildSettings& s) { s.update_pubkey = "aGVsbG8gd29ybGQK"; }},
        {"empty pubkey", [](BuildSettings& s) { s.update_pubkey = ""; }},
    };
    for (const auto& c : cases) {
        BuildSettings s = product_settings();
        c.edit(s);
        const auto built = build_app_context_for(s, {});
        EXPECT_FALSE(built.ok()) << c.what;
        if (!built.ok()) {
            EXPECT_NE(built.error().find("malformed"), std::string::npos) << built.error();
        }
    }
}

// The settings reach the code as the build was configured with them.
TEST(ConfigContext, ThisBuildsSettingsAreTheConfiguredOnes) {
    const BuildSettings& s = configured_settings();
    EXPECT_EQ(s.api_origin, CVN_TEST_API_ORIGIN);
    EXPECT_EQ(s.relay_origin, CVN_TEST_RELAY_ORIGIN);
    EXPECT_EQ(s.service_domain, CVN_TEST_SERVICE_DOMAIN);
    EXPECT_EQ(s.update_endpoint, CVN_TEST_UPDATE_ENDPOINT);
    EXPECT_EQ(s.allow_local_origins, CVN_TEST_ALLOW_LOCAL_ORIGINS);
    EXPECT_EQ(s.version, CVN_TEST_VERSION);
}

TEST(ConfigContext, ThisBuildsContextBuilds) {
    const auto built = build_app_context();
    ASSERT_TRUE(built.ok()) << built.error();
    EXPECT_EQ(built.value().product.version, "0.1.17");
    EXPECT_EQ(built.value().csp, content_security_policy(configured_settings()).value());
}

TEST(ConfigIcon, RoundedSquareWithMonogram) {
    const auto icon = default_window_icon();
    ASSERT_EQ(icon.width, 32u);
    ASSERT_EQ(icon.height, 32u);
    ASSERT_EQ(icon.rgba.size(), 32u * 32u * 4u);
    auto px = [&](int x, int y) { return &icon.rgba[(y * 32 + x) * 4]; };
    auto rgba = [&](int x, int y) {
        const auto* p = px(x, y);
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };

    for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(px(x, y)[3], 0) << x << "," << y;
    EXPECT_EQ(rgba(16, 1), (std::vector<int>{0x2B, 0xD4, 0xA8, 255}));   // plain fill above the ring
    EXPECT_EQ(rgba(26, 16), (std::vector<int>{0x2B, 0xD4, 0xA8, 255}));  // right of the dot
    EXPECT_EQ(rgba(8, 16), (std::vector<int>{0x07, 0x11, 0x0E, 255}));   // the ring's left side
    EXPECT_EQ(rgba(22, 16), (std::vector<int>{0x07, 0x11, 0x0E, 255}));  // the dot in the opening

    // Antialiased: the corners fade through partial coverage.
    int partial = 0;
    for (int i = 0; i < 32 * 32; ++i)
        if (icon.rgba[i * 4 + 3] > 0 && icon.rgba[i * 4 + 3] < 255) ++partial;
    EXPECT_GT(partial, 8);
}

}  // namespace
}  // namespace cvn::config
