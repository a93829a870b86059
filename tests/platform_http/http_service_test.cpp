// The page's HTTP fetch service end to end: a scripted HTTP/1.1 server on
// 127.0.0.1 and the service share one Qt event loop; each test drives the
// five commands as the page would and checks what reached the server.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/permissions.h"
#include "platform/qt/services/service_http.h"
#include "platform/qt/services/resource_table.h"
#include "platform/qt/services/services.h"

namespace cvn::platform::qt {
namespace {

// Polls `done` while pumping the Qt event loop, since the scripted servers and the service run on
// this one thread and only make progress between checks. Each round processes events for up to 10
// ms and then sleeps 1 ms, so `done` is checked roughly every 1 to 11 ms. It returns false once
// more than timeout_ms have passed with `done` still false.
bool spin_until(const std::function<bool()>& done, int timeout_ms = 5000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        // The clock is checked only after `done` has been found false, so a condition that already
        // holds returns true even with a time-out of 0.
        if (clock.elapsed() > timeout_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

// Keeps the event loop running for `ms` milliseconds with no condition, to give the service time
// to act or to show that it did not. The spin_until limit of ms + 1000 is only a bound:
// spin_for(100) returns after about 100 ms, well before 1100 ms.
void spin_for(int ms) {
    QElapsedTimer clock;
    clock.start();
    spin_until([&] { return clock.elapsed() >= ms; }, ms + 1000);
}

// ---- a scripted server ----

struct Exchange {
    std::string method;
    std::string path;
    // on_data lower-cases the names, so lookups such as "authorization" match whatever case the
    // client sent. A repeated header keeps only its last value.
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    QTcpSocket* socket = nullptr;
};

class ScriptServer {
public:
    using Script = std::function<void(Exchange&)>;

    explicit ScriptServer(Script script) : script_(std::move(script)) {
        // Port 0 lets the system pick a free port, which port() reads back, so every server in a
        // test gets a port of its own.
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            // One newConnection signal can stand for several accepted sockets, so all of them are
            // taken.
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                ++connections;
                // Passing the socket as the context object ties each lambda's connection to that
                // socket's lifetime.
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { on_data(socket); });
                // Counts the peer closing the connection, which is how tests see that the service
                // dropped it.
                QObject::connect(socket, &QTcpSocket::disconnected, socket, [this] { ++disconnects; });
            }
        });
    }

    int port() const { return server_.serverPort(); }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

    // Every complete request in arrival order, across all connections. The script receives the
    // newly appended entry.
    std::vector<Exchange> log;
    int connections = 0;
    int disconnects = 0;

    // Writes a whole response with Content-Length taken from the body, and always uses "Status" as
    // the reason phrase. For example, reply(s, 404, "body of /gone") sends a Content-Length of 13
    // and then the 13 body bytes.
    static void reply(QTcpSocket* socket, int status, const std::string& body,
                      const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        std::string head = "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n";
        for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
        socket->write(QByteArray::fromStdString(head + "\r\n" + body));
    }
    // Starts a chunked response with no body bytes yet. extra_header must end in its own "\r\n",
    // as "X-Stream: yes\r\n" does, because the blank line that ends the head follows it directly.
    static void begin_chunked(QTcpSocket* socket, int status, const std::string& extra_header = "") {
        socket->write(QByteArray::fromStdString("HTTP/1.1 " + std::to_string(status) +
                                                " OK\r\nTransfer-Encoding: chunked\r\n" + extra_header + "\r\n"));
    }
    // One chunk: the size in hex, CRLF, the data, CRLF. "first" becomes "5\r\nfirst\r\n", and 26
    // bytes of data would get the size "1a".
    static void chunk(QTcpSocket* socket, const std::string& data) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        socket->write(QByteArray(size) + QByteArray::fromStdString(data) + "\r\n");
    }
    // The zero-size chunk and empty trailer end the body, after which the service's next read of
    // it returns an empty chunk.
    static void end_chunked(QTcpSocket* socket) { socket->write("0\r\n\r\n"); }

