// The sign-in commands for real: Qt Network against a loopback server and
// the Secret Service of a private gnome-keyring (run under with-keyring.sh).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "auth/desktop_auth.h"
#include "loopback_server.h"

namespace cvn::auth {
namespace {

using test::LoopbackServer;
using test::Recorded;
using test::Reply;
using namespace std::chrono_literals;

// Drives the desktop sign-in commands end to end: begin, poll, refresh and clear, plus storing and
// loading the credential. They run against LoopbackServer instances, one keyring-backed credential
// store shared by the whole process and, for TLS, a node front with certificates from an
// openssl-made authority. Each test builds a DesktopAuth through the fixture's make and lets the
// server answer with a chosen Reply. It then compares the command's result as dumped text, the raw
// keyring entry and the requests the server recorded. All tests share one keyring entry, so SetUp
// clears it and the table-driven loops clear or rewrite it per case. Race tests start a refresh on
// a thread, spin until the server holds its request, then act while the delayed answer is pending.
const std::string PREFIX = "cvn_desktop_";
const std::string CRED1 = PREFIX + "one";
const std::string CRED2 = PREFIX + "two";
const std::string CRED3 = PREFIX + "three";

// A refresh answer in object form. Expected results are compared as dumped text, so member order
// counts as well as member values.
constexpr const char* REFRESH_OK = R"({"accessToken":"acc","accessTokenExpiresAt":1700000000,"sessionExpiresAt":1800000000})";
// What a successful refresh or poll yields: REFRESH_OK's three members behind authenticated true,
// in this order.
constexpr const char* SIGNED_IN =
    R"({"authenticated":true,"accessToken":"acc","accessTokenExpiresAt":1700000000,"sessionExpiresAt":1800000000})";
// The signed-out result with every session member null: a refused refresh, a pending poll, a
// sign-out that won a race, or an empty store all give exactly this text.
constexpr const char* SIGNED_OUT =
    R"({"authenticated":false,"accessToken":null,"accessTokenExpiresAt":null,"sessionExpiresAt":null})";

// A function-local static, made on the first call, so every test and every DesktopAuth reads and
// writes the same keyring entry; tests must reset that entry themselves.
std::shared_ptr<platform::CredentialStore> keyring() {
    static auto store = platform::make_credential_store();
    return store;
}

class SignIn : public ::testing::Test {
protected:
    // Deletes whatever an earlier test left stored. The DesktopAuth points at a loopback port no
    // test server uses, which clear_desktop_session does not need to reach: CredentialStoreRules
    // gets null from a clear through the same origin. ASSERT stops the test if the keyring cannot
    // be reached.
    void SetUp() override { ASSERT_TRUE(clear_desktop_session(*make("http://127.0.0.1:1"), "main").ok()); }

    // Builds a DesktopAuth for default_origin with the test prefix and the given HTTP options. The
    // lambda is the client factory: it gets the options and makes a fresh client from them.
    std::shared_ptr<DesktopAuth> make(const std::string& default_origin,
                                      platform::HttpClientOptions http = {}) {
        AuthSettings settings;
        settings.default_api_origin = default_origin;
        settings.allow_local_origins = true;
        settings.credential_prefix = PREFIX;
        settings.http = http;
        return std::make_shared<DesktopAuth>(settings, keyring(), [](const platform::HttpClientOptions& o) {
            return platform::make_http_client(o);
        });
    }

