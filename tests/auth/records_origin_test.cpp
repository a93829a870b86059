// The pure parts of sign-in: the origin rule, status texts and the strict
// readers of the service's replies.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "auth/desktop_auth.h"
#include "auth/reply_records.h"

namespace cvn::auth {
namespace {

AuthSettings settings(std::string default_origin, bool allow_local) {
    AuthSettings s;
    s.default_api_origin = std::move(default_origin);
    s.allow_local_origins = allow_local;
    s.credential_prefix = "cvn_desktop_";
    return s;
}

struct OriginCase {
    std::optional<std::string> input;
    bool allow_local;
    std::optional<std::string> expected;  // none = "unsupported API origin"
};

TEST(AuthOrigin, Table) {
    const std::string product = "https://api.corvane.com";
    const OriginCase cases[] = {
        {std::nullopt, false, product},
        {product, false, product},
        {product + "///", false, product},
        {std::string(""), false, std::nullopt},
        {std::string("https://"), false, std::nullopt},
        {std::string("https://evil.example"), false, std::nullopt},  // any other host: the credential stays home
        {std::string("HTTPS://api.corvane.com"), false, std::nullopt},
        {product + "/api", false, std::nullopt},
        {product + "?x", false, std::nullopt},
        {std::string("http://localhost:3000"), false, std::nullopt},  // release build: default only
        {std::string("http://localhost:3000"), true, std::string("http://localhost:3000")},
        {std::string("http://127.0.0.1:8080/"), true, std::string("http://127.0.0.1:8080")},
        {std::string("http://localhost"), true, std::nullopt},
        {std::string("http://localhost:"), true, std::nullopt},
        {std::string("http://localhost:0"), true, std::nullopt},
        {std::string("http://localhost:65536"), true, std::nullopt},
        {std::string("http://localhost:3000@evil.example"), true, std::nullopt},
        {std::string("http://localhost:3000/path"), true, std::nullopt},
        {std::string("http://localhost:3000#frag"), true, std::nullopt},
        {std::string("http://127.0.0.2:3000"), true, std::nullopt},
        {std::string("http://LOCALHOST:3000"), true, std::nullopt},
        {std::string("https://localhost:3000"), true, std::nullopt},
        {std::string("https://evil.example"), true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.value_or("<absent>") + (c.allow_local ? " (local allowed)" : ""));
        const auto got = normalize_api_origin(settings(product, c.allow_local), c.input);
        if (c.expected) {
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(got.value(), *c.expected);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error(), "unsupported API origin");
        }
    }
    // A default that is no origin at all lets nothing through.
    EXPECT_FALSE(normalize_api_origin(settings("https://a.example/path", false), std::nullopt).ok());
}

TEST(AuthBuildSettings, DefaultOriginAndPrefixAreUsable) {
    const AuthSettings built = build_auth_settings();
    EXPECT_EQ(built.credential_prefix.size(), 12u);
    EXPECT_TRUE(normalize_api_origin(built, std::nullopt).ok()) << built.default_api_origin;
}

TEST(AuthStatusText, StandardAndUnknown) {
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(401), "401 Unauthorized");
    EXPECT_EQ(status_text(410), "410 Gone");
    EXPECT_EQ(status_text(500), "500 Internal Server Error");
    EXPECT_EQ(status_text(302), "302 Found");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(AuthCredentialRule, PrefixBytes) {
    const auto s = settings("https://api.corvane.com", false);
    EXPECT_TRUE(is_desktop_credential(s, "cvn_desktop_"));
    EXPECT_TRUE(is_desktop_credential(s, "cvn_desktop_abc"));
    EXPECT_FALSE(is_desktop_credential(s, "cvn_desktop"));      // 11 bytes
    EXPECT_FALSE(is_desktop_credential(s, "CVN_desktop_abc"));  // letter case
    EXPECT_FALSE(is_desktop_credential(s, ""));
}

// Each body either reads (true) or fails; `check` verifies a read value.
struct RecordCase {
    const char* name;
    std::string body;
    bool ok;
};

// The record with a member "nested" that makes the whole reply `depth`
// levels deep (the record itself is level 1).
std::string nested_reply(std::size_t depth) {
    return R"({"nested":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
           R"(,"deviceCode":"dc","userCode":"UC-1","verificationUri":"u","expiresIn":600,"interval":5})";
}

TEST(AuthRecords, DeviceAuthorizationTable) {
    const std::string good =
        R"({"deviceCode":"dc","userCode":"UC-1","verificationUri":"https://x/verify","expiresIn":600,"interval":5})";
    const RecordCase cases[] = {
        {"nested 128 levels deep", nested_reply(128), true},
        {"nested 129 levels deep", nested_reply(129), false},
        {"nested 100,000 levels deep", nested_reply(100'000), false},
        {"object", good, true},
        {"surrounding white space", " \n" + good + "\t ", true},
        {"extra members of any kind skipped",
         R"({"extra":{"a":[1,{"b":null}]},"deviceCode":"dc","userCode":"UC-1","verificationUri":"u","expiresIn":600,"interval":5,"more":-1.5})",
         true},
        {"array form", R"(["dc","UC-1","u",600,5])", true},
        {"largest u64", R"(["dc","UC-1","u",18446744073709551615,5])", true},
        {"empty body", "", false},
        {"trailing content", good + " x", false},
        {"two values", good + good, false},
        {"byte-order mark", "\xEF\xBB\xBF" + good, false},
        {"missing member", R"({"deviceCode":"dc","userCode":"UC-1","verificationUri":"u","expiresIn":600})", false},
        {"null member", R"({"deviceCode":null,"userCode":"UC-1","verificationUri":"u","expiresIn":600,"interval":5})", false},
        {"duplicate member", R"({"deviceCode":"a","deviceCode":"b","userCode":"UC-1","verificationUri":"u","expiresIn":600,"interval":5})", false},
        {"fraction", R"(["dc","UC-1","u",600,2.5])", false},
        {"float that is whole", R"(["dc","UC-1","u",600,1.0])", false},
        {"exponent", R"(["dc","UC-1","u",6e2,5])", false},
        {"negative", R"(["dc","UC-1","u",-1,5])", false},
        {"negative zero", R"(["dc","UC-1","u",-0,5])", false},
        {"above u64", R"(["dc","UC-1","u",18446744073709551616,5])", false},
        {"number as string", R"(["dc","UC-1","u","600",5])", false},
        {"string as number", R"([1,"UC-1","u",600,5])", false},
        {"object as member value", R"({"deviceCode":{},"userCode":"UC-1","verificationUri":"u","expiresIn":600,"interval":5})", false},
        {"array too short", R"(["dc","UC-1","u",600])", false},
        {"array too long", R"(["dc","UC-1","u",600,5,6])", false},
        {"scalar", R"("dc")", false},
        {"broken JSON", R"({"deviceCode":"dc",)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_device_authorization(c.body).has_value(), c.ok);
    }
    const auto read = read_device_authorization(
        R"({"deviceCode":"d\u00e9\n","userCode":"U","verificationUri":"v","expiresIn":18446744073709551615,"interval":0})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->device_code, "d\xC3\xA9\n");
    EXPECT_EQ(read->expires_in, 18446744073709551615ull);
}

TEST(AuthRecords, TokenExchangeAndSessionRefresh) {
    EXPECT_TRUE(read_token_exchange(R"({"status":"approved","token":"t","expiresAt":1})"));
    EXPECT_FALSE(read_token_exchange(R"({"status":"approved","token":"t"})"));  // expiresAt is required
    EXPECT_TRUE(read_token_exchange(R"(["pending","t",1])"));

    struct Case {
        const char* name;
        std::string body;
        bool ok;
        std::optional<std::string> rotated;
    };
    const Case cases[] = {
        {"rotation absent", R"({"accessToken":"a","accessTokenExpiresAt":10,"sessionExpiresAt":20})", true, std::nullopt},
        {"rotation null", R"({"accessToken":"a","accessTokenExpiresAt":10,"rotatedToken":null,"sessionExpiresAt":20})", true, std::nullopt},
        {"rotation", R"({"accessToken":"a","accessTokenExpiresAt":10,"rotatedToken":"r","sessionExpiresAt":20})", true, "r"},
        {"array with null rotation", R"(["a",10,null,20])", true, std::nullopt},
        {"array with rotation", R"(["a",10,"r",20])", true, "r"},
        {"array without the rotation slot", R"(["a",10,20])", false, std::nullopt},
        {"rotation of the wrong type", R"({"accessToken":"a","accessTokenExpiresAt":10,"rotatedToken":5,"sessionExpiresAt":20})", false, std::nullopt},
        {"rotation named twice", R"({"accessToken":"a","accessTokenExpiresAt":10,"rotatedToken":null,"rotatedToken":"r","sessionExpiresAt":20})", false, std::nullopt},
        {"null access token", R"({"accessToken":null,"accessTokenExpiresAt":10,"sessionExpiresAt":20})", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = read_session_refresh(c.body);
        ASSERT_EQ(read.has_value(), c.ok);
        if (read) {
            EXPECT_EQ(read->rotated_token, c.rotated);
            EXPECT_EQ(read->access_token, "a");
            EXPECT_EQ(read->access_token_expires_at, 10u);
            EXPECT_EQ(read->session_expires_at, 20u);
        }
    }
}

}  // namespace
}  // namespace cvn::auth