private:
    // Gathers bytes per socket and takes out as many complete requests as the buffer holds, since
    // one readyRead can carry part of a request or several requests. A request is complete once
    // the blank line after its headers has arrived, plus Content-Length body bytes. Until then it
    // returns and leaves the buffer for the next readyRead.
    void on_data(QTcpSocket* socket) {
        std::string& buffer = buffers_[socket];
        buffer += socket->readAll().toStdString();
        for (;;) {
            const auto end = buffer.find("\r\n\r\n");
            if (end == std::string::npos) return;
            Exchange exchange;
            exchange.socket = socket;
            std::size_t line_end = buffer.find("\r\n");
            const std::string request_line = buffer.substr(0, line_end);
            const auto space = request_line.find(' ');
            exchange.method = request_line.substr(0, space);
            // The path is the text between the first and last space of the request line, so "GET
            // /stream?x=1 HTTP/1.1" gives "/stream?x=1", query included.
            exchange.path = request_line.substr(space + 1, request_line.rfind(' ') - space - 1);
            std::size_t pos = line_end + 2;
            // Header lines run from just after the request line up to the blank line at `end`;
            // each pass takes one line.
            while (pos < end) {
                const std::size_t next = buffer.find("\r\n", pos);
                const std::string line = buffer.substr(pos, next - pos);
                const auto colon = line.find(':');
                std::string name = line.substr(0, colon);
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                std::string value = line.substr(colon + 1);
                // Only leading spaces after the colon are trimmed.
                value.erase(0, value.find_first_not_of(' '));
                exchange.headers[name] = value;
                pos = next + 2;
            }
            // With no Content-Length the body is taken as empty.
            const std::size_t length =
                exchange.headers.count("content-length") ? std::stoul(exchange.headers["content-length"]) : 0;
            // For example, with the blank line at end = 100 and Content-Length 7, the request
            // needs 111 bytes in the buffer; with fewer it waits for more data.
            if (buffer.size() < end + 4 + length) return;
            exchange.body = buffer.substr(end + 4, length);
            // Erasing the consumed request lets the loop find a pipelined next request at the
            // front of the buffer.
            buffer.erase(0, end + 4 + length);
            log.push_back(exchange);
            // The request is logged before the script runs, so a script that looks at `log` sees
            // its own request.
            script_(log.back());
        }
    }

    QTcpServer server_;
    Script script_;
    std::map<QTcpSocket*, std::string> buffers_;
};

// ---- the service with a minimal host ----

class TestHost final : public ServiceHost {
public:
    // The fetch scope holds `api_origin` and, when given, a second origin.
    explicit TestHost(const std::string& api_origin, const std::string& other_origin = "") {
        context_.permissions = config::resolve_permissions(api_origin);
        if (!other_origin.empty())
            for (auto& [id, scope] : context_.permissions.command_scopes)
                scope.allow.push_back(Json{{"url", other_origin + "/**"}});
    }
    // Aborting makes any use of the application stop the test run at once.
    App& app() override { std::abort(); }  // the HTTP service never needs the application
    const platform::AppContext& context() const override { return context_; }
    QtWindow* qt_window(const std::string&) override { return nullptr; }
    std::vector<QtWindow*> qt_windows() override { return {}; }
    void add_page_script(const std::string&, const std::string&) override {}
    int send_event(const std::string&, const Json&, const std::string*) override { return 0; }
    void set_listening(const std::string&, const std::string&, bool) override {}
    // Only the current number counts, so a call that names an earlier document is from one that
    // has ended.
    bool document_is_current(const std::string&, std::uint64_t document) override { return document == document_; }
    // Keeps a single handler; a later registration replaces the earlier one.
    void on_document_ended(std::function<void(const std::string&)> handler) override { ended_ = std::move(handler); }
    const std::string& executable_path() const override { return executable_; }
    ResourceTable& resources() override { return resources_; }
    void release_single_instance() override {}
    void reclaim_single_instance() override {}

    std::uint64_t document() const { return document_; }
    // "main" loads its page again: a new document.
    void reload() {
        // The number goes up before the handler runs, so while the service handles the end of the
        // old document, document_is_current already reports it as ended. For example, after the
        // number goes from 1 to 2, calls naming 1 are no longer current.
        ++document_;
        if (ended_) ended_("main");
    }

private:
    std::uint64_t document_ = 1;
    std::function<void(const std::string&)> ended_;
    platform::AppContext context_;
    std::string executable_;
    ResourceTable resources_;
};

// Shared between the responder and the test, so an answer that comes after start() has returned
// still has a place to land.
struct Outcome {
    bool done = false;
    Answer answer = Answer::null();
};

// Drives the service as a page would: it builds one CommandCall per command and holds the host and
// the service for the whole test.
class Fetcher {
public:
    explicit Fetcher(const std::string& api_origin, const std::string& other_origin = "")
        : host_(api_origin, other_origin), service_(make_http_service(host_)) {}

