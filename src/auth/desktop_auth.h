// Desktop sign-in: device authorization, polling for the desktop credential,
// session refresh with credential rotation, and the credential itself in the
// operating system's credential store.
//
// Owns: the four sign-in command bodies, the API origin rule, the readers of
// the service's sign-in replies and the desktop credential entry. Touches
// only platform/http_client.h and platform/credential_store.h. Holds no
// sign-in state in memory; the credential lives in the store alone and never
// appears in an answer or an error text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credential_store.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/result.h"

namespace cvn::auth {

inline constexpr const char* CREDENTIAL_SERVICE = "com.corvane.desktop";
inline constexpr const char* CREDENTIAL_ACCOUNT = "desktop-session";
// The only window whose page may run the sign-in commands.
inline constexpr const char* SIGN_IN_WINDOW = "main";

inline constexpr const char* UNSUPPORTED_ORIGIN = "unsupported API origin";
inline constexpr const char* INVALID_CREDENTIAL = "invalid desktop credential";
inline constexpr const char* NOT_APPROVED = "desktop authorization was not approved";
inline constexpr const char* WRONG_WINDOW = "desktop sign-in is only available in the main window";

struct AuthSettings {
    // DEFAULT_API_ORIGIN: the one origin a release build talks to.
    std::string default_api_origin;
    // Test builds also accept http://localhost:<port> and http://127.0.0.1:<port>.
    bool allow_local_origins = false;
    // DESKTOP_CREDENTIAL_PREFIX: 12 ASCII characters.
    std::string credential_prefix;
    platform::HttpClientOptions http;
};

// The values fixed when the application was built.
AuthSettings build_auth_settings();

using HttpClientFactory =
    std::function<Result<std::unique_ptr<platform::HttpClient>>(const platform::HttpClientOptions&)>;

// One per process, shared by every sign-in command. Refreshes (load, request,
// then store or delete) run one at a time under its lock, so two renewals can
// never lose a rotated credential.
class DesktopAuth {
public:
    DesktopAuth(AuthSettings settings, std::shared_ptr<platform::CredentialStore> store,
                HttpClientFactory make_client);

    const AuthSettings& settings() const { return settings_; }
    platform::CredentialStore& store() { return *store_; }
    Result<std::unique_ptr<platform::HttpClient>> build_http_client() const;
    std::mutex& refresh_lock() { return refresh_lock_; }

private:
    AuthSettings settings_;
    std::shared_ptr<platform::CredentialStore> store_;
    HttpClientFactory make_client_;
    std::mutex refresh_lock_;
};

// The real thing: build-time settings, the platform's credential store and
// HTTP client.
std::shared_ptr<DesktopAuth> make_desktop_auth();

// ---- The commands (their arguments already read by the dispatcher) ----
// Each takes the label of the calling window and answers a JSON value or one
// error text.

// Answers the DeviceAuthorization record.
Result<OrderedJson> begin_desktop_auth(DesktopAuth& auth, std::string_view window_label,
                                       const std::optional<std::string>& api_origin);
// Answers a DesktopSession: signed out while the code waits for confirmation.
Result<OrderedJson> poll_desktop_auth(DesktopAuth& auth, std::string_view window_label,
                                      const std::string& device_code, const std::optional<std::string>& api_origin);
// Answers a DesktopSession.
Result<OrderedJson> refresh_desktop_session(DesktopAuth& auth, std::string_view window_label,
                                            const std::optional<std::string>& api_origin);
// Signs out: answers null; nothing stored is not an error.
Result<OrderedJson> clear_desktop_session(DesktopAuth& auth, std::string_view window_label);

// ---- Building blocks, public for tests ----

// The origin rule: absent takes the default; trailing "/" are removed; then
// only the default (and, when allowed, a loopback origin with a port) passes.
Result<std::string> normalize_api_origin(const AuthSettings& settings, const std::optional<std::string>& api_origin);

// "404 Not Found"; an unknown code gives "599 <unknown status code>".
std::string status_text(int status);

bool is_desktop_credential(const AuthSettings& settings, std::string_view text);
Result<std::unique_ptr<platform::CredentialEntry>> credential_entry(DesktopAuth& auth);
Status store_desktop_credential(DesktopAuth& auth, const std::string& credential);
Result<std::optional<std::string>> load_desktop_credential(DesktopAuth& auth);

// The session refresh shared by refresh_desktop_session and poll_desktop_auth.
Result<OrderedJson> refresh_session(DesktopAuth& auth, const std::optional<std::string>& api_origin);

OrderedJson signed_out_session();

}  // namespace cvn::auth
