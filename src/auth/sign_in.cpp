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

// Any 2xx is success; the same test is used again after each request, because a request may still
// come back with another status.
bool is_success(int status) { return status >= 200 && status <= 299; }

// The error names only the URL, never the reply's body.
Error decode_error(const std::string& url) { return fail("error decoding response body for url (" + url + ")"); }

Result<OrderedJson> refresh_once(DesktopAuth& auth, const std::optional<std::string>& api_origin,
                                 const std::stop_token& stop);

// Has the same four keys as signed_out_session, so the page reads both shapes alike; a rotated
// credential never appears in it.
OrderedJson signed_in_session(const SessionRefresh& reply) {
    OrderedJson session = OrderedJson::object();
    session["authenticated"] = true;
    session["accessToken"] = reply.access_token;
    session["accessTokenExpiresAt"] = reply.access_token_expires_at;
    session["sessionExpiresAt"] = reply.session_expires_at;
    return session;
}

// After a successful refresh: true while the stored credential still is the
// one that was sent, replaced by `rotated` when the service rotated it;
// false when a sign-in or sign-out happened meanwhile (that change wins).
// Compare and write form one step under the store lock.
Result<bool> keep_sent_credential(DesktopAuth& auth, const std::string& sent,
                                  const std::optional<std::string>& rotated) {
    // A rotated credential without the expected prefix fails before the lock is taken, so the
    // stored credential is left untouched.
    if (rotated && !is_desktop_credential(auth.settings(), *rotated)) return fail(INVALID_CREDENTIAL);
    std::lock_guard<std::mutex> lock(auth.store_lock());
    auto entry = credential_entry(auth);
    if (!entry) return fail(entry.error());
    auto current = entry.value()->read();
    if (!current) return fail(current.error());
    // Example: a sign-out removed the entry, or a sign-in wrote a new credential, while the
    // request was out: the stored value no longer equals sent, so nothing is written and the
    // caller answers signed out.
    if (!current.value() || *current.value() != sent) return false;
    if (rotated) {
        if (auto written = entry.value()->write(*rotated); !written) return fail(written.error());
    }
    return true;
}

// After a 401: deletes the stored credential when it is the one that was
// refused. The outcome of the deletion is dropped.
Status delete_sent_credential(DesktopAuth& auth, const std::string& sent) {
    std::lock_guard<std::mutex> lock(auth.store_lock());
    auto entry = credential_entry(auth);
    if (!entry) return fail(entry.error());
    auto current = entry.value()->read();
    // A failed read is treated like a mismatch, and the function still reports success.
    if (current && current.value() && *current.value() == sent) (void)entry.value()->remove();
    return {};
}

}  // namespace

// One refresh in flight, shared through shared_ptr by its runner and any joiners; all its fields
// are guarded by flight_mutex_.
struct DesktopAuth::Flight {
    std::string key;
    bool done = false;
    // Stays the answer if refresh() ends by exception, since Land still marks the flight done.
    Result<OrderedJson> result = fail("session refresh failed");
};

DesktopAuth::DesktopAuth(AuthSettings settings, std::shared_ptr<platform::CredentialStore> store,
                         HttpClientFactory make_client)
    : settings_(std::move(settings)), store_(std::move(store)), make_client_(std::move(make_client)) {}

Result<OrderedJson> DesktopAuth::single_refresh(const std::string& key, bool may_join,
                                                const std::function<Result<OrderedJson>()>& refresh) {
    // Taken once before the loop, so the total wait across several flights in a row stays within
    // refresh_wait.
    const auto deadline = std::chrono::steady_clock::now() + settings_.refresh_wait;
    std::unique_lock<std::mutex> lock(flight_mutex_);
    // A loop, because once a flight lands another caller may start a new one before this thread
    // wakes.
    while (flight_) {
        const std::shared_ptr<Flight> current = flight_;
        // Keys are the raw api_origin texts, so an absent origin and an explicitly named default
        // origin count as different keys.
        if (may_join && current->key == key) {
            // Waits on current->done rather than on flight_, because the shared_ptr keeps the
            // landed flight and its result alive after flight_ is reset.
            if (!flight_done_.wait_until(lock, deadline, [&] { return current->done; })) return fail(REFRESH_BUSY);
            return current->result;
        }
        if (!flight_done_.wait_until(lock, deadline, [&] { return flight_ != current; })) return fail(REFRESH_BUSY);
    }
    auto mine = std::make_shared<Flight>();
    mine->key = key;
    flight_ = mine;
    // Released before refresh() runs, so other callers can begin waiting instead of blocking on
    // the mutex for the whole request.
    lock.unlock();

    // Whatever happens, the flight ends and its waiters wake.
    struct Land {
        DesktopAuth& auth;
        std::shared_ptr<Flight> flight;
        ~Land() {
            std::lock_guard<std::mutex> lock(auth.flight_mutex_);
            flight->done = true;
            auth.flight_.reset();
            auth.flight_done_.notify_all();
        }
    } land{*this, mine};
    Result<OrderedJson> result = refresh();
    {
        std::lock_guard<std::mutex> guard(flight_mutex_);
        // Written under flight_mutex_, the mutex joiners hold when they read current->result.
        mine->result = result;
    }
    return result;
}

