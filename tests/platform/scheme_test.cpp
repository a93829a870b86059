// The served page: the policy meta element goes first into <head>, escaped,
// and the policy carries the script hashes.
#include <gtest/gtest.h>

#include "platform/qt/app_scheme.h"

using namespace cvn::platform::qt;

TEST(PagePolicy, AddsScriptSourcesAfterTheConfiguredPolicy) {
    EXPECT_EQ(page_policy("default-src 'self'; img-src 'self' data:", {"'sha256-AA=='", "'sha256-BB=='"}),
              "default-src 'self'; img-src 'self' data:; script-src 'self' 'sha256-AA==' 'sha256-BB=='");
    EXPECT_EQ(page_policy("default-src 'self'", {}), "default-src 'self'; script-src 'self'");
}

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
    EXPECT_EQ(mime_for_path("/assets/index-X.JS"), "text/javascript");
    EXPECT_EQ(mime_for_path("/pdf.worker.min.mjs"), "text/javascript");
    EXPECT_EQ(mime_for_path("/brand-mark.svg"), "image/svg+xml");
    EXPECT_EQ(mime_for_path("/x.unknown"), "application/octet-stream");
}
