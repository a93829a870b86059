// Group "http" on Qt Network (wire: service_http.h). One access manager for
// the service, without a cookie jar; redirects are followed here, hop by hop,
// so each target is checked against the scope before anything is sent to it.
// Main thread only, like every service.
#include "platform/qt/services/service_http.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "platform/permissions.h"
#include "platform/url.h"
#include "platform/qt/delete_later.h"
#include "platform/qt/services/services.h"

namespace cvn::platform::qt {
namespace http {
namespace {

// The token characters of HTTP's grammar: letters, digits and these symbols. Method names and
// header names must consist of these alone.
bool is_token_char(unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Converts byte by byte through unsigned char, so non-ASCII bytes never reach std::tolower as
// negative values.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Same byte-wise conversion as lower, upper-casing instead.
std::string upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

}  // namespace

// Checks run in order: an empty or non-token method is invalid; then the upper-cased form is
// tested, so "connect" is refused as CONNECT. create already passes an upper-cased verb.
std::optional<std::string> method_problem(std::string_view method) {
    // The char is widened to unsigned char by is_token_char's parameter, so bytes above 0x7f test
    // as non-token rather than as negative values.
    if (method.empty() || !std::all_of(method.begin(), method.end(), [](char c) { return is_token_char(c); }))
        return "invalid HTTP method";
    const std::string m = upper(method);
    if (m == "CONNECT" || m == "TRACE" || m == "TRACK") return "HTTP method " + m + " is not allowed";
    return std::nullopt;
}

// Checks run in order: name syntax, transport-owned names, cookie and proxy names, and finally the
// value bytes. The first problem found is the one reported.
std::optional<std::string> header_problem(std::string_view name, std::string_view value) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(c); }))
        return "invalid header name";
    // The transport frames the message itself; a page-set value here could
    // split or smuggle a request.
    static const char* const TRANSPORT_OWNED[] = {"host", "content-length", "transfer-encoding", "connection",
                                                  "keep-alive", "upgrade", "te", "trailer", "expect",
                                                  "proxy-connection"};
    // Names compare lower-cased, so "Content-Length" and "CONTENT-LENGTH" both match
    // "content-length".
    const std::string n = lower(name);
    for (const char* owned : TRANSPORT_OWNED)
        if (n == owned) return "header " + std::string(name) + " is set by the HTTP service";
    // Credentials a browser never lets a page set: cookies and proxy credentials.
    if (n == "cookie" || n == "cookie2" || n.starts_with("proxy-"))
        return "header " + std::string(name) + " is not allowed";
    // Control bytes other than tab, and DEL, are refused, so a value cannot carry CR or LF into
    // the header block. Bytes from 0x80 up pass.
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return "invalid value for header " + std::string(name);
    return std::nullopt;
}

// Used by follow_redirect to strip these headers when a hop changes origin; the comparison is
// case-insensitive.
bool is_credential_header(std::string_view name) {
    const std::string n = lower(name);
    return n == "authorization" || n == "proxy-authorization" || n == "cookie" || n == "cookie2";
}

// A 303 turns every method but HEAD into GET. A 301 or 302 turns only POST into GET, and 307 or
// 308 keep the method. For example, PUT with 302 stays PUT, and POST with 303 becomes GET.
std::string redirected_method(int status, const std::string& method) {
    if (status == 303) return method == "HEAD" ? method : "GET";
    if ((status == 301 || status == 302) && method == "POST") return "GET";
    return method;
}

}  // namespace http

