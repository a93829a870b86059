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

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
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
inline constexpr const char* REFRESH_BUSY = "another session refresh is still running";

struct AuthSettings {
    // DEFAULT_API_ORIGIN: the one origin a release build talks to.
    std::string default_api_origin;
    // Test builds also accept http://localhost:<port> and http://127.0.0.1:<port>.
    bool allow_local_origins = false;
    // DESKTOP_CREDENTIAL_PREFIX: 12 ASCII characters.
    std::string credential_prefix;
    platform::HttpClientOptions http;
    // How long a refresh waits for the one in flight before it gives up:
    // longer than that refresh's own request may take.
    std::chrono::milliseconds refresh_wait{35'000};
};

// The values fixed when the application was built.
AuthSettings build_auth_settings();

using HttpClientFactory =
    std::function<Result<std::unique_ptr<platform::HttpClient>>(const platform::HttpClientOptions&)>;

// One per process, shared by every sign-in command.
//
// Refreshes (load, request, then store or delete) run one at a time, so two
// renewals can never lose a rotated credential: a refresh that finds one in
// flight for the same origin waits for it (at most refresh_wait) and answers
// its result instead of sending a request of its own.
//
// Every change of the stored credential (a rotation's compare-then-write, a
// refused credential's compare-then-delete, a sign-in's write, a sign-out's
// delete) runs under the short store lock, which is never held across a
// request, so a sign-out can never be undone by a refresh that was in flight.
class DesktopAuth {
public:
    DesktopAuth(AuthSettings settings, std::shared_ptr<platform::CredentialStore> store,
                HttpClientFactory make_client);

    const AuthSettings& settings() const { return settings_; }
    platform::CredentialStore& store() { return *store_; }
    // `stop` ends the client's requests early (the application's shutdown).
    Result<std::unique_ptr<platform::HttpClient>> build_http_client(std::stop_token stop = {}) const;
    std::mutex& store_lock() { return store_lock_; }

    // Runs `refresh` as the one refresh in flight. With `may_join`, a refresh
    // already in flight for `key` is waited for and its result answered
    // instead; any other one is waited for first. Waiting ends after
    // refresh_wait with REFRESH_BUSY.
    Result<OrderedJson> single_refresh(const std::string& key, bool may_join,
                                       const std::function<Result<OrderedJson>()>& refresh);

private:
    struct Flight;
    AuthSettings settings_;
    std::shared_ptr<platform::CredentialStore> store_;
    HttpClientFactory make_client_;
    std::mutex store_lock_;
    std::mutex flight_mutex_;
    std::condition_variable flight_done_;
    std::shared_ptr<Flight> flight_;
};

// The real thing: build-time settings, the platform's credential store and
// HTTP client.
std::shared_ptr<DesktopAuth> make_desktop_auth();

// ---- The commands (their arguments already read by the dispatcher) ----
// Each takes the label of the calling window and answers a JSON value or one
// error text. `stop` ends their requests early, as a time-out would (the
// application's shutdown: TaskPool::stopping()).

// Answers the DeviceAuthorization record.
Result<OrderedJson> begin_desktop_auth(DesktopAuth& auth, std::string_view window_label,
                                       const std::optional<std::string>& api_origin, std::stop_token stop = {});
// Answers a DesktopSession: signed out while the code waits for confirmation.
Result<OrderedJson> poll_desktop_auth(DesktopAuth& auth, std::string_view window_label,
                                      const std::string& device_code, const std::optional<std::string>& api_origin,
                                      std::stop_token stop = {});
// Answers a DesktopSession.
Result<OrderedJson> refresh_desktop_session(DesktopAuth& auth, std::string_view window_label,
                                            const std::optional<std::string>& api_origin, std::stop_token stop = {});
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

// The session refresh shared by refresh_desktop_session (which may share the
// result of a refresh in flight) and poll_desktop_auth (which may not: it
// just stored a new credential).
Result<OrderedJson> refresh_session(DesktopAuth& auth, const std::optional<std::string>& api_origin,
                                    bool may_join = true, std::stop_token stop = {});

OrderedJson signed_out_session();

}  // namespace cvn::auth
