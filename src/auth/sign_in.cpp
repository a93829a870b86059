// The sign-in commands: device authorization, token poll and session refresh.
#include <mutex>
#include <utility>

#include "auth/desktop_auth.h"
#include "auth/reply_records.h"

namespace cvn::auth {
namespace {

constexpr const char* DEVICE_PATH = "/api/desktop/auth/device";
constexpr const char* TOKEN_PATH = "/api/desktop/auth/token";
constexpr const char* REFRESH_PATH = "/api/desktop/auth/refresh";

bool is_success(int status) { return status >= 200 && status <= 299; }

Error decode_error(const std::string& url) { return fail("error decoding response body for url (" + url + ")"); }

OrderedJson signed_in_session(const SessionRefresh& reply) {
    OrderedJson session = OrderedJson::object();
    session["authenticated"] = true;
    session["accessToken"] = reply.access_token;
    session["accessTokenExpiresAt"] = reply.access_token_expires_at;
    session["sessionExpiresAt"] = reply.session_expires_at;
    return session;
}

// Replaces the stored credential with `rotated` only while it still is the
// one that was sent: a sign-in or sign-out that happened meanwhile wins.
Status replace_sent_credential(DesktopAuth& auth, const std::string& sent, const std::string& rotated) {
    if (!is_desktop_credential(auth.settings(), rotated)) return fail(INVALID_CREDENTIAL);
    auto entry = credential_entry(auth);
    if (!entry) return fail(entry.error());
    auto current = entry.value()->read();
    if (!current) return fail(current.error());
    if (!current.value() || *current.value() != sent) return {};
    return entry.value()->write(rotated);
}

// After a 401: deletes the stored credential when it is the one that was
// refused. The outcome of the deletion is dropped.
Status delete_sent_credential(DesktopAuth& auth, const std::string& sent) {
    auto entry = credential_entry(auth);
    if (!entry) return fail(entry.error());
    auto current = entry.value()->read();
    if (current && current.value() && *current.value() == sent) (void)entry.value()->remove();
    return {};
}

}  // namespace

DesktopAuth::DesktopAuth(AuthSettings settings, std::shared_ptr<platform::CredentialStore> store,
                         HttpClientFactory make_client)
    : settings_(std::move(settings)), store_(std::move(store)), make_client_(std::move(make_client)) {}

Result<std::unique_ptr<platform::HttpClient>> DesktopAuth::build_http_client() const {
    if (!make_client_) return fail("error building client");
    return make_client_(settings_.http);
}

OrderedJson signed_out_session() {
    OrderedJson session = OrderedJson::object();
    session["authenticated"] = false;
    session["accessToken"] = nullptr;
    session["accessTokenExpiresAt"] = nullptr;
    session["sessionExpiresAt"] = nullptr;
    return session;
}

namespace {

// A client and the endpoint's URL on the accepted origin, the two checks
// every sign-in request starts with.
struct Endpoint {
    std::unique_ptr<platform::HttpClient> client;
    std::string url;
};

Result<Endpoint> open_endpoint(const DesktopAuth& auth, const std::optional<std::string>& api_origin,
                               std::string_view path) {
    auto client = auth.build_http_client();
    if (!client) return fail(client.error());
    auto origin = normalize_api_origin(auth.settings(), api_origin);
    if (!origin) return fail(origin.error());
    return Endpoint{std::move(client).value(), origin.value() + std::string(path)};
}

}  // namespace

Result<OrderedJson> begin_desktop_auth(DesktopAuth& auth, std::string_view window_label,
                                       const std::optional<std::string>& api_origin) {
    if (window_label != SIGN_IN_WINDOW) return fail(WRONG_WINDOW);
    auto target = open_endpoint(auth, api_origin, DEVICE_PATH);
    if (!target) return fail(target.error());

    platform::HttpRequest request;
    request.url = target.value().url;
    auto reply = target.value().client->post(request, is_success);
    if (!reply) return fail(reply.error());
    const int status = reply.value().status;
    if (!is_success(status)) return fail("device authorization failed (" + status_text(status) + ")");

    auto record = read_device_authorization(reply.value().body.value_or(""));
    if (!record) return decode_error(request.url);
    OrderedJson answer = OrderedJson::object();
    answer["deviceCode"] = record->device_code;
    answer["userCode"] = record->user_code;
    answer["verificationUri"] = record->verification_uri;
    answer["expiresIn"] = record->expires_in;
    answer["interval"] = record->interval;
    return answer;
}

Result<OrderedJson> poll_desktop_auth(DesktopAuth& auth, std::string_view window_label,
                                      const std::string& device_code, const std::optional<std::string>& api_origin) {
    if (window_label != SIGN_IN_WINDOW) return fail(WRONG_WINDOW);
    auto target = open_endpoint(auth, api_origin, TOKEN_PATH);
    if (!target) return fail(target.error());

    platform::HttpRequest request;
    request.url = target.value().url;
    request.headers.push_back({"Content-Type", "application/json"});
    try {
        OrderedJson body = OrderedJson::object();
        body["deviceCode"] = device_code;
        request.body = body.dump();
    } catch (...) {
        // Not UTF-8: the JSON writer cannot carry it.
        return fail("error building request for url (" + request.url + ")");
    }
    auto reply = target.value().client->post(request, [](int status) { return status != 202 && is_success(status); });
    if (!reply) return fail(reply.error());
    const int status = reply.value().status;
    if (status == 202) return signed_out_session();
    if (!is_success(status)) return fail("desktop authorization expired (" + status_text(status) + ")");

    auto record = read_token_exchange(reply.value().body.value_or(""));
    if (!record) return decode_error(request.url);
    if (record->status != "approved") return fail(NOT_APPROVED);
    {
        std::lock_guard<std::mutex> lock(auth.refresh_lock());
        if (auto stored = store_desktop_credential(auth, record->token); !stored) return fail(stored.error());
    }
    return refresh_session(auth, api_origin);
}

Result<OrderedJson> refresh_desktop_session(DesktopAuth& auth, std::string_view window_label,
                                            const std::optional<std::string>& api_origin) {
    if (window_label != SIGN_IN_WINDOW) return fail(WRONG_WINDOW);
    return refresh_session(auth, api_origin);
}

Result<OrderedJson> refresh_session(DesktopAuth& auth, const std::optional<std::string>& api_origin) {
    // Load, request and the store's update form one step: a second refresh
    // waits and then sends the credential this one may have rotated.
    std::lock_guard<std::mutex> lock(auth.refresh_lock());
    auto stored = load_desktop_credential(auth);
    if (!stored) return fail(stored.error());
    if (!stored.value()) return signed_out_session();
    const std::string& credential = *stored.value();

    auto target = open_endpoint(auth, api_origin, REFRESH_PATH);
    if (!target) return fail(target.error());

    platform::HttpRequest request;
    request.url = target.value().url;
    request.headers.push_back({"Authorization", "Bearer " + credential, true});
    auto reply = target.value().client->post(request, [](int status) { return status != 401 && is_success(status); });
    if (!reply) return fail(reply.error());
    const int status = reply.value().status;
    if (status == 401) {
        if (auto deleted = delete_sent_credential(auth, credential); !deleted) return fail(deleted.error());
        return signed_out_session();
    }
    if (!is_success(status)) return fail("session refresh failed (" + status_text(status) + ")");

    auto record = read_session_refresh(reply.value().body.value_or(""));
    if (!record) return decode_error(request.url);
    if (record->rotated_token) {
        if (auto replaced = replace_sent_credential(auth, credential, *record->rotated_token); !replaced)
            return fail(replaced.error());
    }
    return signed_in_session(*record);
}

}  // namespace cvn::auth