namespace {

// Caps Qt's buffer per reply. Because pump reads only when the page asks, a full buffer stops Qt
// reading from the socket.
constexpr qint64 READ_BUFFER_BYTES = 256 * 1024;
// The most one fetch_read_body answer carries; a read returns less when less is buffered.
constexpr qint64 CHUNK_BYTES = 256 * 1024;
// Ten minutes, that is 600000 ms, the bound named in create's error text.
constexpr long long MAX_CONNECT_TIMEOUT_MS = 10LL * 60 * 1000;
constexpr const char* SERVICE_STOPPED = "the HTTP service has stopped";

using Header = std::pair<std::string, std::string>;

// One request through its whole life: it is kept in fetches_ under rid until the response headers
// arrive, then in bodies_ under body_rid. The maps hold it by shared_ptr, while Qt's callbacks
// hold only weak references.
struct Fetch {
    std::int64_t rid = 0;
    std::int64_t body_rid = 0;
    // The page document that opened it: only that document reaches it, and
    // it ends with that document.
    std::string label;
    std::uint64_t document = 0;
    std::string method;
    std::string url;  // of the current hop
    std::vector<Header> headers;
    std::optional<QByteArray> body;
    std::optional<int> connect_timeout_ms;
    // Counts the redirects followed so far, compared against http::MAX_REDIRECTS.
    int redirects = 0;

    // A QPointer, so it reads as null if Qt deletes the reply first.
    QPointer<QNetworkReply> reply;
    // Receiver of this service's connections to `reply`; the reply's own
    // internal connections must survive our disconnect.
    std::unique_ptr<QObject, DeleteLater> listener;
    std::unique_ptr<QTimer, DeleteLater> connect_timer;
    // The call waiting for the response headers. It is answered once, by on_headers, fail_send,
    // abandon or the destructor.
    std::optional<CommandCall> pending_send;
    // At most one body read waits at a time; read_body refuses a second.
    std::optional<CommandCall> pending_read;
    bool sent = false;         // fetch_send was called
    bool has_response = false;  // fetch_send was answered with the headers
    bool finished = false;      // the reply has ended
    std::string body_failure;   // why the body ended early, when it did
};

// Only these statuses, and only with a Location header, are followed. Any other 3xx reaches the
// page as an ordinary response.
bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Qt reports HTTP error statuses as reply errors too; only these mean the
// transfer itself broke.
bool is_transport_error(QNetworkReply::NetworkError error) {
    // In Qt's NetworkError numbering, codes 1 to 199 are connection and proxy failures; HTTP
    // status errors lie above these and are not treated as a broken transfer.
    const int code = static_cast<int>(error);
    return (code > 0 && code < 200) || error == QNetworkReply::ProtocolFailure;
}

// Returns no cookies for any URL and stores none, so no answer's Set-Cookie ever reaches a later
// request.
class NoCookies final : public QNetworkCookieJar {
public:
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

class HttpService final : public PlatformService {
public:
    // Registers with the host so that requests of a reloaded or closed document are abandoned.
    explicit HttpService(ServiceHost& host) : host_(host) {
        host_.on_document_ended([this](const std::string& label) { end_documents(label); });
    }

    // Covers both maps. drop_reply aborts any reply still running, so no signal arrives at a
    // destroyed service.
    ~HttpService() override {
        // Every call is answered once, even when the service goes away first.
        for (FetchMap* map : {&fetches_, &bodies_}) {
            for (auto& [rid, fetch] : *map) {
                if (fetch->pending_send) fetch->pending_send->respond(Answer::error(SERVICE_STOPPED));
                if (fetch->pending_read) fetch->pending_read->respond(Answer::error(SERVICE_STOPPED));
                drop_reply(*fetch);
            }
        }
    }

    std::string group() const override { return "http"; }

    // Each of the five commands is answered by its handler. Unknown commands return false.
    bool handle(const std::string& command, const CommandCall& call) override {
        if (command == "fetch") return create(call), true;
        if (command == "fetch_send") return send(call), true;
        if (command == "fetch_read_body") return read_body(call), true;
        if (command == "fetch_cancel") return cancel(call, fetches_), true;
        if (command == "fetch_cancel_body") return cancel(call, bodies_), true;
        return false;
    }

private:
    using FetchPtr = std::shared_ptr<Fetch>;
    using FetchMap = std::map<std::int64_t, FetchPtr>;

    // ---- scope ----

