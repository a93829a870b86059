// HttpClient: the back end's own blocking HTTP client (desktop sign-in is
// its only user; the page's traffic goes through the page's fetch service).
//
// One client serves one command: it opens its own connections and shares
// nothing with other clients. It never follows redirects (a 3xx answer is
// returned like any other status), gives up after the connect and total
// time-outs, and refuses bodies larger than max_body_bytes. A client is used
// only on the thread that built it; post() blocks that thread.
//
// Answers are read by HTTP/1.1's rules (RFC 9112): a status line other than
// "HTTP/1.<digit> <3 digits>" followed by a blank or the line's end, a
// malformed header line, or framing that is not sound (Content-Length twice
// with different values, with Transfer-Encoding, or unreadable; a
// Transfer-Encoding other than chunked alone) refuses the answer at once.
// A body framed by the end of the connection is whole over plain HTTP at
// any end, over TLS only at one the server's closure alert announced: a cut
// before it fails the transfer (RFC 9112 §9.8).
// Heads, interim 1xx answers, chunk extensions and trailers together are
// bounded like one head.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/result.h"

namespace cvn::platform {

struct HttpHeader {
    std::string name;
    std::string value;
    // Marks a secret (a bearer token): the client never logs or reports it.
    bool sensitive = false;
};

struct HttpRequest {
    std::string url;
    // The client sets Host and Content-Length itself: a header of these
    // names, or Transfer-Encoding, is refused.
    std::vector<HttpHeader> headers;
    // The POST body; none sends a POST without a body and without a
    // Content-Type.
    std::optional<std::string> body;
};

struct HttpResponse {
    int status = 0;
    // Set only when the body was read (see HttpClient::post).
    std::optional<std::string> body;
};

struct HttpClientOptions {
    // From the start of a request until the connection stands (TLS included).
    std::chrono::milliseconds connect_timeout{10'000};
    // The whole request, body included.
    std::chrono::milliseconds total_timeout{20'000};
    std::size_t max_body_bytes = std::size_t{1} << 20;
    // Once raised, a request in flight ends at once and later ones are not
    // sent; they fail as their time-outs would (the application's shutdown
    // raises it, TaskPool::stopping()).
    std::stop_token stop;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;

    // Sends one POST. read_body(status) decides, once the status is known,
    // whether the body is read; when it says no the answer ends there and the
    // connection is dropped.
    //
    // Failures, each naming the URL:
    //   "error building request for url (URL)"   unusable URL or header
    //   "error sending request for url (URL)"    no connection, TLS failure,
    //                                            connect or total time-out,
    //                                            no well-formed answer head
    //   "error reading response body for url (URL)"  transfer broken off,
    //                                            timed out or malformed, or
    //                                            body too large
    virtual Result<HttpResponse> post(const HttpRequest& request,
                                      const std::function<bool(int status)>& read_body) = 0;
};

// The platform's client (Qt Network).
Result<std::unique_ptr<HttpClient>> make_http_client(const HttpClientOptions& options);

}  // namespace cvn::platform
