// The served page: the policy meta element goes first into <head>, escaped,
// and the policy carries the script hashes.
#include <gtest/gtest.h>

#include "platform/qt/bridge/app_scheme.h"

using namespace cvn::platform::qt;

TEST(PagePolicy, AddsScriptSourcesAfterTheConfiguredPolicy) {
    // The script directive is appended after "; ", with 'self' first and then each hash in the
    // order given; with no hashes it is just script-src 'self'.
    EXPECT_EQ(page_policy("default-src 'self'; img-src 'self' data:", {"'sha256-AA=='", "'sha256-BB=='"}),
              "default-src 'self'; img-src 'self' data:; script-src 'self' 'sha256-AA==' 'sha256-BB=='");
    EXPECT_EQ(page_policy("default-src 'self'", {}), "default-src 'self'; script-src 'self'");
}

// The element goes right after the opening head tag, matched regardless of case and attributes;
// without a head tag it follows the html tag, then the doctype, and with neither it goes at the
// very start.
TEST(PagePolicy, MetaElementIsTheFirstThingInHead) {
    const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"P\">";
    struct Case {
        std::string html, expected;
    } cases[] = {
        {"<!doctype html><html><head><script src=a.js></script></head></html>",
         "<!doctype html><html><head>" + meta + "<script src=a.js></script></head></html>"},
        {"<HTML><HEAD lang=\"x\"><title>t</title>", "<HTML><HEAD lang=\"x\">" + meta + "<title>t</title>"},
        // <header> is not <head>: the element goes after <html>.
        {"<html lang=zh-CN><body><header>h</header>", "<html lang=zh-CN>" + meta + "<body><header>h</header>"},
        {"<!DOCTYPE html><p>x", "<!DOCTYPE html>" + meta + "<p>x"},
        {"plain", meta + "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(inject_policy_meta(c.html, "P"), c.expected) << c.html;
}

TEST(PagePolicy, PolicyIsEscapedForTheAttribute) {
    // Double quotes, angle brackets and ampersands become entities; single quotes stay, since the
    // attribute is enclosed in double quotes.
    const std::string out = inject_policy_meta("<head>", "a \"b\" <c> & 'd'");
    EXPECT_EQ(out, "<head><meta http-equiv=\"Content-Security-Policy\" content=\"a &quot;b&quot; &lt;c&gt; &amp; 'd'\">");
}

TEST(AppOrigin, OnlyTheAppHostOnTheAppSchemeIsOurs) {
    EXPECT_TRUE(is_app_origin(app_url("/index.html")));
    EXPECT_TRUE(is_app_origin(app_url("index.html#capture-region")));
    EXPECT_EQ(app_url("index.html#capture-region").toString().toStdString(), "cvn://app/index.html#capture-region");
    for (const char* url : {"cvn://app.evil/index.html", "cvn://other/index.html", "https://app/index.html",
                            "cvn://user@app/index.html", "cvn://app:8080/index.html", "file:///index.html"})
        EXPECT_FALSE(is_app_origin(QUrl(url))) << url;
}

TEST(AppScheme, MimeTypesByExtension) {
    // Extensions match regardless of case, .mjs also counts as JavaScript, and an unknown
    // extension falls back to application/octet-stream.
    EXPECT_EQ(mime_for_path("/assets/index-X.JS"), "text/javascript");
    EXPECT_EQ(mime_for_path("/pdf.worker.min.mjs"), "text/javascript");
    EXPECT_EQ(mime_for_path("/brand-mark.svg"), "image/svg+xml");
    EXPECT_EQ(mime_for_path("/x.unknown"), "application/octet-stream");
}

// Which request gets which file: "/" and every unknown path the page document
// (with the policy), an embedded file itself (without), nothing for other
// methods, origins or a file whose bytes are missing.
TEST(AppScheme, ServingTable) {
    // Registers the test_page resources built into this test binary, which the table below reads
    // under :/cvn-test-page.
    Q_INIT_RESOURCE(test_page);
    cvn::platform::AssetRecord assets;
    // Each entry gives the request path, the resource it is read from and a MIME type; app.js
    // leaves its type empty and is still served as text/javascript, from its extension.
    assets.files = {{"/index.html", ":/cvn-test-page/index.html", "text/html", {}},
                    {"/app.js", ":/cvn-test-page/app.js", "", {}},
                    {"/other.html", ":/cvn-test-page/index.html", "text/html", {}},
                    {"/gone.js", ":/cvn-test-page/gone.js", "", {}}};
    const std::string policy = "default-src 'self'";
    const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'\">";
    using Outcome = ServedFile::Outcome;
    struct Case {
        const char* method;
        const char* url;
        Outcome outcome;
        const char* path;
        const char* mime;
        bool policy;
    } cases[] = {
        {"GET", "cvn://app/", Outcome::Served, "/index.html", "text/html", true},
        {"GET", "cvn://app/index.html", Outcome::Served, "/index.html", "text/html", true},
        {"GET", "cvn://app/settings/route?x=1#y", Outcome::Served, "/index.html", "text/html", true},
        {"GET", "cvn://app/app.js", Outcome::Served, "/app.js", "text/javascript", false},
        {"GET", "cvn://app/other.html", Outcome::Served, "/other.html", "text/html", false},
        {"GET", "cvn://app/gone.js", Outcome::NotFound, "", "", false},
        {"POST", "cvn://app/index.html", Outcome::Denied, "", "", false},
        {"HEAD", "cvn://app/app.js", Outcome::Denied, "", "", false},
        {"GET", "cvn://other/index.html", Outcome::NotFound, "", "", false},
    };
    // An unknown route, even with a query and a fragment, gets /index.html with the policy;
    // other.html is HTML too but gets no policy, since only the page document is given one.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.url);
        const ServedFile served = serve_request(assets, policy, c.method, QUrl(c.url));
        EXPECT_EQ(served.outcome, c.outcome);
        EXPECT_EQ(served.path, c.path);
        EXPECT_EQ(served.mime, c.mime);
        // The policy is detected by searching the body for the exact meta element built from this
        // policy.
        EXPECT_EQ(served.body.contains(QByteArray::fromStdString(meta)), c.policy);
        if (c.outcome == Outcome::Served) EXPECT_FALSE(served.body.isEmpty());
    }
    cvn::platform::AssetRecord without_page;
    without_page.files = {{"/app.js", ":/cvn-test-page/app.js", "", {}}};
    // Without /index.html in the table, the fallback for "/" finds nothing, so the request is
    // NotFound.
    EXPECT_EQ(serve_request(without_page, policy, "GET", QUrl("cvn://app/")).outcome, Outcome::NotFound);
}