    // The URL as both parsers read it: the scope matcher's parts must be the
    // parts Qt will connect to, or a URL the two read differently could pass
    // the check and go elsewhere.
    std::optional<std::string> url_problem(const std::string& command, const std::string& url) const {
        // The URL is parsed by both the shared parser and QUrl in strict mode, and the two
        // readings are compared below.
        const auto parsed = parse_url(url);
        const QUrl qurl(QString::fromStdString(url), QUrl::StrictMode);
        const bool web = parsed && (parsed->scheme == "http" || parsed->scheme == "https");
        // Refused when the URL is not http(s), has no authority, has userinfo, is invalid to Qt,
        // or has an empty host.
        if (!web || !parsed->has_authority || parsed->has_userinfo || !qurl.isValid() || qurl.host().isEmpty())
            return "invalid url: " + url;
        std::string host = parsed->host;
        // QUrl reports an IPv6 host without brackets, so the brackets are stripped before
        // comparing: "[::1]" becomes "::1".
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        const unsigned default_port = parsed->scheme == "https" ? 443 : 80;
        if (qurl.scheme().toStdString() != parsed->scheme || qurl.host().toStdString() != host ||
            static_cast<unsigned>(qurl.port(static_cast<int>(default_port))) != parsed->effective_port())
            return "invalid url: " + url;
        // The scope is consulted only after both parsers agree, and it is given the URL exactly as
        // the page wrote it.
        if (!fetch_scope_allows(host_.context().permissions, command, url))
            return "url not allowed on the configured scope: " + url;
        return std::nullopt;
    }

    // ---- commands ----

    void create(const CommandCall& call) {
        // Arguments are read in this order: url, method, body, connectTimeout, headers.
        // optional_string returns nullopt both for an absent key and for a refusal, hence the
        // failed() checks after it.
        ServiceArgs args("fetch", call);
        auto url = args.string("url");
        if (!url) return;
        bool present = false;
        auto method = args.optional_string("method", present);
        if (args.failed()) return;
        auto body = args.optional_string("body", present);
        if (args.failed()) return;
        std::optional<int> timeout;
        // connectTimeout is looked up directly so that an absent or null value means no limit
        // without a refusal. A given value must lie in 0..600000, and 0 also means no limit.
        if (const auto it = call.args.find("connectTimeout"); it != call.args.end() && !it->is_null()) {
            auto ms = args.integer("connectTimeout", 0, MAX_CONNECT_TIMEOUT_MS, "a time-out of at most 600000 ms");
            if (!ms) return;
            if (*ms > 0) timeout = static_cast<int>(*ms);  // 0: no limit
        }
        std::vector<Header> headers;
        if (!read_headers(call, headers)) return;

        // Validation begins only after every argument has been read, so each call gets exactly one
        // answer.
        if (auto problem = url_problem("fetch", *url)) return void(call.respond(Answer::error(*problem)));
        // The verb is upper-cased before it is checked and stored, so "post" is sent as POST. It
        // defaults to GET.
        const std::string verb = http::upper(method.value_or("GET"));
        if (auto problem = http::method_problem(verb)) return void(call.respond(Answer::error(*problem)));
        for (const auto& [name, value] : headers)
            if (auto problem = http::header_problem(name, value)) return void(call.respond(Answer::error(*problem)));
        if (body && (verb == "GET" || verb == "HEAD"))
            return void(call.respond(Answer::error("a " + verb + " request cannot have a body")));
        // Unsent requests and unread bodies both count toward the limit.
        if (open_count() >= http::MAX_OPEN_REQUESTS)
            return void(call.respond(Answer::error("too many open requests")));

        auto fetch = std::make_shared<Fetch>();
        fetch->rid = next_id_++;
        fetch->label = call.window_label;
        fetch->document = call.document;
        fetch->method = verb;
        fetch->url = *url;
        fetch->headers = std::move(headers);
        if (body) fetch->body = QByteArray::fromStdString(*body);
        fetch->connect_timeout_ms = timeout;
        fetches_[fetch->rid] = fetch;
        // Only an id is returned: nothing goes over the network until fetch_send.
        call.respond(Answer::value(fetch->rid));
    }