    // A call from `label`'s current document, or from `document` when given.
    std::shared_ptr<Outcome> start(const std::string& command, Json args, const std::string& label = "main",
                                   std::optional<std::uint64_t> document = std::nullopt) {
        auto outcome = std::make_shared<Outcome>();
        CommandCall call;
        // The call carries the full command name, while handle() gets the bare command.
        call.name = "plugin:http|" + command;
        call.args = std::move(args);
        call.window_label = label;
        // By default a call belongs to the host's current document, so after reload() new calls
        // belong to the new one.
        call.document = document.value_or(host_.document());
        // The responder captures the shared Outcome by value, so the Outcome lives as long as the
        // service holds the responder.
        call.responder = std::make_shared<Responder>([outcome](Answer answer) {
            outcome->answer = std::move(answer);
            outcome->done = true;
        });
        // true means the service took the command; the answer may come at once or later, through
        // the responder.
        EXPECT_TRUE(service_->handle(command, call));
        return outcome;
    }

    // Spins until the answer arrives. On a time-out it records a test failure and returns the null
    // answer.
    static Answer wait(const std::shared_ptr<Outcome>& outcome, int timeout_ms = 5000) {
        EXPECT_TRUE(spin_until([&] { return outcome->done; }, timeout_ms)) << "no answer";
        return outcome->answer;
    }

    Answer call(const std::string& command, Json args, int timeout_ms = 5000) {
        return wait(start(command, std::move(args)), timeout_ms);
    }

    TestHost& host() { return host_; }

    // fetch + fetch_send; the answer of fetch_send.
    Answer request(Json fetch_args) {
        const Answer rid = call("fetch", std::move(fetch_args));
        if (rid.is_error()) return rid;
        return call("fetch_send", {{"rid", rid.json()}});
    }

    // One fetch_read_body. The chunk comes back as raw bytes, and an error becomes "ERROR: " plus
    // its text, so a test compares a single string.
    std::string read(std::int64_t body_rid) {
        const Answer chunk = call("fetch_read_body", {{"rid", body_rid}});
        if (chunk.is_error()) return "ERROR: " + chunk.error_text();
        return std::string(chunk.raw().begin(), chunk.raw().end());
    }

    // Reads until an empty chunk marks the end of the body and returns all the bytes. An error
    // stops it and returns only the error, without the bytes read before it. After 100 reads it
    // gives up on a body that never ends.
    std::string read_all(std::int64_t body_rid) {
        std::string all;
        for (int i = 0; i < 100; ++i) {
            const std::string piece = read(body_rid);
            // rfind with position 0 tests whether the piece starts with "ERROR: ".
            if (piece.empty() || piece.rfind("ERROR: ", 0) == 0) return piece.empty() ? all : piece;
            all += piece;
        }
        return "ERROR: endless body";
    }

private:
    TestHost host_;
    std::unique_ptr<PlatformService> service_;
};

// The response lists its headers as [name, value] pairs. Each name is lower-cased before
// comparing, so `name` must be given in lower case. The first match wins, and a missing header
// gives "", the same as an empty value.
std::string header_of(const Answer& response, const std::string& name) {
    for (const auto& pair : response.json()["headers"])
        if (QByteArray::fromStdString(pair[0].get<std::string>()).toLower().toStdString() == name)
            return pair[1].get<std::string>();
    return "";
}

// ---- tests ----

TEST(HttpService, StreamsTheBodyChunkByChunkAsTheServerSendsIt) {
    // The socket is kept so the test can send more chunks after the service has answered.
    QTcpSocket* stream = nullptr;
    ScriptServer server([&](Exchange& exchange) {
        stream = exchange.socket;
        ScriptServer::begin_chunked(stream, 200, "X-Stream: yes\r\n");
        ScriptServer::chunk(stream, "one");
    });
    Fetcher fetcher(server.origin());
    // A lower-case method is passed through as is, and the test expects the request to succeed.
    const Answer response = fetcher.request({{"url", server.origin() + "/stream?x=1"}, {"method", "get"}});
    ASSERT_FALSE(response.is_error()) << response.error_text();
    EXPECT_EQ(response.json()["status"], 200);
    EXPECT_EQ(header_of(response, "x-stream"), "yes");
    EXPECT_EQ(server.log.at(0).path, "/stream?x=1");
    const auto body = response.json()["rid"].get<std::int64_t>();

    // The first read returns the chunk that came with the head.
    EXPECT_EQ(fetcher.read(body), "one");
    // The next read waits for the server, then gets exactly what it sent.
    auto pending = fetcher.start("fetch_read_body", {{"rid", body}});
    // For 100 ms the server sends nothing, so the read must still be waiting.
    spin_for(100);
    EXPECT_FALSE(pending->done);
    ScriptServer::chunk(stream, "two");
    const Answer second = Fetcher::wait(pending);
    EXPECT_EQ(std::string(second.raw().begin(), second.raw().end()), "two");
    ScriptServer::end_chunked(stream);
    // After the final chunk, one read returns empty. The body's rid is then gone, so the next read
    // is refused.
    EXPECT_EQ(fetcher.read(body), "");
    EXPECT_EQ(fetcher.read(body), "ERROR: invalid body id");
}

