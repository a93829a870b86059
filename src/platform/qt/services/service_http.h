// Group "http": the page's HTTP requests, sent on Qt Network instead of the
// page's own network stack. Every URL (the first and every redirect hop) must
// lie inside the fetch scope of the permission set; response bodies stream to
// the page chunk by chunk, so a long answer stream shows as it arrives.
//
// Wire (arguments are camelCase JSON; failures are one error string):
//   fetch             {url, method?, headers?: [[name, value], ...], body?: string | null,
//                      connectTimeout?: ms}                       -> rid (number)
//                     Checks the URL, method and headers; sends nothing yet.
//   fetch_send        {rid} -> {status, statusText, url, headers: [[name, value], ...], rid}
//                     Sends the request, follows redirects (each hop re-checked
//                     against the scope) and answers once the final response's
//                     headers arrive; the answer's rid names the body. The url
//                     is the final hop's; Set-Cookie headers are not listed
//                     (the service keeps no cookies).
//   fetch_read_body   {rid: body rid} -> bytes: the next chunk (at most 256 KiB);
//                     an empty chunk ends the body. One read at a time.
//   fetch_cancel      {rid} -> null: abandons a request before its headers came;
//                     a waiting fetch_send fails with "Request cancelled".
//   fetch_cancel_body {rid: body rid} -> null: drops a body the page stopped
//                     reading; a waiting read fails with "Request cancelled".
// Cancelling an unknown or finished rid answers null. A rid is its page
// document's: another window or a later document of the same window does not
// reach it, and a reload or close ends that document's requests and bodies.
// A hop that leaves its
// origin drops the credential headers (Authorization, Proxy-Authorization,
// Cookie); one that turns into GET drops the body and its Content-* headers,
// and 307 and 308 keep both, as browsers do. Requests go over HTTP/1.1 only,
// whose read buffer holds back a server the page does not read. The connect limit covers
// connection set-up (TCP, TLS, sending the request) of every hop, not the
// response; without it no limit applies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cvn::platform::qt::http {

inline constexpr const char* CANCELLED = "Request cancelled";
inline constexpr int MAX_REDIRECTS = 20;
inline constexpr int MAX_OPEN_REQUESTS = 256;

// Null when `method` may be sent; else why not. Methods are tokens, sent in
// upper case; CONNECT, TRACE and TRACK are refused.
std::optional<std::string> method_problem(std::string_view method);

// Null when the page may set this header; else why not. Names are tokens
// outside the set the transport owns (Host, Content-Length, Connection, ...)
// and outside what a browser keeps from pages (Cookie, Proxy-*); values carry
// no line breaks or other control characters.
std::optional<std::string> header_problem(std::string_view name, std::string_view value);

// Authorization, Proxy-Authorization, Cookie: dropped by a hop to another origin.
bool is_credential_header(std::string_view name);

// The method of the next hop after a redirect with `status`: 303 turns every
// method but HEAD into GET, 301 and 302 turn POST into GET, 307 and 308 keep
// it. A hop that changes the method to GET drops the body.
std::string redirected_method(int status, const std::string& method);

}  // namespace cvn::platform::qt::http