    bool read_headers(const CommandCall& call, std::vector<Header>& out) {
        // A bytes payload is read as having no headers rather than being refused.
        const auto it = call.bytes_payload ? call.args.end() : call.args.find("headers");
        if (it == call.args.end()) return true;
        auto pairs = header_pairs(*it);
        if (!pairs) {
            call.respond(Answer::error(
                "invalid args `headers` for command `fetch`: expected a sequence of [name, value] string pairs"));
            return false;
        }
        out = std::move(*pairs);
        return true;
    }

    // answered is true only when reading rid already responded with a refusal. An unknown id, or
    // an id owned by another window or document, gives null with answered false, and the caller
    // then sends its own error.
    FetchPtr find(const CommandCall& call, const std::string& command, const FetchMap& map, bool& answered) {
        answered = false;
        ServiceArgs args(command, call);
        // Any non-negative 64-bit integer is accepted as an id.
        auto rid = args.integer("rid", 0, INT64_MAX, "a request id");
        if (!rid) return answered = true, nullptr;
        const auto it = map.find(*rid);
        if (it == map.end() || it->second->label != call.window_label || it->second->document != call.document)
            return nullptr;
        return it->second;
    }

    // A reloaded or closed page's requests and bodies: nothing reads them any
    // more, and they would hold connections and count against the limit.
    void end_documents(const std::string& label) {
        // Collected first, because abandon erases from the very maps being walked.
        std::vector<FetchPtr> ended;
        for (FetchMap* map : {&fetches_, &bodies_})
            for (const auto& [rid, fetch] : *map)
                if (fetch->label == label && !host_.document_is_current(label, fetch->document))
                    ended.push_back(fetch);
        for (const FetchPtr& fetch : ended) abandon(*fetch);
    }

    // fetch_send is allowed once per request. The URL passes the scope check again at send time;
    // if it fails, the request is forgotten and the error returned.
    void send(const CommandCall& call) {
        bool answered = false;
        FetchPtr fetch = find(call, "fetch_send", fetches_, answered);
        if (answered) return;
        if (!fetch) return void(call.respond(Answer::error("invalid request id")));
        if (fetch->sent) return void(call.respond(Answer::error("request was already sent")));
        if (auto problem = url_problem("fetch_send", fetch->url)) {
            forget(*fetch);
            return void(call.respond(Answer::error(*problem)));
        }
        fetch->sent = true;
        // The call is kept until the headers arrive or the request fails.
        fetch->pending_send = call;
        start_hop(fetch);
    }

    void read_body(const CommandCall& call) {
        bool answered = false;
        FetchPtr fetch = find(call, "fetch_read_body", bodies_, answered);
        if (answered) return;
        if (!fetch) return void(call.respond(Answer::error("invalid body id")));
        if (fetch->pending_read) return void(call.respond(Answer::error("a read of this body is already pending")));
        // If the URL now fails the scope check, the body is marked finished with that failure.
        // pump then answers this read with the error and forgets the body instead of reading it.
        if (auto problem = url_problem("fetch_read_body", fetch->url)) {
            fetch->body_failure = *problem;
            fetch->finished = true;
        }
        fetch->pending_read = call;
        pump(fetch);
    }

    void cancel(const CommandCall& call, FetchMap& map) {
        // The command name, chosen by which map was passed, is used only in argument errors.
        const std::string command = &map == &fetches_ ? "fetch_cancel" : "fetch_cancel_body";
        bool answered = false;
        FetchPtr fetch = find(call, command, map, answered);
        if (answered) return;
        // A cancel of an unknown or already ended id is still answered with null.
        if (fetch) abandon(*fetch);
        call.respond(Answer::null());
    }

    // ---- transfer ----