    // Reads the entry directly, past DesktopAuth and its prefix rule, so checks see exactly what
    // was written. EXPECT is used because gtest's ASSERT macros only work in functions returning
    // void; a failed read is recorded and yields nullopt.
    std::optional<std::string> raw_stored() {
        auto entry = keyring()->entry(CREDENTIAL_SERVICE, CREDENTIAL_ACCOUNT);
        EXPECT_TRUE(entry.ok());
        auto value = entry.value()->read();
        EXPECT_TRUE(value.ok()) << value.error();
        return value.ok() ? value.value() : std::nullopt;
    }
    // Writes a value as it is, bypassing the prefix rule of store_desktop_credential, so tests can
    // plant valid, foreign or malformed credentials.
    void put_raw(const std::string& value) {
        auto entry = keyring()->entry(CREDENTIAL_SERVICE, CREDENTIAL_ACCOUNT);
        ASSERT_TRUE(entry.ok());
        ASSERT_TRUE(entry.value()->write(value).ok());
    }
};

// One comparable string per result, the JSON text or "error: " plus the message, so a single
// EXPECT_EQ covers success and failure alike.
std::string dump(const Result<OrderedJson>& r) { return r.ok() ? r.value().dump() : "error: " + r.error(); }

// The header names of a request as it came: only those the request sets and
// those HTTP needs, no user agent or other default of the client.
std::set<std::string> header_names(const Recorded& r) {
    // A set, so the order in which headers were recorded does not matter.
    std::set<std::string> names;
    for (const auto& [name, value] : r.headers) names.insert(name);
    return names;
}

// begin_desktop_auth takes the device record as an object (any member order, extra members
// ignored) or as a five-element array, from a 200 or a 201. Other statuses, redirects, broken
// framing and bad records are errors. Every case must send exactly one bodiless POST.
TEST_F(SignIn, BeginDesktopAuthAnswersTheRecordOrFails) {
    struct Case {
        const char* name;
        Reply reply;
        std::string expected;  // dump or "error: ..."
    };
    // The decoder always lists members in this order, whatever order the server used.
    const std::string record =
        R"({"deviceCode":"dc","userCode":"UC","verificationUri":"https://x/v","expiresIn":600,"interval":5})";
    const std::vector<Case> cases = {
        {"object with extra members",
         {200, R"({"interval":5,"extra":[1],"expiresIn":600,"verificationUri":"https://x/v","userCode":"UC","deviceCode":"dc"})"},
         record},
        {"array form", {201, R"(["dc","UC","https://x/v",600,5])"}, record},
        {"chunked body", {200, "5;x=1\r\n[\"dc\"\r\n1A\r\n,\"UC\",\"https://x/v\",600,5]\r\n0\r\nTrailer: t\r\n\r\n",
                          {{"Transfer-Encoding", "chunked"}}},
         record},
        {"broken chunk size", {200, "zz\r\n[]\r\n0\r\n\r\n", {{"Transfer-Encoding", "chunked"}}},
         "error: error reading response body for url (" + std::string("ORIGIN") + "/api/desktop/auth/device)"},
        {"not found", {404, "ignored"}, "error: device authorization failed (404 Not Found)"},
        {"unauthorized", {401, ""}, "error: device authorization failed (401 Unauthorized)"},
        {"unknown status", {599, ""}, "error: device authorization failed (599 <unknown status code>)"},
        {"redirect is not followed", {302, "", {{"Location", "http://127.0.0.1:1/elsewhere"}}},
         "error: device authorization failed (302 Found)"},
        {"empty body", {200, ""}, "error: decoding"},
        {"missing member", {200, R"(["dc","UC","u",600])"}, "error: decoding"},
        {"fractional interval", {200, R"(["dc","UC","u",600,2.5])"}, "error: decoding"},
        {"negative expiry", {200, R"(["dc","UC","u",-1,5])"}, "error: decoding"},
        {"a member nested 64 levels deep", {200, R"({"deviceCode":"dc","userCode":"UC","verificationUri":"https://x/v",)"
             R"("expiresIn":600,"interval":5,"nested":)" + std::string(63, '[') + std::string(63, ']') + "}"},
         record},
        {"a member nested 100,000 levels deep", {200, R"({"deviceCode":"dc","userCode":"UC","verificationUri":"https://x/v",)"
             R"("expiresIn":600,"interval":5,"nested":)" + std::string(99'999, '[') + std::string(99'999, ']') + "}"},
         "error: decoding"},
    };
    // A fresh server per case, so requests() holds only that case's traffic.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server([&](const Recorded&) { return c.reply; });
        auto auth = make(server.origin());
        const auto got = begin_desktop_auth(*auth, "main", std::nullopt);
        // The decoding message names the URL, whose port is known only now, so the short marker is
        // expanded here.
        std::string want = c.expected == "error: decoding"
                               ? "error: error decoding response body for url (" + server.origin() +
                                     "/api/desktop/auth/device)"
                               : c.expected;
        // 6 is the length of "ORIGIN".
        if (const auto at = want.find("ORIGIN"); at != std::string::npos) want.replace(at, 6, server.origin());
        EXPECT_EQ(dump(got), want);
        const auto requests = server.requests();
        // Exactly one request: no retry, and in the 302 case no second request to the Location.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].path, "/api/desktop/auth/device");
        // The empty POST body still goes out with its length, but with no content-type and no
        // client defaults.
        EXPECT_EQ(header_names(requests[0]), (std::set<std::string>{"content-length", "host"}));
        EXPECT_EQ(requests[0].body, "");
    }
}

// In poll_desktop_auth, 202 means pending whatever the body holds, and 410 or 401 mean expired. A
// 200 must carry status exactly "approved" (case-sensitive), an expiresAt, and a token passing the
// prefix rule. An approved token is stored and refreshed at once, and the refresh decides both the
// result and what stays stored.
TEST_F(SignIn, PollDesktopAuthPaths) {
    struct Case {
        const char* name;
        Reply token;
        Reply refresh;
        std::string expected;
        std::optional<std::string> stored_after;
        bool refresh_sent;
    };
    // The extra member x shows that decoding ignores unknown members of an approval.
    const auto approved = [](const std::string& token) {
        return Reply{200, R"({"status":"approved","token":")" + token + R"(","expiresAt":1,"x":true})"};
    };
    const std::vector<Case> cases = {
        {"pending, whatever its body", {202, "not json"}, {}, SIGNED_OUT, std::nullopt, false},
        {"expired", {410, ""}, {}, "error: desktop authorization expired (410 Gone)", std::nullopt, false},
        {"refused by the service", {401, ""}, {}, "error: desktop authorization expired (401 Unauthorized)",
         std::nullopt, false},
        {"not approved", {200, R"({"status":"Approved","token":"cvn_desktop_x","expiresAt":1})"}, {},
         "error: desktop authorization was not approved", std::nullopt, false},
        {"approved without expiresAt", {200, R"({"status":"approved","token":"cvn_desktop_x"})"}, {},
         "error: decoding", std::nullopt, false},
        {"approved, credential breaks the rule", approved("cvn_deskto"), {}, "error: invalid desktop credential",
         std::nullopt, false},
        {"approved, refreshed", approved(CRED1), {200, REFRESH_OK}, SIGNED_IN, CRED1, true},
        {"approved, refresh fails: credential stays", approved(CRED1), {500, ""},
         "error: session refresh failed (500 Internal Server Error)", CRED1, true},
        {"approved, refresh refused: signed out", approved(CRED1), {401, ""}, SIGNED_OUT, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case, because SetUp runs once for the whole table while earlier cases store
        // CRED1.
        ASSERT_TRUE(clear_desktop_session(*make("http://127.0.0.1:1"), "main").ok());
        // Token requests get c.token; any other request (the refresh) gets c.refresh.
        LoopbackServer server([&](const Recorded& r) {
            return r.path == "/api/desktop/auth/token" ? c.token : c.refresh;
        });
        auto auth = make(server.origin());
        // The code holds a quote and a backslash, so the body check below proves both are
        // JSON-escaped.
        const auto got = poll_desktop_auth(*auth, "main", "code \"1\"\\", std::nullopt);
        const std::string want =
            c.expected == "error: decoding"
                ? "error: error decoding response body for url (" + server.origin() + "/api/desktop/auth/token)"
                : c.expected;
        EXPECT_EQ(dump(got), want);
        EXPECT_EQ(raw_stored(), c.stored_after);

        const auto requests = server.requests();
        // A refresh follows only an approval whose token passed the rule and was stored; every
        // other path stops after the token request.
        ASSERT_EQ(requests.size(), c.refresh_sent ? 2u : 1u);
        EXPECT_EQ(requests[0].path, "/api/desktop/auth/token");
        EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
        EXPECT_EQ(requests[0].body, R"({"deviceCode":"code \"1\"\\"})");
        EXPECT_EQ(header_names(requests[0]), (std::set<std::string>{"content-length", "content-type", "host"}));
        if (c.refresh_sent) {
            EXPECT_EQ(requests[1].path, "/api/desktop/auth/refresh");
            // The refresh carries the token just approved.
            EXPECT_EQ(requests[1].headers.at("authorization"), "Bearer " + CRED1);
            EXPECT_EQ(header_names(requests[1]), (std::set<std::string>{"authorization", "content-length", "host"}));
        }
    }
}

// refresh_desktop_session with rotatedToken absent or null keeps CRED1. A value failing the prefix
// rule is an error and also keeps CRED1. A valid value, here the third element of the array form,
// replaces CRED1.
TEST_F(SignIn, RefreshRotation) {
    struct Case {
        const char* name;
        std::string body;
        std::string expected;
        std::string stored_after;
    };
    const std::vector<Case> cases = {
        {"absent", REFRESH_OK, SIGNED_IN, CRED1},
        {"null", R"({"accessToken":"acc","accessTokenExpiresAt":1700000000,"rotatedToken":null,"sessionExpiresAt":1800000000})",
         SIGNED_IN, CRED1},
        {"invalid", R"({"accessToken":"acc","accessTokenExpiresAt":1700000000,"rotatedToken":"secret-rotated","sessionExpiresAt":1800000000})",
         "error: invalid desktop credential", CRED1},
        {"valid", R"(["acc",1700000000,")" + CRED2 + R"(",1800000000])", SIGNED_IN, CRED2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset each case, since the valid rotation leaves CRED2 behind.
        put_raw(CRED1);
        LoopbackServer server([&](const Recorded&) { return Reply{200, c.body}; });
        auto auth = make(server.origin());
        // The origin argument ends in a slash, yet the recorded path below still starts with a
        // single slash.
        const auto got = refresh_desktop_session(*auth, "main", server.origin() + "/");
        EXPECT_EQ(dump(got), c.expected);
        EXPECT_EQ(raw_stored(), c.stored_after);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].path, "/api/desktop/auth/refresh");
        // Always the credential stored before the call, even when the answer rotates it.
        EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer " + CRED1);
        // The refresh sends no body, hence no content-type.
        EXPECT_FALSE(requests[0].has("content-type"));
        // A failure's message must not echo the rejected rotated value or the credential that was
        // sent.
        if (!got.ok()) {
            EXPECT_EQ(got.error().find("secret-rotated"), std::string::npos);
            EXPECT_EQ(got.error().find(CRED1), std::string::npos);
        }
    }
}

// Of these outcomes only 401 deletes the credential. A 500, a 307 (whose Location is not followed)
// and an undecodable 200 all keep CRED1.
TEST_F(SignIn, RefreshStatusesAndStoredCredential) {
    struct Case {
        const char* name;
        Reply reply;
        std::string expected;
        std::optional<std::string> stored_after;
    };
    const std::vector<Case> cases = {
        {"refused deletes", {401, "whatever"}, SIGNED_OUT, std::nullopt},
        {"server error keeps", {500, ""}, "error: session refresh failed (500 Internal Server Error)", CRED1},
        {"redirect keeps and is not followed", {307, "", {{"Location", "http://127.0.0.1:1/steal"}}},
         "error: session refresh failed (307 Temporary Redirect)", CRED1},
        {"bad body keeps", {200, R"({"accessToken":"acc"})"}, "error: decoding", CRED1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_raw(CRED1);
        LoopbackServer server([&](const Recorded&) { return c.reply; });
        auto auth = make(server.origin());
        const std::string want = c.expected == "error: decoding"
                                     ? "error: error decoding response body for url (" + server.origin() +
                                           "/api/desktop/auth/refresh)"
                                     : c.expected;
        EXPECT_EQ(dump(refresh_desktop_session(*auth, "main", std::nullopt)), want);
        EXPECT_EQ(raw_stored(), c.stored_after);
        // One request each: the 307 case proves the redirect is not followed.
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST_F(SignIn, NothingStoredMeansSignedOutWithoutARequest) {
    LoopbackServer server([](const Recorded&) { return Reply{200, REFRESH_OK}; });
    auto auth = make(server.origin());
    // With nothing stored the command answers signed out without sending anything, whatever origin
    // the third argument names.
    EXPECT_EQ(dump(refresh_desktop_session(*auth, "main", std::string("https://evil.example"))), SIGNED_OUT);
    // A foreign value without our prefix counts as nothing and stays in place.
    put_raw("someone-else's value");
    EXPECT_EQ(dump(refresh_desktop_session(*auth, "main", std::nullopt)), SIGNED_OUT);
    EXPECT_EQ(load_desktop_credential(*auth).value(), std::nullopt);
    EXPECT_EQ(raw_stored(), "someone-else's value");
    // Neither refresh reached the server.
    EXPECT_TRUE(server.requests().empty());
}

// A stored value that would split the request header is never sent.
TEST_F(SignIn, CredentialThatWouldSplitTheHeaderIsNotSent) {
    LoopbackServer server([](const Recorded&) { return Reply{200, REFRESH_OK}; });
    auto auth = make(server.origin());
    // Passes the prefix rule but holds CR LF and a second header line.
    const std::string injected = PREFIX + "x\r\nX-Injected: 1";
    put_raw(injected);
    const auto got = refresh_desktop_session(*auth, "main", std::nullopt);
    // Refused while the request is built, so the server records nothing and the stored value is
    // left as it was.
    EXPECT_EQ(dump(got), "error: error building request for url (" + server.origin() + "/api/desktop/auth/refresh)");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(raw_stored(), injected);
}

// Host and the body's framing are the client's own: a caller's copy would
// go out beside them, so the request is not sent.
TEST_F(SignIn, HeadersTheClientWritesItselfAreRefused) {
    LoopbackServer server([](const Recorded&) { return Reply{200, "{}"}; });
    // A bare client from default options, without DesktopAuth, so the refusal below is the
    // client's own.
    auto client = platform::make_http_client({});
    ASSERT_TRUE(client.ok());
    const std::string url = server.origin() + "/api/desktop/auth/device";
    // Name matching ignores case: both spellings of content-length are refused.
    for (const char* name : {"Host", "content-length", "Transfer-Encoding", "CONTENT-LENGTH"}) {
        SCOPED_TRACE(name);
        // The URL, one caller header with value 1, and a body.
        platform::HttpRequest request{url, {{name, "1"}}, std::string("{}")};
        const auto reply = client.value()->post(request, nullptr);
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error(), "error building request for url (" + url + ")");
    }
    EXPECT_TRUE(server.requests().empty());
    // A name that merely contains Host is allowed, and a request with no body goes through.
    platform::HttpRequest fine{url, {{"X-Host", "1"}}, std::nullopt};
    EXPECT_TRUE(client.value()->post(fine, nullptr).ok());
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].headers.at("host"), server.origin().substr(7));
}

// store_desktop_credential accepts only values starting with the exact, case-sensitive prefix; the
// bare prefix counts. It leaves the entry untouched on refusal and keeps bytes verbatim.
// clear_desktop_session answers null every time, even with nothing left to delete.
TEST_F(SignIn, CredentialStoreRules) {
    auto auth = make("http://127.0.0.1:1");
    put_raw(CRED1);
    // The prefix without its trailing underscore, the prefix in capitals, and the empty string.
    for (const std::string& bad : {std::string("cvn_desktop"), std::string("CVN_DESKTOP_abc"), std::string("")}) {
        EXPECT_EQ(store_desktop_credential(*auth, bad).error(), "invalid desktop credential");
        EXPECT_EQ(raw_stored(), CRED1);
    }
    ASSERT_TRUE(store_desktop_credential(*auth, PREFIX).ok());
    EXPECT_EQ(load_desktop_credential(*auth).value(), PREFIX);
    // Bytes are kept as they are, embedded NUL included.
    const std::string odd = PREFIX + std::string("a\0b\xC3\xA9", 5);
    ASSERT_TRUE(store_desktop_credential(*auth, odd).ok());
    EXPECT_EQ(load_desktop_credential(*auth).value(), odd);

    // The second clear, with nothing stored, still answers null.
    EXPECT_EQ(dump(clear_desktop_session(*auth, "main")), "null");
    EXPECT_EQ(dump(clear_desktop_session(*auth, "main")), "null");
    EXPECT_EQ(raw_stored(), std::nullopt);
}

// Any window label but "main" is refused by all four commands before they touch the network or the
// keyring.
TEST_F(SignIn, OnlyTheMainWindowMaySignIn) {
    LoopbackServer server([](const Recorded&) { return Reply{200, REFRESH_OK}; });
    auto auth = make(server.origin());
    put_raw(CRED1);
    const std::string wrong = "error: desktop sign-in is only available in the main window";
    EXPECT_EQ(dump(begin_desktop_auth(*auth, "capture-region", std::nullopt)), wrong);
    EXPECT_EQ(dump(poll_desktop_auth(*auth, "capture-region", "dc", std::nullopt)), wrong);
    EXPECT_EQ(dump(refresh_desktop_session(*auth, "capture-region", std::nullopt)), wrong);
    EXPECT_EQ(dump(clear_desktop_session(*auth, "capture-region")), wrong);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(raw_stored(), CRED1);
}

// Renewals at once: the service accepts each credential once and answers it
// with the next. A refresh that comes while one is on the wire answers that
// one's result; sent on its own it would carry the spent credential, and the
// 401 would sign the user out.
TEST_F(SignIn, ConcurrentRefreshesShareTheOneInFlight) {
    // The server below models single-use credentials. A second use of any value gets 401; CRED1
    // rotates to CRED2 and anything else to CRED3, each answer held for 300 ms.
    put_raw(CRED1);
    std::mutex mutex;
    std::set<std::string> used;
    std::atomic<bool> in_flight{false};
    LoopbackServer server([&](const Recorded& r) {
        // substr(7) drops "Bearer ", leaving the credential sent.
        const std::string sent = r.headers.at("authorization").substr(7);
        std::lock_guard<std::mutex> lock(mutex);
        // Set in the handler so the main thread starts the waiters only once the leader's request
        // has reached the server.
        in_flight = true;
        if (used.count(sent)) return Reply{401, ""};
        used.insert(sent);
        const std::string next = sent == CRED1 ? CRED2 : CRED3;
        return Reply{200, R"({"accessToken":"acc","accessTokenExpiresAt":1,"rotatedToken":")" + next +
                              R"(","sessionExpiresAt":2})",
                     {}, Reply::Mode::Normal, 300ms};
    });
    auto auth = make(server.origin());
    constexpr int WAITERS = 4;
    // Both start as failures, so a slot that no thread fills fails the checks below.
    Result<OrderedJson> first = fail("");
    // Each waiter writes only its own index, so no element is shared between threads.
    std::vector<Result<OrderedJson>> others(WAITERS, fail(""));
    std::thread leader([&] { first = refresh_desktop_session(*auth, "main", std::nullopt); });
    while (!in_flight) std::this_thread::sleep_for(5ms);
    std::vector<std::thread> waiters;
    // Started while the leader's answer is held, so each finds a refresh in flight.
    for (int i = 0; i < WAITERS; ++i)
        waiters.emplace_back([&, i] { others[i] = refresh_desktop_session(*auth, "main", std::nullopt); });
    leader.join();
    for (auto& t : waiters) t.join();
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_TRUE(first.value()["authenticated"].get<bool>());
    // Every waiter returns the leader's result verbatim, access token included.
    for (const auto& other : others) EXPECT_EQ(dump(other), dump(first));
    EXPECT_EQ(raw_stored(), CRED2);
    // A single request: a waiter sending CRED1 on its own would have drawn a 401.
    ASSERT_EQ(server.requests().size(), 1u);