TEST(HttpService, SendsMethodHeadersAndBodyAndReturnsErrorStatusesAsAnswers) {
    ScriptServer server([](Exchange& exchange) {
        // POST gets 201 and everything else gets 404. The body names the path, so each answer
        // shows which request it belongs to.
        ScriptServer::reply(exchange.socket, exchange.method == "POST" ? 201 : 404, "body of " + exchange.path,
                            {{"Set-Cookie", "s=1; Path=/"}});
    });
    Fetcher fetcher(server.origin());
    const Answer created = fetcher.request({{"url", server.origin() + "/api/x"},
                                            {"method", "POST"},
                                            {"headers", Json::array({Json::array({"Authorization", "Bearer tok"}),
                                                                     Json::array({"Content-Type", "application/json"}),
                                                                     Json::array({"X-Extra", "1"})})},
                                            {"body", "{\"a\":1}"},
                                            {"connectTimeout", 10000}});
    ASSERT_FALSE(created.is_error()) << created.error_text();
    EXPECT_EQ(created.json()["status"], 201);
    // The server did send Set-Cookie, but it does not appear in the headers the page sees.
    EXPECT_EQ(header_of(created, "set-cookie"), "");
    // 14 is the length of "body of /api/x": 8 bytes of prefix and 6 of path.
    EXPECT_EQ(header_of(created, "content-length"), "14");
    EXPECT_EQ(fetcher.read_all(created.json()["rid"].get<std::int64_t>()), "body of /api/x");
    const Exchange& sent = server.log.at(0);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.body, "{\"a\":1}");
    EXPECT_EQ(sent.headers.at("authorization"), "Bearer tok");
    EXPECT_EQ(sent.headers.at("content-type"), "application/json");
    EXPECT_EQ(sent.headers.at("x-extra"), "1");

    const Answer missing = fetcher.request({{"url", server.origin() + "/gone"}});
    ASSERT_FALSE(missing.is_error()) << missing.error_text();
    EXPECT_EQ(missing.json()["status"], 404);
    EXPECT_EQ(fetcher.read_all(missing.json()["rid"].get<std::int64_t>()), "body of /gone");
    // The page's client keeps no cookies: the one set above never goes out again.
    EXPECT_EQ(server.log.at(1).headers.count("cookie"), 0u);
}

TEST(HttpService, RefusesUrlsOutsideTheScopeBeforeConnecting) {
    ScriptServer server([](Exchange& exchange) { ScriptServer::reply(exchange.socket, 200, "x"); });
    ScriptServer other([](Exchange& exchange) { ScriptServer::reply(exchange.socket, 200, "x"); });
    Fetcher fetcher(server.origin());
    const std::string port = std::to_string(server.port());
    // Each URL either names another origin, scheme or host name, or tries to reach another host
    // through userinfo, a fragment or a backslash. All of them must be refused at fetch, before
    // any fetch_send.
    for (const std::string url : {other.origin() + "/", "https://127.0.0.1:" + port + "/",
                                  "http://localhost:" + port + "/", "http://127.0.0.1:" + port + "@example.com/",
                                  "http://example.com#@127.0.0.1:" + port + "/", "ftp://127.0.0.1:" + port + "/",
                                  "http://127.0.0.1:" + port + "\\@example.com/", std::string("not a url")}) {
        const Answer answer = fetcher.call("fetch", {{"url", url}});
        ASSERT_TRUE(answer.is_error()) << url;
        // The error must quote the refused URL.
        EXPECT_NE(answer.error_text().find(url), std::string::npos) << answer.error_text();
    }
    // The 50 ms gives any connection that was opened anyway time to show up in the counters.
    spin_for(50);
    EXPECT_EQ(server.connections + other.connections, 0);
}