Result<std::unique_ptr<platform::HttpClient>> DesktopAuth::build_http_client(std::stop_token stop) const {
    if (!make_client_) return fail("error building client");
    // Each client gets its own copy of the options, so the stop token belongs to this client
    // alone.
    platform::HttpClientOptions options = settings_.http;
    options.stop = std::move(stop);
    return make_client_(options);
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
                               std::string_view path, const std::stop_token& stop) {
    auto client = auth.build_http_client(stop);
    if (!client) return fail(client.error());
    auto origin = normalize_api_origin(auth.settings(), api_origin);
    if (!origin) return fail(origin.error());
    return Endpoint{std::move(client).value(), origin.value() + std::string(path)};
}

}  // namespace

Result<OrderedJson> begin_desktop_auth(DesktopAuth& auth, std::string_view window_label,
                                       const std::optional<std::string>& api_origin, std::stop_token stop) {
    // The window is checked before any client is built or request sent.
    if (window_label != SIGN_IN_WINDOW) return fail(WRONG_WINDOW);
    auto target = open_endpoint(auth, api_origin, DEVICE_PATH, stop);
    if (!target) return fail(target.error());

    platform::HttpRequest request;
    request.url = target.value().url;
    auto reply = target.value().client->post(request, is_success);
    if (!reply) return fail(reply.error());
    const int status = reply.value().status;
    // Example: a 404 gives "device authorization failed (404 Not Found)".
    if (!is_success(status)) return fail("device authorization failed (" + status_text(status) + ")");

    // A missing body is read as "", which read() refuses, so it ends in decode_error.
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
                                      const std::string& device_code, const std::optional<std::string>& api_origin,
                                      std::stop_token stop) {
    if (window_label != SIGN_IN_WINDOW) return fail(WRONG_WINDOW);
    auto target = open_endpoint(auth, api_origin, TOKEN_PATH, stop);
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
    // 202 is not counted as success here, because it means the code still waits for confirmation.
    auto reply = target.value().client->post(request, [](int status) { return status != 202 && is_success(status); });
    if (!reply) return fail(reply.error());
    const int status = reply.value().status;
    // Answering signed out rather than an error lets the page keep polling.
    if (status == 202) return signed_out_session();
    // Any other non-2xx status, for example 400, is reported as an expired authorization.
    if (!is_success(status)) return fail("desktop authorization expired (" + status_text(status) + ")");

    auto record = read_token_exchange(reply.value().body.value_or(""));
    if (!record) return decode_error(request.url);
    // Any other status text, for example "denied", fails without storing anything.
    if (record->status != "approved") return fail(NOT_APPROVED);
    // A token without the credential prefix is refused with INVALID_CREDENTIAL here, and no
    // refresh is made.
    if (auto stored = store_desktop_credential(auth, record->token); !stored) return fail(stored.error());
    // A refresh in flight sent the old credential: this one must not share its result.
    return refresh_session(auth, api_origin, /*may_join=*/false, stop);
}

Result<OrderedJson> refresh_desktop_session(DesktopAuth& auth, std::string_view window_label,
                                            const std::optional<std::string>& api_origin, std::stop_token stop) {
    if (window_label != SIGN_IN_WINDOW) return fail(WRONG_WINDOW);
    // may_join is true: a refresh already in flight for the same origin text answers for this one
    // too.
    return refresh_session(auth, api_origin, /*may_join=*/true, stop);
}

Result<OrderedJson> refresh_session(DesktopAuth& auth, const std::optional<std::string>& api_origin,
                                    bool may_join, std::stop_token stop) {
    // Load, request and the store's update form one step: a refresh that
    // comes meanwhile answers this one's result, and a sign-in's refresh
    // waits and then sends the credential this one may have rotated.
    return auth.single_refresh(api_origin.value_or(""), may_join,
                               [&] { return refresh_once(auth, api_origin, stop); });
}

namespace {

Result<OrderedJson> refresh_once(DesktopAuth& auth, const std::optional<std::string>& api_origin,
                                 const std::stop_token& stop) {
    auto stored = load_desktop_credential(auth);
    if (!stored) return fail(stored.error());
    // With no credential stored, no request is sent.
    if (!stored.value()) return signed_out_session();
    const std::string& credential = *stored.value();

    auto target = open_endpoint(auth, api_origin, REFRESH_PATH, stop);
    if (!target) return fail(target.error());

    platform::HttpRequest request;
    request.url = target.value().url;
    request.headers.push_back({"Authorization", "Bearer " + credential, true});
    auto reply = target.value().client->post(request, [](int status) { return status != 401 && is_success(status); });
    if (!reply) return fail(reply.error());
    const int status = reply.value().status;
    // A 401 means the service refused the credential sent; it is deleted only if it is still the
    // stored one, and the answer is signed out, not an error.
    if (status == 401) {
        if (auto deleted = delete_sent_credential(auth, credential); !deleted) return fail(deleted.error());
        return signed_out_session();
    }
    // Any other non-2xx status fails and leaves the stored credential as it is.
    if (!is_success(status)) return fail("session refresh failed (" + status_text(status) + ")");

    auto record = read_session_refresh(reply.value().body.value_or(""));
    if (!record) return decode_error(request.url);
    auto kept = keep_sent_credential(auth, credential, record->rotated_token);
    if (!kept) return fail(kept.error());
    // Signed out (or in again) while the request was on the wire: the access
    // token of the old credential is not handed out.
    if (!kept.value()) return signed_out_session();
    // Reached only after the stored credential was confirmed unchanged and any rotation was
    // written.
    return signed_in_session(*record);
}

}  // namespace

}  // namespace cvn::auth