    // The next refresh, after that one landed, sends the rotated credential.
    EXPECT_TRUE(refresh_desktop_session(*auth, "main", std::nullopt).ok());
    // CRED3 shows the second request was accepted, so it carried the fresh CRED2 rather than the
    // spent CRED1.
    EXPECT_EQ(raw_stored(), CRED3);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].headers.at("authorization"), "Bearer " + CRED2);
}

// A refresh waits for the one in flight only so long; the one in flight
// carries on and lands.
TEST_F(SignIn, AWaitingRefreshGivesUpAfterItsLimit) {
    put_raw(CRED1);
    std::atomic<bool> in_flight{false};
    LoopbackServer server([&](const Recorded&) {
        in_flight = true;
        return Reply{200, REFRESH_OK, {}, Reply::Mode::Normal, 1500ms};
    });
    AuthSettings settings;
    settings.default_api_origin = server.origin();
    settings.allow_local_origins = true;
    settings.credential_prefix = PREFIX;
    // The waiter gives up after 200 ms while the server holds its answer 1500 ms, so the busy
    // error must come well inside 1200 ms.
    settings.refresh_wait = 200ms;
    auto auth = std::make_shared<DesktopAuth>(settings, keyring(), [](const platform::HttpClientOptions& o) {
        return platform::make_http_client(o);
    });
    Result<OrderedJson> first = fail("");
    std::thread leader([&] { first = refresh_desktop_session(*auth, "main", std::nullopt); });
    while (!in_flight) std::this_thread::sleep_for(5ms);
    const auto start = std::chrono::steady_clock::now();
    // The waiter answers REFRESH_BUSY instead of sending the credential itself.
    EXPECT_EQ(dump(refresh_desktop_session(*auth, "main", std::nullopt)), std::string("error: ") + REFRESH_BUSY);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
    leader.join();
    // The leader completes normally after the waiter gave up.
    EXPECT_EQ(dump(first), SIGNED_IN);
    // The waiter sent nothing.
    EXPECT_EQ(server.requests().size(), 1u);
}