TEST(HttpService, FollowsRedirectsCheckingEveryHop) {
    ScriptServer other([](Exchange& exchange) { ScriptServer::reply(exchange.socket, 200, "outside"); });
    ScriptServer server([&](Exchange& exchange) {
        const std::string& path = exchange.path;
        // 302 and 307 lead to /landed within the origin, /out leads to the other server, and /loop
        // leads back to itself.
        if (path == "/see-other") return ScriptServer::reply(exchange.socket, 302, "", {{"Location", "/landed"}});
        if (path == "/keep") return ScriptServer::reply(exchange.socket, 307, "", {{"Location", "/landed"}});
        if (path == "/out") return ScriptServer::reply(exchange.socket, 302, "", {{"Location", other.origin() + "/x"}});
        if (path == "/loop") return ScriptServer::reply(exchange.socket, 302, "", {{"Location", "/loop"}});
        ScriptServer::reply(exchange.socket, 200, exchange.method + " " + exchange.body);
    });
    Fetcher fetcher(server.origin());
    const Json post_body = {{"method", "POST"},
                            {"body", "data"},
                            {"headers", Json::array({Json::array({"Content-Type", "text/plain"})})}};
    auto post = [&](const std::string& path) {
        Json args = post_body;
        args["url"] = server.origin() + path;
        return fetcher.request(args);
    };

    const Answer turned = post("/see-other");
    ASSERT_FALSE(turned.is_error()) << turned.error_text();
    // The 302 turned the POST into a GET without a body, so the echo is "GET " followed by an
    // empty body.
    EXPECT_EQ(fetcher.read_all(turned.json()["rid"].get<std::int64_t>()), "GET ");
    EXPECT_EQ(turned.json()["url"], server.origin() + "/landed");
    // log[1] is the follow-up request to /landed; Content-Type went away together with the body.
    EXPECT_EQ(server.log.at(1).headers.count("content-type"), 0u);

    const Answer kept = post("/keep");
    ASSERT_FALSE(kept.is_error()) << kept.error_text();
    // A 307 keeps both the method and the body.
    EXPECT_EQ(fetcher.read_all(kept.json()["rid"].get<std::int64_t>()), "POST data");

    const Answer refused = post("/out");
    ASSERT_TRUE(refused.is_error());
    EXPECT_NE(refused.error_text().find("not allowed on the configured scope: " + other.origin() + "/x"),
              std::string::npos)
        << refused.error_text();
    // The hop outside the scope is refused before anything connects to `other`.
    EXPECT_EQ(other.connections, 0);

    const std::size_t before = server.log.size();
    const Answer looped = fetcher.request({{"url", server.origin() + "/loop"}});
    ASSERT_TRUE(looped.is_error());
    EXPECT_NE(looped.error_text().find("too many redirects"), std::string::npos);
    // The original request plus MAX_REDIRECTS followed hops all reach the server; the Location
    // after that is refused without another request.
    EXPECT_EQ(server.log.size() - before, static_cast<std::size_t>(http::MAX_REDIRECTS + 1));
}

// A hop to another origin carries no credential: Authorization and cookies
// stay behind, while other headers and a 307 body go on, as in a browser. A
// hop within the origin keeps everything.
TEST(HttpService, RedirectToAnotherOriginDropsTheCredentials) {
    // Echoes the method and body, to show what crossed the hop.
    ScriptServer other([](Exchange& exchange) { ScriptServer::reply(exchange.socket, 200, exchange.method + " " + exchange.body); });
    ScriptServer server([&](Exchange& exchange) {
        if (exchange.path == "/away")
            return ScriptServer::reply(exchange.socket, 307, "",
                                       {{"Location", other.origin() + "/landed"}, {"Set-Cookie", "s=1; Path=/"}});
        if (exchange.path == "/near") return ScriptServer::reply(exchange.socket, 307, "", {{"Location", "/landed"}});
        ScriptServer::reply(exchange.socket, 200, exchange.method + " " + exchange.body);
    });
    // The second origin is added to the scope, so the 307 to it is followed rather than refused.
    Fetcher fetcher(server.origin(), other.origin());
    const auto pair = [](const char* name, const char* value) { return Json::array({name, value}); };
    const Json headers = Json::array({pair("Authorization", "Bearer tok"), pair("X-Api-Key", "k1"),
                                      pair("Content-Type", "text/plain")});
    auto post = [&](const std::string& path) {
        return fetcher.request({{"url", server.origin() + path}, {"method", "POST"}, {"headers", headers}, {"body", "data"}});
    };

    const Answer away = post("/away");
    ASSERT_FALSE(away.is_error()) << away.error_text();
    EXPECT_EQ(fetcher.read_all(away.json()["rid"].get<std::int64_t>()), "POST data");
    EXPECT_EQ(away.json()["url"], other.origin() + "/landed");
    // Exactly one request reached the other origin: the redirected POST.
    ASSERT_EQ(other.log.size(), 1u);
    const Exchange& landed = other.log.at(0);
    EXPECT_EQ(landed.headers.count("authorization"), 0u);
    EXPECT_EQ(landed.headers.count("cookie"), 0u);
    EXPECT_EQ(landed.headers.at("x-api-key"), "k1");
    EXPECT_EQ(landed.headers.at("content-type"), "text/plain");

    const Answer near = post("/near");
    ASSERT_FALSE(near.is_error()) << near.error_text();
    EXPECT_EQ(fetcher.read_all(near.json()["rid"].get<std::int64_t>()), "POST data");
    // The last request the server logged is the one to /landed that followed /near.
    const Exchange& kept = server.log.back();
    EXPECT_EQ(kept.path, "/landed");
    EXPECT_EQ(kept.headers.at("authorization"), "Bearer tok");
    EXPECT_EQ(kept.headers.count("cookie"), 0u);  // the cookie of /away was never kept

    // The page cannot send cookies or proxy credentials itself.
    for (const char* name : {"Cookie", "cookie2", "Proxy-Authorization"}) {
        // Each of these headers is refused at fetch with this exact message.
        const Answer refused = fetcher.call("fetch", {{"url", server.origin() + "/"}, {"headers", Json::array({pair(name, "x")})}});
        ASSERT_TRUE(refused.is_error()) << name;
        EXPECT_EQ(refused.error_text(), std::string("header ") + name + " is not allowed");
    }
}