    void start_hop(const FetchPtr& fetch) {
        // Every hop builds a fresh request from the current URL and the headers as they now stand.
        QNetworkRequest request(QUrl(QString::fromStdString(fetch->url), QUrl::StrictMode));
        // With manual redirects, Qt hands each 3xx to on_headers, and follow_redirect checks the
        // target before anything is sent to it.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        // Always goes to the network and saves nothing to the cache, so no answer is served from
        // or kept for another request.
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
        // Over HTTP/2 Qt grants flow-control credit as data arrives, not as the
        // page reads, so a server could fill memory without bound; over
        // HTTP/1.1 the bounded read buffer holds the sender back.
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        // Disables Qt's transfer time-out; only the optional connect timer bounds a hop.
        request.setTransferTimeout(0);
        for (const auto& [name, value] : fetch->headers)
            request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));

        const QByteArray verb = QByteArray::fromStdString(fetch->method);
        // sendCustomRequest carries a body only when the page gave one.
        QNetworkReply* reply = fetch->body ? manager().sendCustomRequest(request, verb, *fetch->body)
                                           : manager().sendCustomRequest(request, verb);
        reply->setReadBufferSize(READ_BUFFER_BYTES);
        fetch->reply = reply;
        // Each hop gets its own listener, so drop_reply can cut this service's connections alone.
        fetch->listener.reset(new QObject());
        QObject* listener = fetch->listener.get();

        // Callbacks hold only a weak reference: a signal that arrives after forget finds nothing
        // and does nothing.
        const std::weak_ptr<Fetch> weak = fetch;
        // with wraps a member step in a callback that runs it only while the fetch still exists.
        auto with = [this, weak](void (HttpService::*step)(const FetchPtr&)) {
            return [this, weak, step] {
                if (FetchPtr f = weak.lock()) (this->*step)(f);
            };
        };
        QObject::connect(reply, &QNetworkReply::metaDataChanged, listener, with(&HttpService::on_headers));
        QObject::connect(reply, &QNetworkReply::readyRead, listener, with(&HttpService::on_ready_read));
        QObject::connect(reply, &QNetworkReply::finished, listener, with(&HttpService::on_finished));
        // The timer stops once the request has been fully sent, so the limit covers connecting and
        // uploading, not the server's response time.
        QObject::connect(reply, &QNetworkReply::requestSent, listener, [weak] {
            if (FetchPtr f = weak.lock(); f && f->connect_timer) f->connect_timer->stop();
        });

        // The timer is made anew on each hop, so every redirect target gets the full time.
        if (fetch->connect_timeout_ms) {
            fetch->connect_timer.reset(new QTimer());
            fetch->connect_timer->setSingleShot(true);
            QObject::connect(fetch->connect_timer.get(), &QTimer::timeout, fetch->connect_timer.get(),
                             with(&HttpService::on_connect_timeout));
            fetch->connect_timer->start(*fetch->connect_timeout_ms);
        }
    }

    // Once headers have arrived the time-out no longer applies.
    void on_connect_timeout(const FetchPtr& fetch) {
        if (fetch->has_response) return;
        fail_send(fetch, "error sending request for url (" + fetch->url + "): connection timed out after " +
                             std::to_string(*fetch->connect_timeout_ms) + " ms");
    }

    // metaDataChanged may fire more than once, or before a status is known. has_response and the
    // status check make only the first call with a status act.
    void on_headers(const FetchPtr& fetch) {
        QNetworkReply* reply = fetch->reply;
        if (!reply || fetch->has_response) return;
        const QVariant status_value = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status_value.isValid()) return;
        if (fetch->connect_timer) fetch->connect_timer->stop();
        const int status = status_value.toInt();
        // A redirect status without Location is handed to the page like any other response.
        if (is_redirect(status) && reply->hasRawHeader("Location")) return follow_redirect(fetch, status);