// Signed out while a refresh is on the wire: the refresh answers signed out,
// hands out no access token and writes no rotation back.
TEST_F(SignIn, SignOutDuringARefreshWins) {
    // Once with a plain answer and once with one rotating to CRED2; both are held 300 ms.
    for (const bool rotates : {false, true}) {
        SCOPED_TRACE(rotates ? "with a rotation" : "without a rotation");
        put_raw(CRED1);
        std::atomic<bool> in_flight{false};
        LoopbackServer server([&](const Recorded&) {
            in_flight = true;
            return Reply{200, rotates ? R"(["acc",1,")" + CRED2 + R"(",2])" : std::string(REFRESH_OK), {},
                         Reply::Mode::Normal, 300ms};
        });
        auto auth = make(server.origin());
        Result<OrderedJson> refreshed = fail("");
        std::thread refresh([&] { refreshed = refresh_desktop_session(*auth, "main", std::nullopt); });
        while (!in_flight) std::this_thread::sleep_for(5ms);
        // The sign-out happens while the refresh's answer is still held by the server.
        EXPECT_EQ(dump(clear_desktop_session(*auth, "main")), "null");
        refresh.join();
        // The server's 200 is discarded: the refresh answers signed out, with no access token.
        EXPECT_EQ(dump(refreshed), SIGNED_OUT);
        // Neither CRED1 nor a rotated CRED2 remains.
        EXPECT_EQ(raw_stored(), std::nullopt);
    }
}