TEST(HttpService, CancelsARequestAndABodyAndDropsTheConnection) {
    QTcpSocket* stream = nullptr;
    ScriptServer server([&](Exchange& exchange) {
        // Returning without replying leaves the request hanging, so only a cancel can end its
        // fetch_send.
        if (exchange.path == "/stall") return;  // never answers
        stream = exchange.socket;
        ScriptServer::begin_chunked(stream, 200);
        ScriptServer::chunk(stream, "first");
    });
    Fetcher fetcher(server.origin());

    const Answer rid = fetcher.call("fetch", {{"url", server.origin() + "/stall"}});
    auto sending = fetcher.start("fetch_send", {{"rid", rid.json()}});
    // The test waits until the server holds the request, so the cancel hits a request that is in
    // flight.
    ASSERT_TRUE(spin_until([&] { return server.log.size() == 1; }));
    EXPECT_TRUE(fetcher.call("fetch_cancel", {{"rid", rid.json()}}).json().is_null());
    const Answer cancelled = Fetcher::wait(sending);
    ASSERT_TRUE(cancelled.is_error());
    EXPECT_EQ(cancelled.error_text(), http::CANCELLED);
    // The cancel must also close the connection; the message prints both counters if it does not.
    EXPECT_TRUE(spin_until([&] { return server.disconnects == 1; })) << server.connections << " " << server.disconnects;
    // Cancelling a rid that has already ended still answers null.
    EXPECT_TRUE(fetcher.call("fetch_cancel", {{"rid", rid.json()}}).json().is_null());

    const Answer response = fetcher.request({{"url", server.origin() + "/stream"}});
    ASSERT_FALSE(response.is_error()) << response.error_text();
    const auto body = response.json()["rid"].get<std::int64_t>();
    EXPECT_EQ(fetcher.read(body), "first");
    auto reading = fetcher.start("fetch_read_body", {{"rid", body}});
    // Only one read of a body may wait at a time; a second is refused while the first is pending.
    const Answer second_reader = fetcher.call("fetch_read_body", {{"rid", body}});
    EXPECT_EQ(second_reader.error_text(), "a read of this body is already pending");
    EXPECT_TRUE(fetcher.call("fetch_cancel_body", {{"rid", body}}).json().is_null());
    EXPECT_EQ(Fetcher::wait(reading).error_text(), http::CANCELLED);
    // Cancelling the body closes its connection, which is the second disconnect of the test.
    EXPECT_TRUE(spin_until([&] { return server.disconnects == 2; }));
    EXPECT_EQ(fetcher.read(body), "ERROR: invalid body id");
}