        fetch->has_response = true;
        // Once the headers arrive, the request id is retired and the fetch moves into bodies_
        // under a new id. fetch_send and fetch_cancel then no longer find it; the page reads and
        // cancels through body_rid.
        fetch->body_rid = next_id_++;
        OrderedJson headers = OrderedJson::array();
        for (const auto& [name, value] : reply->rawHeaderPairs()) {
            // The page never sees cookies, as in a browser, and the service keeps none.
            const QByteArray lowered = name.toLower();
            if (lowered == "set-cookie" || lowered == "set-cookie2") continue;
            headers.push_back(OrderedJson::array({name.toStdString(), value.toStdString()}));
        }
        OrderedJson answer = OrderedJson::object();
        answer["status"] = status;
        answer["statusText"] = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString().toStdString();
        answer["url"] = fetch->url;
        answer["headers"] = std::move(headers);
        answer["rid"] = fetch->body_rid;
        fetches_.erase(fetch->rid);
        bodies_[fetch->body_rid] = fetch;
        if (fetch->pending_send) {
            CommandCall call = std::move(*fetch->pending_send);
            fetch->pending_send.reset();
            call.respond(Answer::value(std::move(answer)));
        }
        pump(fetch);
    }

    void follow_redirect(const FetchPtr& fetch, int status) {
        QNetworkReply* reply = fetch->reply;
        // A relative Location is resolved against the URL of the reply that carried it.
        const QUrl base = reply->url();
        const QUrl target = base.resolved(QUrl(QString::fromUtf8(reply->rawHeader("Location"))));
        const std::string next = target.toString(QUrl::FullyEncoded).toStdString();
        // The old reply is dropped before any check, so its remaining signals never reach this
        // fetch.
        drop_reply(*fetch);

        // The count rises before the comparison, so with MAX_REDIRECTS of n the redirect numbered
        // n+1 fails.
        if (++fetch->redirects > http::MAX_REDIRECTS)
            return fail_send(fetch, "error following redirect for url (" + fetch->url + "): too many redirects");
        // Each target passes the same parser and scope check as the first URL.
        if (auto problem = url_problem("fetch", next))
            return fail_send(fetch, "redirect refused: " + *problem);

        const std::string method = http::redirected_method(status, fetch->method);
        // When the method changes, the body and the headers that describe it are removed.
        if (method != fetch->method) {
            fetch->method = method;
            fetch->body.reset();
            std::erase_if(fetch->headers, [](const Header& h) {
                const std::string n = http::lower(h.first);
                return n == "content-type" || n == "content-encoding" || n == "content-language";
            });
        }
        // Credentials stay with the origin they were meant for.
        const auto from = parse_url(fetch->url);
        const auto to = parse_url(next);
        // When the origins differ, or either URL cannot be parsed, Authorization and the other
        // credential headers are removed before the next hop.
        if (!from || !to || from->origin_key() != to->origin_key())
            std::erase_if(fetch->headers, [](const Header& h) { return http::is_credential_header(h.first); });
        fetch->url = next;
        start_hop(fetch);
    }

    // Data arriving before the response is handled stays in Qt's buffer until headers have been
    // answered.
    void on_ready_read(const FetchPtr& fetch) {
        if (fetch->has_response) pump(fetch);
    }

    // finished can arrive before headers were taken, so on_headers runs first. If that started a
    // redirect, fetch->reply has changed and this old reply is ignored.
    void on_finished(const FetchPtr& fetch) {
        QNetworkReply* reply = fetch->reply;
        if (!reply) return;
        if (!fetch->has_response) {
            on_headers(fetch);
            if (fetch->reply != reply) return;  // a redirect started the next hop
            if (!fetch->has_response) {
                return fail_send(fetch, "error sending request for url (" + fetch->url +
                                            "): " + reply->errorString().toStdString());
            }
        }
        fetch->finished = true;
        // HTTP error statuses were already delivered as a response; only a broken transfer fails
        // the body, and the first failure recorded is kept.
        if (is_transport_error(reply->error()) && fetch->body_failure.empty())
            fetch->body_failure =
                "error reading response body for url (" + fetch->url + "): " + reply->errorString().toStdString();
        pump(fetch);
    }

    // Hands the page what it asked for: the next buffered chunk, the end, or
    // the failure that ended the body. Nothing is read ahead of the page, so
    // Qt's bounded buffer throttles a fast sender.
    void pump(const FetchPtr& fetch) {
        // Nothing is read unless a page read is waiting, which keeps Qt's bounded buffer as the
        // throttle.
        if (!fetch->pending_read) return;
        QNetworkReply* reply = fetch->reply;
        const qint64 available = reply ? reply->bytesAvailable() : 0;
        // A recorded failure takes precedence over any data still buffered.
        if (available > 0 && fetch->body_failure.empty()) {
            const QByteArray chunk = reply->read(std::min(available, CHUNK_BYTES));
            CommandCall call = std::move(*fetch->pending_read);
            fetch->pending_read.reset();
            call.respond(Answer::bytes(Bytes(chunk.begin(), chunk.end())));
            return;
        }
        // With no data and no end yet, the read stays pending until readyRead or finished calls
        // pump again.
        if (!fetch->finished) return;
        CommandCall call = std::move(*fetch->pending_read);
        fetch->pending_read.reset();
        // An empty bytes answer marks the end of the body. Either way the fetch is forgotten, so
        // its body id stops working.
        const std::string failure = fetch->body_failure;
        forget(*fetch);
        call.respond(failure.empty() ? Answer::bytes({}) : Answer::error(failure));
    }

    // Answers a waiting fetch_send with the error, if there is one, and then removes the fetch.
    void fail_send(const FetchPtr& fetch, const std::string& text) {
        if (fetch->pending_send) {
            CommandCall call = std::move(*fetch->pending_send);
            fetch->pending_send.reset();
            call.respond(Answer::error(text));
        }
        forget(*fetch);
    }

    // ---- bookkeeping ----

    static void drop_reply(Fetch& fetch) {
        // Only the listener's connections are cut; the reply is aborted if still running and
        // deleted later, since this may run inside one of its own signals.
        if (fetch.connect_timer) fetch.connect_timer->stop();
        if (QNetworkReply* reply = fetch.reply) {
            if (fetch.listener) QObject::disconnect(reply, nullptr, fetch.listener.get(), nullptr);
            if (reply->isRunning()) reply->abort();
            reply->deleteLater();
        }
        // The pointer is cleared so pump and on_finished see no reply from now on.
        fetch.reply = nullptr;
        fetch.listener.reset();
    }

    // Removes the fetch from both maps; erasing an id that is absent does nothing, so either stage
    // can be forgotten.
    void forget(Fetch& fetch) {
        drop_reply(fetch);
        fetch.connect_timer.reset();
        // Callers hold their own FetchPtr, so `fetch` outlives these erasures.
        fetches_.erase(fetch.rid);
        bodies_.erase(fetch.body_rid);
    }

    // Ends a request or body nobody will read: what waits on it is answered
    // "Request cancelled".
    void abandon(Fetch& fetch) {
        // Waiting calls get http::CANCELLED before the fetch is removed, so none is left
        // unanswered.
        if (fetch.pending_send) fetch.pending_send->respond(Answer::error(http::CANCELLED));
        if (fetch.pending_read) fetch.pending_read->respond(Answer::error(http::CANCELLED));
        forget(fetch);
    }

    // The number counted against http::MAX_OPEN_REQUESTS.
    std::size_t open_count() const { return fetches_.size() + bodies_.size(); }

    // Created lazily on the first hop, and shared by every request of the service.
    QNetworkAccessManager& manager() {
        if (!manager_) {
            manager_ = std::make_unique<QNetworkAccessManager>();
            // Manual redirects are set on the manager as well as on each request.
            manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
            // The page's client keeps no cookies: nothing set by one answer
            // goes out with a later request, nor outlives a sign-out.
            manager_->setCookieJar(new NoCookies());
        }
        return *manager_;
    }

    ServiceHost& host_;
    std::unique_ptr<QNetworkAccessManager> manager_;
    FetchMap fetches_;
    FetchMap bodies_;
    // One counter serves both request ids and body ids, so the two never collide. The first id is
    // 1.
    std::int64_t next_id_ = 1;
};

}  // namespace

// Each call creates a separate service with its own manager and maps.
std::unique_ptr<PlatformService> make_http_service(ServiceHost& host) { return std::make_unique<HttpService>(host); }

}  // namespace cvn::platform::qt