// A credential store that runs a hook right after the n-th read of the entry.
class HookedStore : public platform::CredentialStore {
public:
    // nth counts reads from 1 across every entry this store hands out; the hook may be empty.
    HookedStore(std::shared_ptr<platform::CredentialStore> inner, int nth, std::function<void()> hook)
        : inner_(std::move(inner)), nth_(nth), hook_(std::move(hook)) {}
    // Wraps each inner entry so its reads are counted; an inner failure is passed on with its
    // message.
    Result<std::unique_ptr<platform::CredentialEntry>> entry(const std::string& service,
                                                             const std::string& account) override {
        auto inner = inner_->entry(service, account);
        if (!inner) return fail(inner.error());
        return std::unique_ptr<platform::CredentialEntry>(std::make_unique<Entry>(*this, std::move(inner).value()));
    }

private:
    // Holds a reference to its store, so the store must outlive every entry it made.
    struct Entry : platform::CredentialEntry {
        Entry(HookedStore& store, std::unique_ptr<platform::CredentialEntry> inner)
            : store(store), inner(std::move(inner)) {}
        // The hook runs on the reading thread after the inner read and before the value returns,
        // so the caller is held inside read() as long as the hook takes. The atomic prefix
        // increment gives each read a distinct count, so the hook fires at most once even with
        // reads on several threads.
        Result<std::optional<std::string>> read() override {
            auto value = inner->read();
            if (++store.reads_ == store.nth_ && store.hook_) store.hook_();
            return value;
        }
        // Writes and removals pass through, neither hooked nor counted.
        Status write(const std::string& secret) override { return inner->write(secret); }
        Result<bool> remove() override { return inner->remove(); }
        HookedStore& store;
        std::unique_ptr<platform::CredentialEntry> inner;
    };
    std::shared_ptr<platform::CredentialStore> inner_;
    // Atomic so reads from the refresh thread and the sign-out thread are counted without a race.
    std::atomic<int> reads_{0};
    int nth_;
    std::function<void()> hook_;
};

