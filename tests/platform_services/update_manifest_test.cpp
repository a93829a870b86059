// The update manifest and semantic-version precedence.
#include <gtest/gtest.h>

#include "platform/qt/update/update_manifest.h"

using namespace cvn::platform::update;

namespace {
// Returns the sign from compare_versions; 99 stands for a text that did not parse, on top of the
// failure already recorded, and it fails the less-than check that uses it.
int cmp(const char* a, const char* b) {
    auto x = parse_version(a), y = parse_version(b);
    EXPECT_TRUE(x && y) << a << " " << b;
    return x && y ? compare_versions(*x, *y) : 99;
}
}  // namespace

TEST(UpdateManifest, VersionPrecedence) {
    // Each is lower than the next (the ordering example of semantic versioning, and more).
    const char* ordered[] = {"0.1.9",        "0.1.17",      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",   "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",
                             "1.0.1",        "1.2.0",       "10.0.0",       "18446744073709551615.0.0"};
    // Each adjacent pair is checked both ways, so a pair treated as equal or reversed fails.
    // Numeric parts compare as numbers (0.1.9 < 0.1.17, beta.2 < beta.11), a numeric identifier
    // sorts below an alphanumeric one (alpha.1 < alpha.beta), a shorter identifier list sorts
    // first (alpha < alpha.1), and a pre-release sorts below its release. The last entry is 2^64 -
    // 1, the largest a 64-bit component holds.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        EXPECT_LT(cmp(ordered[i], ordered[i + 1]), 0) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_GT(cmp(ordered[i + 1], ordered[i]), 0) << ordered[i + 1] << " > " << ordered[i];
    }
    // Build metadata after "+" takes no part in precedence, so these two compare equal.
    EXPECT_EQ(cmp("1.0.0+build.1", "1.0.0+build.2"), 0);
    EXPECT_EQ(cmp("0.1.17", "0.1.17"), 0);
    // Refused: other than three components, leading zeros in a number or numeric pre-release
    // identifier, an empty pre-release, build or identifier, a "v" prefix, a trailing space, a
    // non-number, a sign, and 2^64, one past the 64-bit range.
    for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.00.0", "v1.0.0", "1.0.0-", "1.0.0-01",
                            "1.0.0-a..b", "1.0.0+", "1.0.0 ", "1.0.x", "-1.0.0", "18446744073709551616.0.0"})
        EXPECT_FALSE(parse_version(bad).has_value()) << bad;
}

// Only the entry under "platforms" for the given target is read; the windows entry is skipped, and
// notes and pub_date are copied as given.
TEST(UpdateManifest, ReadsTheTargetsEntry) {
    const char* body = R"({"version":"0.2.0","notes":"Fixes","pub_date":"2026-01-02T03:04:05Z",
        "platforms":{"windows":{"url":"https://u.example/w","signature":"w"},
                     "linux":{"url":"https://u.example/l","signature":"sig"}}})";
    auto m = parse_manifest(body, "linux", false);
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m.value().version, "0.2.0");
    EXPECT_EQ(m.value().notes, "Fixes");
    EXPECT_EQ(m.value().pub_date, "2026-01-02T03:04:05Z");
    EXPECT_EQ(m.value().url, "https://u.example/l");
    EXPECT_EQ(m.value().signature, "sig");
    // raw keeps the object with keys in the order written; a sorted object would put "notes"
    // first, not "version".
    EXPECT_EQ(m.value().raw.begin().key(), "version") << "key order as it came";

    auto bare = parse_manifest(R"({"version":"1.0.0","notes":null,"platforms":{"linux":{"url":"https://h/p","signature":"s"}}})",
                               "linux", false);
    ASSERT_TRUE(bare.ok()) << bare.error();
    // A null notes and an absent pub_date both come back as empty optionals rather than errors.
    EXPECT_FALSE(bare.value().notes.has_value());
    EXPECT_FALSE(bare.value().pub_date.has_value());
}

TEST(UpdateManifest, RefusesWhatIsNotAManifest) {
    struct Case {
        const char* body;
        bool allow_local;
        const char* fault;
    };
    const Case cases[] = {
        {"{not json", false, "not JSON"},
        {"[1]", false, "not a JSON object"},
        {R"({"platforms":{}})", false, "no version"},
        {R"({"version":2,"platforms":{}})", false, "no version"},
        {R"({"version":"two","platforms":{}})", false, "\"two\" is not a semantic version"},
        {R"({"version":"1.0.0","notes":5,"platforms":{}})", false, "\"notes\" is not a string"},
        {R"({"version":"1.0.0"})", false, "no platforms"},
        {R"({"version":"1.0.0","platforms":{"windows":{"url":"https://h/p","signature":"s"}}})", false,
         "no entry for the platform \"linux\""},
        {R"({"version":"1.0.0","platforms":{"linux":{"signature":"s"}}})", false, "no package url"},
        {R"({"version":"1.0.0","platforms":{"linux":{"url":"https://h/p"}}})", false, "no package signature"},
        {R"({"version":"1.0.0","platforms":{"linux":{"url":"http://h/p","signature":"s"}}})", true, "must be https"},
        {R"({"version":"1.0.0","platforms":{"linux":{"url":"http://127.0.0.1:3000/p","signature":"s"}}})", false,
         "must be https"},
        {R"({"version":"1.0.0","platforms":{"linux":{"url":"https://user@h/p","signature":"s"}}})", false,
         "must be https"},
        {R"({"version":"1.0.0","platforms":{"linux":{"url":"file:///bin/sh","signature":"s"}}})", true,
         "must be https"},
    };
    for (const auto& c : cases) {
        auto m = parse_manifest(c.body, "linux", c.allow_local);
        ASSERT_FALSE(m.ok()) << c.body;
        EXPECT_NE(m.error().find(c.fault), std::string::npos) << c.body << ": " << m.error();
    }
    EXPECT_TRUE(parse_manifest(R"({"version":"1.0.0","platforms":{"linux":{"url":"http://127.0.0.1:3000/p","signature":"s"}}})",
                               "linux", true)
                    .ok());
}

TEST(UpdateManifest, EndpointTarget) {
    // Every "{{target}}" is replaced, not just the first, and a template without one is returned
    // unchanged.
    EXPECT_EQ(endpoint_for("https://h/desktop/latest-{{target}}.json", "linux"), "https://h/desktop/latest-linux.json");
    EXPECT_EQ(endpoint_for("https://h/{{target}}/{{target}}", "linux"), "https://h/linux/linux");
    EXPECT_EQ(endpoint_for("https://h/latest.json", "linux"), "https://h/latest.json");
}
