// The reach of the page's websocket service, with the product's domain.
#include <gtest/gtest.h>

#include "platform/qt/services/service_websocket.h"

using cvn::platform::WebSocketSettings;
using cvn::platform::qt::websocket::url_problem;

// Each URL is checked twice: once with settings that admit only secure websockets to the service
// domain, and once with loopback also allowed. url_problem returns a problem text for a refused
// URL and nothing for an accepted one.
TEST(WebSocketUrl, ServiceDomainAndLoopback) {
    WebSocketSettings product;
    product.service_domain = "corvane.com";
    // local is a copy of product, so the two settings differ only in allow_local.
    WebSocketSettings local = product;
    local.allow_local = true;
    struct Case {
        const char* url;
        bool product_ok;
        bool local_ok;
    };
    // The rows cover mixed-case hosts, lookalike suffixes, hosts placed behind userinfo, a
    // fragment or a backslash, other schemes, loopback and other addresses, an out-of-range port
    // and malformed input.
    const Case cases[] = {
        {"wss://asr-edge.corvane.com/v1/listen?token=t", true, true},
        {"wss://corvane.com/", true, true},
        {"wss://a.b.corvane.com:8443/x", true, true},
        {"wss://ASR-EDGE.Corvane.COM/x", true, true},
        {"ws://asr-edge.corvane.com/", false, false},
        {"wss://evilcorvane.com/", false, false},
        {"wss://corvane.com.evil.example/", false, false},
        {"wss://x.corvane.com@evil.example/", false, false},
        {"wss://user@asr-edge.corvane.com/", false, false},
        {"wss://evil.example/#@x.corvane.com", false, false},
        {"wss://evil.example\\@x.corvane.com/", false, false},
        {"https://asr-edge.corvane.com/", false, false},
        {"ws://127.0.0.1:3001/relay", false, true},
        {"ws://localhost:3001/relay", false, true},
        {"wss://[::1]:3001/relay", false, true},
        {"ws://127.0.0.2:3001/", false, false},
        {"ws://10.0.0.1:3001/", false, false},
        {"ws://127.0.0.1:99999/", false, false},
        {"ws://127.0.0.1:3001@evil.example/", false, false},
        {"wss://", false, false},
        {"not a url", false, false},
    };
    for (const auto& c : cases) {
        // An empty result means accepted. Streaming c.url names the row that failed.
        EXPECT_EQ(!url_problem(c.url, product).has_value(), c.product_ok) << c.url;
        EXPECT_EQ(!url_problem(c.url, local).has_value(), c.local_ok) << c.url;
    }
    // The refusal text repeats the URL and names the destinations that are allowed.
    EXPECT_EQ(url_problem("wss://evil.example/", product),
              "websocket url not allowed: wss://evil.example/ (only wss: to corvane.com and its subdomains)");
}