// A sign-out that comes between the rotation's check and its write waits for
// the write and then deletes: the rotated credential never outlives it.
TEST_F(SignIn, SignOutBetweenTheRotationsCheckAndWriteStillSignsOut) {
    // The server answers at once with a rotation to CRED2; the race is staged inside the store
    // instead.
    put_raw(CRED1);
    LoopbackServer server([&](const Recorded&) { return Reply{200, R"(["acc",1,")" + CRED2 + R"(",2])"}; });
    std::shared_ptr<DesktopAuth> auth;
    std::thread sign_out;
    std::atomic<bool> signed_out{false};
    // Read 1 loads the credential to send, read 2 is the rotation's check.
    auto store = std::make_shared<HookedStore>(keyring(), 2, [&] {
        // The sign-out needs its own thread because the hook blocks the refresh thread. It
        // captures auth by reference, which is assigned below before the refresh starts reading.
        sign_out = std::thread([&] {
            (void)clear_desktop_session(*auth, "main");
            // Set only when clear_desktop_session has returned, so the wait below ends early only
            // if the sign-out did not wait for the refresh's write.
            signed_out = true;
        });
        // Give an unguarded sign-out every chance to slip in before the write.
        const auto until = std::chrono::steady_clock::now() + 300ms;
        while (!signed_out && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    });
    AuthSettings settings;
    settings.default_api_origin = server.origin();
    settings.allow_local_origins = true;
    settings.credential_prefix = PREFIX;
    // The hooked store wraps the same keyring, so raw_stored sees what both the refresh and the
    // sign-out did.
    auth = std::make_shared<DesktopAuth>(settings, store, [](const platform::HttpClientOptions& o) {
        return platform::make_http_client(o);
    });
    (void)refresh_desktop_session(*auth, "main", std::nullopt);
    // The hook started this thread during the refresh's second read.
    sign_out.join();
    // Whatever order the write and the delete took, nothing may remain.
    EXPECT_EQ(raw_stored(), std::nullopt);
}

// A sign-in that lands while a refresh of the old credential is on the wire
// wins: the late rotation and the late 401 only touch the credential sent.
TEST_F(SignIn, LateRefreshOnlyTouchesTheCredentialItSent) {
    // A late rotation (200) and a late refusal (401) are both checked; each answer is held 300 ms.
    for (const int status : {200, 401}) {
        SCOPED_TRACE(status);
        put_raw(CRED1);
        std::atomic<bool> in_flight{false};
        LoopbackServer server([&](const Recorded&) {
            in_flight = true;
            return Reply{status, R"(["acc",1,")" + CRED2 + R"(",2])", {}, Reply::Mode::Normal, 300ms};
        });
        auto auth = make(server.origin());
        std::thread refresh([&] { (void)refresh_desktop_session(*auth, "main", std::nullopt); });
        while (!in_flight) std::this_thread::sleep_for(5ms);
        put_raw(CRED3);  // the newer sign-in
        refresh.join();
        // CRED1 was the credential sent, so neither the rotation to CRED2 nor the 401's delete may
        // touch CRED3.
        EXPECT_EQ(raw_stored(), CRED3);
    }
}

// Runs `program` to its end; its error output when it fails.
std::string run_tool(const QString& program, const QStringList& args, const QString& dir) {
    // Waits at most 60 s. A program that cannot start is also reported as not finished, since
    // waitForFinished returns false when the process is not running.
    QProcess process;
    process.setWorkingDirectory(dir);
    process.start(program, args);
    if (!process.waitForFinished(60000)) return program.toStdString() + " did not finish";
    // A crash or a nonzero exit code counts as failure, and its standard error becomes the
    // message.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return process.readAllStandardError().toStdString();
    return {};
}

// A certificate authority of the test's own (trusted by every client of the
// process from then on), the certificates it signs, and one that signs itself.
class TestAuthority {
public:
    // Makes ca.key and a self-signed CA certificate, ca.pem, in a scratch folder that
    // QTemporaryDir removes with the object. It then adds ca.pem to the process-wide default TLS
    // configuration that later Qt clients start from.
    TestAuthority() {
        if (!dir_.isValid()) {
            problem_ = "no scratch folder";
            return;
        }
        problem_ = run_tool("openssl", key_args("ca", "ca.pem") + QStringList{"-x509", "-subj", "/CN=Corvane test CA", "-addext",
                                       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"},
                            dir_.path());
        if (!problem_.empty()) return;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(dir_.filePath("ca.pem"));
        QSslConfiguration::setDefaultConfiguration(tls);
    }
    // Empty while every openssl run so far has succeeded; otherwise the error output of the most
    // recent failure.
    const std::string& problem() const { return problem_; }

    // "<name>=<cert>,<key>" for the TLS front; `name` is the file name.
    std::string signed_for(const QString& name, const QString& host) {
        // The host goes into both the common name and subjectAltName. Below, -copy_extensions copy
        // carries the subjectAltName from the request into the certificate, where clients match it
        // against the host.
        const QStringList subject{"-subj", "/CN=" + host, "-addext", "subjectAltName=DNS:" + host};
        std::string failed = run_tool("openssl", key_args(name, name + ".csr") + QStringList{"-new"} + subject, dir_.path());
        // Signing runs only if the key and request were made.
        if (failed.empty())
            failed = run_tool("openssl", {"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                                          "-set_serial", QString::number(++serial_), "-days", "2", "-copy_extensions",
                                          "copy", "-out", name + ".pem"},
                              dir_.path());
        // A failure is kept; a later success does not clear it.
        if (!failed.empty()) problem_ = failed;
        return spec(name);
    }
    std::string self_signed_for(const QString& name, const QString& host) {
        // Uses the same host as a signed certificate but is signed by its own new key, so no chain
        // leads to the test CA.
        const std::string failed = run_tool(
            "openssl",
            key_args(name, name + ".pem") + QStringList{"-x509", "-subj", "/CN=" + host, "-addext", "subjectAltName=DNS:" + host},
            dir_.path());
        if (!failed.empty()) problem_ = failed;
        return spec(name);
    }

private:
    // A new key in <name>.key and a request for it, or a certificate, in `out`.
    static QStringList key_args(const QString& name, const QString& out) {
        // An unencrypted (-nodes) EC P-256 key, so the TLS front can load it without a passphrase;
        // -days matters only when `out` is a certificate.
        return {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                "-keyout", name + ".key", "-out", out};
    }
    std::string spec(const QString& name) const {
        // For example, name localhost gives localhost=<dir>/localhost.pem,<dir>/localhost.key.
        return (name + "=" + dir_.filePath(name + ".pem") + "," + dir_.filePath(name + ".key")).toStdString();
    }
    QTemporaryDir dir_;
    std::string problem_;
    // Incremented before use, so the first signed certificate gets serial 2 and no two share one.
    int serial_ = 1;
};

// tests/auth/tls-front.mjs in front of a plain loopback server.
class TlsFront {
public:
    // Starts node on the script with the plain port and one spec per listener. It then reads lines
    // until every spec has reported "listening <name> <port>", or until a 20 s wait brings no
    // output. A listener that never reports keeps port 0.
    TlsFront(int plain_port, const std::vector<std::string>& specs) {
        QStringList args{QString(CVN_TEST_SOURCE_ROOT) + "/tests/auth/tls-front.mjs", QString::number(plain_port)};
        for (const auto& spec : specs) args << QString::fromStdString(spec);
        node_.start("node", args);
        while (ports_.size() < specs.size() && node_.waitForReadyRead(20000)) {
            while (node_.canReadLine()) {
                const QStringList words = QString::fromUtf8(node_.readLine()).trimmed().split(' ');
                // QStringList::value yields an empty string for a missing word, so a short line
                // cannot index out of range; its port then parses as 0.
                if (words.value(0) == "listening") ports_[words.value(1).toStdString()] = words.value(2).toInt();
            }
        }
    }
    // Kills node and waits up to 5 s, so its listeners are gone before the next test.
    ~TlsFront() {
        node_.kill();
        node_.waitForFinished(5000);
    }
    // 0 marks a listener that never reported; tests assert nonzero before use.
    int port(const std::string& name) const { return ports_.count(name) ? ports_.at(name) : 0; }
    // Node's standard error, for failure messages.
    std::string errors() { return node_.readAllStandardError().toStdString(); }
    // The "server-name" lines, once there are `count` of them (or no more come).
    std::vector<std::string> server_names(std::size_t count) {
        // names_ keeps lines across calls. It returns once it holds count of them, or when a 10 s
        // wait brings no output, possibly with fewer.
        for (;;) {
            while (node_.canReadLine()) {
                const std::string line = QString::fromUtf8(node_.readLine()).trimmed().toStdString();
                // 12 is the length of "server-name ".
                if (line.rfind("server-name ", 0) == 0) names_.push_back(line.substr(12));
            }
            if (names_.size() >= count || !node_.waitForReadyRead(10000)) return names_;
        }
    }

private:
    QProcess node_;
    std::map<std::string, int> ports_;
    std::vector<std::string> names_;
};

// Sign-in over TLS: the certificate must come from a trusted authority and
// name the host, and the client names the host in its hello.
TEST_F(SignIn, TlsTrustsOnlyAnAuthoritysCertificateForTheHost) {
    // Declared before the front, so the node process is killed before the certificate files it
    // uses are removed.
    TestAuthority authority;
    ASSERT_EQ(authority.problem(), "");
    const std::string trusted = authority.signed_for("localhost", "localhost");
    const std::string other_name = authority.signed_for("elsewhere", "elsewhere.test");
    // Same host as the trusted one, so only the missing chain to the CA can make it fail.
    const std::string self_signed = authority.self_signed_for("self", "localhost");
    ASSERT_EQ(authority.problem(), "");
    LoopbackServer server([](const Recorded&) { return Reply{200, R"(["dc","UC","https://x/v",600,5])"}; });
    // One node process, three TLS listeners, all forwarding to the same plain server.
    TlsFront front(server.port(), {trusted, other_name, self_signed});
    struct Case {
        const char* name;
        std::string listener;
        bool answers;
    };
    const std::vector<Case> cases = {
        {"a certificate the authority signed for the host", "localhost", true},
        {"one the authority signed for another name", "elsewhere", false},
        {"one that signed itself", "self", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(front.port(c.listener), 0) << "the TLS front did not start: " << front.errors();
        const std::string origin = "https://localhost:" + std::to_string(front.port(c.listener));
        // Taken before the call, since the one server's list grows across cases.
        const auto before = server.requests().size();
        auto auth = make(origin);
        EXPECT_EQ(dump(begin_desktop_auth(*auth, "main", std::nullopt)),
                  c.answers ? R"({"deviceCode":"dc","userCode":"UC","verificationUri":"https://x/v","expiresIn":600,)"
                              R"("interval":5})"
                            : "error: error sending request for url (" + origin + "/api/desktop/auth/device)");
        EXPECT_EQ(server.requests().size(), before + (c.answers ? 1 : 0)) << "nothing passes a refused handshake";
    }
    // One line per handshake: the listener's name, then the name the client sent in its hello,
    // which is localhost each time, refused handshakes included.
    EXPECT_EQ(front.server_names(3),
              (std::vector<std::string>{"localhost localhost", "elsewhere localhost", "self localhost"}));
}

// A body framed by the end of the connection is whole over TLS only when the
// server's closure alert announced that end: a connection cut before it may
// have lost the body's end, whatever arrived (RFC 9112 §9.8). Framing by
// length still completes an answer that is then cut, and plain HTTP has no
// alert to wait for.
TEST_F(SignIn, TlsBodyFramedByTheEndIsWholeOnlyWithTheClosureAlert) {
    TestAuthority authority;
    ASSERT_EQ(authority.problem(), "");
    const std::string alert = authority.signed_for("localhost", "localhost");
    ASSERT_EQ(authority.problem(), "");
    // The same certificate on a listener that cuts instead of closing.
    const std::string cut = "cut" + alert.substr(alert.find('=')) + ",cut";
    const std::string record_json = R"(["dc","UC","https://x/v",600,5])";
    const std::string record =
        R"({"deviceCode":"dc","userCode":"UC","verificationUri":"https://x/v","expiresIn":600,"interval":5})";
    // Neither Content-Length nor Transfer-Encoding, so the body runs to the end of the connection.
    const std::string close_framed = "HTTP/1.1 200 OK\r\n\r\n";
    // Announces the 31 bytes of record_json, so the answer is complete before any cut.
    const std::string with_length = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(record_json.size()) +
                                    "\r\n\r\n" + record_json;
    struct Case {
        const char* name;
        const char* listener;  // none: plain HTTP
        std::string answer;    // sent as it is; then the server closes
        bool whole;
    };
    const std::vector<Case> cases = {
        {"ended with the closure alert", "localhost", close_framed + record_json, true},
        {"cut after the whole body, before the closure alert", "cut", close_framed + record_json, false},
        {"cut in the middle of the body", "cut", close_framed + record_json.substr(0, 15), false},
        {"framed by Content-Length, then cut", "cut", with_length, true},
        {"over plain HTTP, ended by the server", nullptr, close_framed + record_json, true},
    };
    // Set before each request; the single server's handler reads the current case through it.
    const Case* current = nullptr;
    // Each answer goes out verbatim with false as raw's second argument; the framing test below
    // passes true for a connection kept open.
    LoopbackServer server([&](const Recorded&) { return Reply::raw(current->answer, false); });
    TlsFront front(server.port(), {alert, cut});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        current = &c;
        std::string origin = server.origin();
        // No listener means the plain server is asked directly, over HTTP.
        if (c.listener) {
            ASSERT_NE(front.port(c.listener), 0) << "the TLS front did not start: " << front.errors();
            origin = "https://localhost:" + std::to_string(front.port(c.listener));
        }
        auto auth = make(origin);
        EXPECT_EQ(dump(begin_desktop_auth(*auth, "main", std::nullopt)),
                  c.whole ? record
                          : "error: error reading response body for url (" + origin + "/api/desktop/auth/device)");
    }
}

// Answers framed as servers frame them on a connection they keep open: only
// a client that reads by the framing (and refuses what breaks it) answers at
// all before the time-out, and none of these may wait for it.
TEST_F(SignIn, AnswerFramingOnAConnectionKeptOpen) {
    const std::string record_json = R"(["dc","UC","https://x/v",600,5])";
    const std::string record =
        R"({"deviceCode":"dc","userCode":"UC","verificationUri":"https://x/v","expiresIn":600,"interval":5})";
    // 31, the byte length of record_json.
    const std::string length = std::to_string(record_json.size());
    // head writes a 200 status line, the given header lines and the blank line; with_length adds
    // Content-Length and the 31-byte record.
    const auto head = [](const std::string& fields) { return "HTTP/1.1 200 OK\r\n" + fields + "\r\n"; };
    const auto with_length = [&](const std::string& fields = {}) {
        return head("Content-Length: " + std::to_string(record_json.size()) + "\r\n" + fields) + record_json;
    };
    // Two chunks, the second with an extension; no last chunk yet.
    std::ostringstream second_size;
    // The first chunk's size a is 10 bytes; the second's is 31 - 10 = 21, written 15 in hex.
    second_size << std::hex << record_json.size() - 10;
    // No last chunk yet, so each case must add 0 CRLF (with any trailers) or end the connection.
    const std::string chunks = "a\r\n" + record_json.substr(0, 10) + "\r\n" + second_size.str() + " ;ext=1\r\n" +
                               record_json.substr(10) + "\r\n";
    // The coding defaults to chunked; cases pass other Transfer-Encoding values.
    const auto chunked = [&](const std::string& coding = "chunked") {
        return head("Transfer-Encoding: " + coding + "\r\n") + chunks;
    };
    // RECORD means decoded, SEND_ERROR a head refused, and BODY_ERROR an accepted head whose body
    // is refused.
    enum Want { RECORD, SEND_ERROR, BODY_ERROR };
    struct Case {
        const char* name;
        Reply reply;
        Want want;
    };
    // Three groups: answers a strict reader still accepts (100 Continue skipped, equal
    // Content-Lengths, folded lines, capitals, empty list items), heads it refuses, and bodies it
    // refuses. raw's third argument is sent over and over for the endless cases.
    // with_length().substr(17) drops the 17-byte line "HTTP/1.1 200 OK\r\n" so that the folded
    // line comes first.
    const std::vector<Case> cases = {
        {"Content-Length", Reply::raw(with_length(), true), RECORD},
        {"chunked up to the last chunk", Reply::raw(chunked() + "0\r\n\r\n", true), RECORD},
        {"chunked with trailers", Reply::raw(chunked() + "0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n", true), RECORD},
        {"the coding in capitals, among empty list items", Reply::raw(chunked(", CHUNKED ,") + "0\r\n\r\n", true),
         RECORD},
        {"100 Continue, then the answer", Reply::raw("HTTP/1.1 100 Continue\r\n\r\n" + with_length(), true), RECORD},
        {"a status line without a reason", Reply::raw("HTTP/1.1 200\r\nContent-Length: " + length + "\r\n\r\n" +
                                                          record_json, true), RECORD},
        {"a folded header line", Reply::raw(with_length("X-Note: one\r\n  two\r\n"), true), RECORD},
        {"the same Content-Length twice", Reply::raw(with_length("Content-Length: " + length + "\r\n"), true),
         RECORD},

        {"a status of four digits", Reply::raw("HTTP/1.1 2004 X\r\nContent-Length: " + length + "\r\n\r\n" +
                                                   record_json, true), SEND_ERROR},
        {"a minor version that is no digit", Reply::raw("HTTP/1.x 200 OK\r\nContent-Length: " + length +
                                                            "\r\n\r\n" + record_json, true), SEND_ERROR},
        {"no blank after the status", Reply::raw("HTTP/1.1 200OK\r\nContent-Length: " + length + "\r\n\r\n" +
                                                     record_json, true), SEND_ERROR},
        {"HTTP/2 in an HTTP/1.1 status line", Reply::raw("HTTP/2.0 200 OK\r\n\r\n", true), SEND_ERROR},
        {"two different Content-Lengths",
         Reply::raw(with_length("Content-Length: " + std::to_string(record_json.size() + 1) + "\r\n"), true),
         SEND_ERROR},
        {"a blank before the colon", Reply::raw(head("Content-Length : " + length + "\r\n") + record_json, true),
         SEND_ERROR},
        {"a header line without a colon", Reply::raw(with_length("Broken\r\n"), true), SEND_ERROR},
        {"a control character in a value", Reply::raw(with_length(std::string("X-A: a\0b\r\n", 10)), true),
         SEND_ERROR},
        {"a folded line right after the status", Reply::raw("HTTP/1.1 200 OK\r\n X: y\r\n" +
                                                                with_length().substr(17), true), SEND_ERROR},
        {"lines ended by LF alone", Reply::raw("HTTP/1.1 200 OK\nContent-Length: " + length + "\n\n" + record_json,
                                               true), SEND_ERROR},
        {"chunked beside a Content-Length", Reply::raw(head("Transfer-Encoding: chunked\r\nContent-Length: " +
                                                            length + "\r\n") + record_json, true), SEND_ERROR},
        {"a coding that does not end in chunked", Reply::raw(head("Transfer-Encoding: gzip\r\n") + record_json, true),
         SEND_ERROR},
        {"a coding before chunked", Reply::raw(chunked("gzip, chunked") + "0\r\n\r\n", true), SEND_ERROR},
        {"the last of two codings is not chunked",
         Reply::raw(head("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n") + record_json, true),
         SEND_ERROR},
        {"chunked from an HTTP/1.0 server",
         Reply::raw("HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n", true),
         SEND_ERROR},
        {"a head of 100 KiB", Reply::raw(with_length("X-Big: " + std::string(100 * 1024, 'a') + "\r\n"), true),
         SEND_ERROR},
        {"endless 100 Continue", Reply::raw("", true, "HTTP/1.1 100 Continue\r\n\r\n"), SEND_ERROR},

        {"a Content-Length over the cap", Reply::raw(head("Content-Length: 2000000\r\n"), true), BODY_ERROR},
        {"a chunk over the cap", Reply::raw(head("Transfer-Encoding: chunked\r\n") + "1e8480\r\n", true), BODY_ERROR},
        {"a short body, then the end", Reply::raw(head("Content-Length: 100\r\n") + record_json, false), BODY_ERROR},
        {"chunked, then the end before the last chunk", Reply::raw(chunked(), false), BODY_ERROR},
        {"a chunk size that is no number", Reply::raw(head("Transfer-Encoding: chunked\r\n") + "zz\r\n", true),
         BODY_ERROR},
        {"no line end after a chunk", Reply::raw(head("Transfer-Encoding: chunked\r\n") + "2\r\n[]xx", true),
         BODY_ERROR},
        {"a malformed trailer", Reply::raw(chunked() + "0\r\nBroken\r\n\r\n", true), BODY_ERROR},
        {"endless trailers", Reply::raw(chunked() + "0\r\n", true, "X-More: 1\r\n"), BODY_ERROR},
        {"endless chunk extensions", Reply::raw(head("Transfer-Encoding: chunked\r\n"), true,
                                                "1;" + std::string(60 * 1024, 'e') + "\r\n \r\n"), BODY_ERROR},
    };
    // A 64 KiB body cap and a 30 s total time-out: every case must end on framing or the cap long
    // before the time-out.
    platform::HttpClientOptions options;
    options.max_body_bytes = 64 * 1024;
    options.total_timeout = 30s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server([&](const Recorded&) { return c.reply; });
        // make hands these options to the client factory.
        auto auth = make(server.origin(), options);
        const auto start = std::chrono::steady_clock::now();
        const std::string got = dump(begin_desktop_auth(*auth, "main", std::nullopt));
        const std::string url = " for url (" + server.origin() + "/api/desktop/auth/device)";
        EXPECT_EQ(got, c.want == RECORD       ? record
                       : c.want == SEND_ERROR ? "error: error sending request" + url
                                              : "error: error reading response body" + url);
        // Framing decides, never the time-out (30 s here), and what is read
        // outside the body stays bounded (socket buffers aside).
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        // 16 << 20 bytes is 16 MiB.
        EXPECT_LT(server.sent(), std::size_t{16} << 20);
    }
}

// Each block ends in a transport error whose kind shows in the message. Time-outs and unreachable
// servers fail as sending, the body cap as reading the body. A failing status is reported without
// its body being read.
TEST_F(SignIn, TransportFailures) {
    platform::HttpClientOptions quick;
    quick.connect_timeout = 300ms;
    quick.total_timeout = 800ms;
    quick.max_body_bytes = 64 * 1024;
    {
        SCOPED_TRACE("stalled server: total time-out");
        // A stalled reply never arrives, so quick's 800 ms total time-out ends the call.
        LoopbackServer server([](const Recorded&) { return Reply{200, "", {}, Reply::Mode::Stall}; });
        auto auth = make(server.origin(), quick);
        EXPECT_EQ(dump(begin_desktop_auth(*auth, "main", std::nullopt)),
                  "error: error sending request for url (" + server.origin() + "/api/desktop/auth/device)");
    }
    {
        SCOPED_TRACE("endless body: refused at the cap");
        LoopbackServer server([](const Recorded&) { return Reply{200, "", {}, Reply::Mode::EndlessBody}; });
        platform::HttpClientOptions capped = quick;
        // A long total time-out, so only the 64 KiB cap can stop the endless body.
        capped.total_timeout = 20s;
        auto auth = make(server.origin(), capped);
        EXPECT_EQ(dump(begin_desktop_auth(*auth, "main", std::nullopt)),
                  "error: error reading response body for url (" + server.origin() + "/api/desktop/auth/device)");
    }
    {
        SCOPED_TRACE("a large error body is not read at all");
        LoopbackServer server([](const Recorded&) { return Reply{500, "", {}, Reply::Mode::EndlessBody}; });
        auto auth = make(server.origin(), quick);
        // The status error comes back rather than a time-out or cap error, so the endless body was
        // not read.
        EXPECT_EQ(dump(begin_desktop_auth(*auth, "main", std::nullopt)),
                  "error: device authorization failed (500 Internal Server Error)");
    }
    {
        SCOPED_TRACE("nobody listening");
        std::string origin;
        { LoopbackServer gone([](const Recorded&) { return Reply{}; }); origin = gone.origin(); }
        auto auth = make(origin, quick);
        put_raw(CRED1);
        EXPECT_EQ(dump(refresh_desktop_session(*auth, "main", std::nullopt)),
                  "error: error sending request for url (" + origin + "/api/desktop/auth/refresh)");
        // A refresh that could not reach the service keeps the credential.
        EXPECT_EQ(raw_stored(), CRED1);
    }
    {
        SCOPED_TRACE("connection never accepted: connect time-out, well before the total one");
        // A server whose connections are never accepted, as the trace says; the eight connects
        // below wait in its queue.
        LoopbackServer server([](const Recorded&) { return Reply{}; }, /*backlog_only=*/true);
        // Fill the listen queue so that further connection attempts hang.
        std::vector<int> fillers;
        for (int i = 0; i < 8; ++i) {
            // Non-blocking, so connect returns at once instead of hanging; the sockets stay open
            // until the end of the block.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(static_cast<uint16_t>(server.port()));
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            fillers.push_back(fd);
        }
        platform::HttpClientOptions slow_total = quick;
        // With 60 s in all, a failure inside 30 s can only come from the 300 ms connect time-out.
        slow_total.total_timeout = 60s;
        auto auth = make(server.origin(), slow_total);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(dump(begin_desktop_auth(*auth, "main", std::nullopt)),
                  "error: error sending request for url (" + server.origin() + "/api/desktop/auth/device)");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
        // Closing the fillers releases their queue entries before the server goes.
        for (int fd : fillers) ::close(fd);
    }
}

}  // namespace
}  // namespace cvn::auth

int main(int argc, char** argv) {
    // Qt Network needs a QCoreApplication, so it is built before any test runs and lives until all
    // have finished.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