// A rid belongs to the page document that opened it. Another window, or the
// same window after a reload, reaches none of it; the reload ends the old
// document's requests and bodies, answering what waited and dropping the
// connections, so they no longer count against the open-request limit.
TEST(HttpService, RequestsAndBodiesAreTheirDocumentsAndEndWithIt) {
    QTcpSocket* stream = nullptr;
    ScriptServer server([&](Exchange& exchange) {
        if (exchange.path == "/stall") return;
        stream = exchange.socket;
        ScriptServer::begin_chunked(stream, 200);
        ScriptServer::chunk(stream, "first");
    });
    Fetcher fetcher(server.origin());
    const Answer stalled = fetcher.call("fetch", {{"url", server.origin() + "/stall"}});
    auto sending = fetcher.start("fetch_send", {{"rid", stalled.json()}});
    const Answer response = fetcher.request({{"url", server.origin() + "/stream"}});
    ASSERT_FALSE(response.is_error()) << response.error_text();
    const auto body = response.json()["rid"].get<std::int64_t>();
    EXPECT_EQ(fetcher.read(body), "first");
    auto reading = fetcher.start("fetch_read_body", {{"rid", body}});
    // A request that was created but never sent; it has no connection yet.
    const Answer unsent = fetcher.call("fetch", {{"url", server.origin() + "/stream"}});

    // Another window names the rids: not found, nothing touched.
    const auto from_other = [&](const std::string& command, std::int64_t rid) {
        // Same document number, but the label "other", so the service treats the call as coming
        // from another window.
        return Fetcher::wait(fetcher.start(command, {{"rid", rid}}, "other"));
    };
    EXPECT_EQ(from_other("fetch_send", unsent.json().get<std::int64_t>()).error_text(), "invalid request id");
    EXPECT_EQ(from_other("fetch_read_body", body).error_text(), "invalid body id");
    // Cancelling a body from another window answers null, as for an unknown rid, and the read in
    // "main" keeps waiting.
    EXPECT_TRUE(from_other("fetch_cancel_body", body).json().is_null());
    EXPECT_FALSE(reading->done);

    // The reload ends document 1. Its waiting send and waiting read are both answered with
    // CANCELLED.
    fetcher.host().reload();
    EXPECT_EQ(Fetcher::wait(sending).error_text(), http::CANCELLED);
    EXPECT_EQ(Fetcher::wait(reading).error_text(), http::CANCELLED);
    // Two disconnects: /stall and /stream. The unsent request never had a connection.
    EXPECT_TRUE(spin_until([&] { return server.disconnects == 2; })) << server.disconnects;
    // The new document: the old rids are gone, and its own requests work.
    EXPECT_EQ(fetcher.call("fetch_send", {{"rid", unsent.json()}}).error_text(), "invalid request id");
    EXPECT_EQ(fetcher.read(body), "ERROR: invalid body id");
    const Answer again = fetcher.request({{"url", server.origin() + "/stream"}});
    ASSERT_FALSE(again.is_error()) << again.error_text();
    EXPECT_EQ(fetcher.read(again.json()["rid"].get<std::int64_t>()), "first");
}

TEST(HttpService, ConnectTimeoutEndsASetUpThatNeverCompletes) {
    // A TLS server that accepts the connection and never answers the handshake.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    const std::string origin = "https://127.0.0.1:" + std::to_string(silent.serverPort());
    Fetcher fetcher(origin);
    QElapsedTimer clock;
    clock.start();
    const Answer answer = fetcher.request({{"url", origin + "/api"}, {"connectTimeout", 300}});
    ASSERT_TRUE(answer.is_error());
    EXPECT_NE(answer.error_text().find("connection timed out after 300 ms"), std::string::npos) << answer.error_text();
    // 4000 ms leaves room above the 300 ms time-out while still ruling out a wait for a much
    // longer default.
    EXPECT_LT(clock.elapsed(), 4000);
}

// A server inside the scope that sends an endless body to a page that read
// one chunk: the service holds the sender back (HTTP/1.1 over TLS, even
// against a server that offers HTTP/2) instead of buffering without bound.
TEST(HttpService, AnUnreadBodyStaysBoundedAgainstAnHttp2Server) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString cert = dir.filePath("cert.pem"), key = dir.filePath("key.pem");
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                              "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                              "subjectAltName=IP:127.0.0.1"});
    ASSERT_TRUE(openssl.waitForFinished(20000)) << "openssl did not finish";
    ASSERT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(cert);
    // The default TLS configuration is changed so the service trusts this certificate; the change
    // stays for the rest of the process.
    QSslConfiguration::setDefaultConfiguration(tls);

    QProcess server;
    // The Node server takes the certificate and key paths. It prints "listening <port>", and later
    // a "stalled ..." or "runaway ..." line.
    server.start("node", {QString(CVN_TEST_SOURCE_ROOT) + "/tests/platform_http/endless-tls-server.mjs", cert, key});
    std::string out;
    // Adds any new stdout to `out` and returns the first whole line that starts at `word`, or ""
    // until that line's newline has arrived.
    auto line_with = [&](const std::string& word) {
        out += server.readAllStandardOutput().toStdString();
        const auto at = out.find(word);
        return at == std::string::npos || out.find('\n', at) == std::string::npos
                   ? std::string()
                   : out.substr(at, out.find('\n', at) - at);
    };
    ASSERT_TRUE(spin_until([&] { return !line_with("listening ").empty(); }, 20000)) << out;
    // substr(10) skips "listening " (10 characters), leaving the port.
    const std::string origin = "https://127.0.0.1:" + line_with("listening ").substr(10);

    Fetcher fetcher(origin);
    const Answer response = fetcher.request({{"url", origin + "/endless"}});
    ASSERT_FALSE(response.is_error()) << response.error_text();
    EXPECT_FALSE(fetcher.read(response.json()["rid"].get<std::int64_t>()).empty());
    // The page reads no further; the event loop goes on.
    std::string verdict;
    ASSERT_TRUE(spin_until([&] {
        verdict = line_with("stalled ");
        if (verdict.empty()) verdict = line_with("runaway ");
        return !verdict.empty();
    }, 60000)) << out;
    // The verdict must start with "stalled http/1.1 ", so the connection used HTTP/1.1 and the
    // server found itself held back.
    EXPECT_EQ(verdict.rfind("stalled http/1.1 ", 0), 0u) << verdict;
    // The last word of the verdict is the number of bytes the server managed to send.
    const long long sent = std::stoll(verdict.substr(verdict.rfind(' ') + 1));
    // 32 << 20 is 33554432 bytes, or 32 MiB.
    EXPECT_LT(sent, 32LL << 20) << verdict;
    server.kill();
    server.waitForFinished(5000);
}

