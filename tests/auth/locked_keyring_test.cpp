// A locked keyring is an error for every operation, never "nothing stored"
// and never a sign-out that claims success. Runs in a keyring of its own,
// since the collection stays locked afterwards.
#include <gtest/gtest.h>

#include <cstdlib>

#include "auth/desktop_auth.h"
#include "loopback_server.h"

namespace cvn::auth {
namespace {

using test::LoopbackServer;
using test::Recorded;
using test::Reply;

const char* const KEYRING_LOCKED = "the keyring holding the desktop credential is locked";

void lock_login_collection() {
    // The daemon locks on request; `secret-tool lock` would crash here.
    ASSERT_EQ(std::system("gdbus call --session --dest org.freedesktop.secrets "
                          "--object-path /org/freedesktop/secrets "
                          "--method org.freedesktop.Secret.Service.Lock "
                          "\"[objectpath '/org/freedesktop/secrets/collection/login']\" >/dev/null"),
              0);
}

TEST(LockedKeyring, EveryOperationFails) {
    LoopbackServer server([](const Recorded&) {
        return Reply{200, R"({"status":"approved","token":"cvn_desktop_new","expiresAt":1})"};
    });
    AuthSettings settings;
    settings.default_api_origin = server.origin();
    settings.allow_local_origins = true;
    settings.credential_prefix = "cvn_desktop_";
    DesktopAuth auth(settings, platform::make_credential_store(),
                     [](const platform::HttpClientOptions& o) { return platform::make_http_client(o); });
    ASSERT_TRUE(store_desktop_credential(auth, "cvn_desktop_old").ok());

    lock_login_collection();

    const auto loaded = load_desktop_credential(auth);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), "the keyring holding the desktop credential is locked");

    const std::string locked = KEYRING_LOCKED;
    const auto refreshed = refresh_desktop_session(auth, "main", std::nullopt);
    EXPECT_FALSE(refreshed.ok());
    EXPECT_EQ(refreshed.ok() ? "" : refreshed.error(), locked);
    const auto cleared = clear_desktop_session(auth, "main");
    EXPECT_EQ(cleared.ok() ? "" : cleared.error(), locked);
    EXPECT_EQ(store_desktop_credential(auth, "cvn_desktop_other").error(), locked);
    // The approved sign-in cannot be stored: an error, and no refresh is made.
    const auto polled = poll_desktop_auth(auth, "main", "dc", std::nullopt);
    EXPECT_EQ(polled.ok() ? "" : polled.error(), locked);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/api/desktop/auth/token");
}

// With no entry at all, a locked collection still cannot be read as
// "signed out". Needs a keyring of its own as well.
TEST(LockedKeyringEmpty, LoadAndClearFail) {
    AuthSettings settings;
    settings.default_api_origin = "http://127.0.0.1:1";
    settings.credential_prefix = "cvn_desktop_";
    DesktopAuth auth(settings, platform::make_credential_store(), {});
    ASSERT_TRUE(load_desktop_credential(auth).ok());
    lock_login_collection();
    const auto loaded = load_desktop_credential(auth);
    EXPECT_EQ(loaded.ok() ? "signed out" : loaded.error(), KEYRING_LOCKED);
    const auto cleared = clear_desktop_session(auth, "main");
    EXPECT_EQ(cleared.ok() ? "null" : cleared.error(), KEYRING_LOCKED);
}

}  // namespace
}  // namespace cvn::auth