TEST(HttpService, RefusesMalformedRequests) {
    ScriptServer server([](Exchange& exchange) { ScriptServer::reply(exchange.socket, 200, "x"); });
    Fetcher fetcher(server.origin());
    const std::string url = server.origin() + "/";
    const auto pair = [](const char* name, const char* value) { return Json::array({name, value}); };
    // Each case pairs fetch arguments with a fragment that the error text must contain.
    const std::vector<std::pair<Json, std::string>> cases = {
        {{{"method", "GET"}}, "invalid args `url` for command `fetch`"},
        {{{"url", url}, {"headers", {{"a", "b"}}}}, "invalid args `headers`"},
        {{{"url", url}, {"headers", Json::array({pair("X-A", "1\r\nX-B: 2")})}}, "invalid value for header X-A"},
        {{{"url", url}, {"headers", Json::array({pair("Host", "example.com")})}}, "is set by the HTTP service"},
        {{{"url", url}, {"headers", Json::array({pair("Bad Name", "1")})}}, "invalid header name"},
        {{{"url", url}, {"method", "GE T"}}, "invalid HTTP method"},
        {{{"url", url}, {"method", "trace"}}, "HTTP method TRACE is not allowed"},
        {{{"url", url}, {"body", "x"}}, "a GET request cannot have a body"},
        {{{"url", url}, {"connectTimeout", -1}}, "invalid args `connectTimeout`"},
    };
    for (const auto& [args, expected] : cases) {
        const Answer answer = fetcher.call("fetch", args);
        ASSERT_TRUE(answer.is_error()) << args.dump();
        EXPECT_NE(answer.error_text().find(expected), std::string::npos) << answer.error_text();
    }
    // 999 was never issued, so it is refused.
    EXPECT_EQ(fetcher.call("fetch_send", {{"rid", 999}}).error_text(), "invalid request id");
    const Answer rid = fetcher.call("fetch", {{"url", url}});
    ASSERT_FALSE(fetcher.call("fetch_send", {{"rid", rid.json()}}).is_error());
    // A send uses up its rid, so sending the same rid again is refused.
    EXPECT_EQ(fetcher.call("fetch_send", {{"rid", rid.json()}}).error_text(), "invalid request id");
    // Only the one valid send ever connected.
    EXPECT_EQ(server.connections, 1);
}

TEST(HttpService, RedirectMethodRules) {
    // 301 and 302 turn a POST into a GET but keep other methods; 303 turns every method except
    // HEAD into GET; 307 and 308 keep the method.
    const std::vector<std::tuple<int, std::string, std::string>> cases = {
        {301, "POST", "GET"}, {302, "POST", "GET"}, {302, "PUT", "PUT"}, {303, "PUT", "GET"},
        {303, "HEAD", "HEAD"}, {307, "POST", "POST"}, {308, "DELETE", "DELETE"},
    };
    for (const auto& [status, method, expected] : cases)
        EXPECT_EQ(http::redirected_method(status, method), expected) << status << " " << method;
}

}  // namespace
}  // namespace cvn::platform::qt

int main(int argc, char** argv) {
    // The servers, the service and spin_until all need a Qt application on this thread, so it is
    // created before any test runs.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
