// Group "websocket": the page's websocket connections, on Qt WebSockets.
//
// Wire (arguments are camelCase JSON; failures are one error string):
//   connect {url, onMessage: Channel, config?: {writeBufferSize?, maxWriteBufferSize?,
//            maxMessageSize?, maxFrameSize?, pingIntervalMs?, pongTimeoutMs?,
//            headers?: [[name, value], ...]}}
//           -> the connection id, once the opening handshake is done; an error
//           when the URL is refused, the handshake fails or is not answered
//           within 15 s.
//           pingIntervalMs: the service pings the peer this often while the
//           connection is open. pongTimeoutMs (needs pingIntervalMs): a peer
//           that has answered no ping for this long since the open or its last
//           pong (it stopped reading: a roam, a dropped VPN, a hung server) is
//           cut off: the connection is aborted and ends with
//           Close {1006, "pong timeout"}. Each ping carries the number of
//           the page's Text and Binary messages written to the connection
//           before it, in ASCII decimal; a peer echoes a ping's payload in
//           its pong (RFC 6455, 5.5.3), so a Pong of n tells the page that
//           the peer has read its first n messages.
//   send    {id, message: {type: "Text", data: string} | {type: "Binary", data: [byte, ...]}
//            | {type: "Close", data: {code, reason} | null}} -> null once queued.
//           Fails for an unknown or closed id, and when the bytes waiting to
//           be sent would pass maxWriteBufferSize (refused, never blocking).
//           A Close runs the closing handshake and ends the connection.
// Messages on onMessage, in order, nothing after the Close:
//   {type: "Text", data} | {type: "Binary", data: [byte, ...]} | {type: "Pong", data: [byte, ...]}
//   | {type: "Close", data: {code, reason} | null}
// An end without a closing handshake (reset, network error) is Close {1006, ""};
// one that the service cut for want of pongs is Close {1006, "pong timeout"};
// a message over maxMessageSize closes the connection with 1009. The Origin
// header goes as the handshake's origin.
//
// URLs: wss: to the service domain or one of its subdomains; ws: to the
// loopback as well in builds that allow local origins. A connection belongs
// to the page document that opened it and is closed when that document ends.
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <memory>

#include "platform/qt/services/service_websocket.h"

#include "platform/arg_text.h"
#include "platform/url.h"
#include "platform/qt/delete_later.h"
#include "platform/qt/services/service_http.h"
#include "platform/qt/services/services.h"

namespace cvn::platform::qt {
namespace {

constexpr int RETIRE_TIMEOUT_MS = 5'000;
constexpr long long DEFAULT_MAX_MESSAGE_SIZE = 64LL * 1024 * 1024;
constexpr long long DEFAULT_MAX_FRAME_SIZE = 16LL * 1024 * 1024;
constexpr long long DEFAULT_MAX_WRITE_BUFFER_SIZE = 64LL * 1024 * 1024;
constexpr long long LARGEST_SIZE = 1LL << 40;
constexpr std::size_t MAX_CONNECTIONS = 64;
constexpr std::size_t MAX_CLOSE_REASON_BYTES = 123;  // what fits a close frame
constexpr int ABNORMAL_CLOSURE = 1006;
constexpr const char* PONG_TIMEOUT_REASON = "pong timeout";
constexpr long long LONGEST_TIMER_MS = 24LL * 60 * 60 * 1000;

struct Config {
    long long max_write_buffer = DEFAULT_MAX_WRITE_BUFFER_SIZE;
    long long max_message = DEFAULT_MAX_MESSAGE_SIZE;
    long long max_frame = DEFAULT_MAX_FRAME_SIZE;
    long long ping_interval_ms = 0;  // 0: no pings
    long long pong_timeout_ms = 0;   // 0: no deadline
    HeaderPairs headers;
};

struct Connection {
    std::int64_t id = 0;
    std::string label;
    std::uint64_t document = 0;
    LaterPtr<QWebSocket> socket;
    LaterPtr<QTimer> handshake_timer;
    LaterPtr<QTimer> ping_timer;
    LaterPtr<QTimer> pong_deadline;
    ChannelPtr channel;
    std::optional<CommandCall> pending_connect;
    long long max_write_buffer = 0;
    int ping_interval_ms = 0;
    int pong_timeout_ms = 0;
    std::uint64_t written = 0;  // the page's Text and Binary messages handed to the socket
    bool open = false;     // the handshake is done and no close has begun
    bool closing = false;  // a closing handshake has begun (either side)
};

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::optional<std::string> header_problem(const std::string& name, const std::string& value) {
    // The handshake's own headers are the socket's to write.
    static const char* const OWNED[] = {"host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version",
                                        "sec-websocket-accept", "sec-websocket-extensions", "sec-websocket-protocol"};
    const std::string n = lower(name);
    for (const char* owned : OWNED)
        if (n == owned) return "header " + name + " is set by the websocket service";
    return http::header_problem(name, value);
}

bool under_domain(const std::string& host, const std::string& domain) {
    if (domain.empty() || host.size() < domain.size()) return false;
    if (host == domain) return true;
    const std::size_t dot = host.size() - domain.size() - 1;
    return host.size() > domain.size() + 1 && host[dot] == '.' && host.compare(dot + 1, domain.size(), domain) == 0;
}

// Close codes a client may send (RFC 6455, 7.4): not 1004-1006 or 1015.
bool sendable_close_code(long long code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

std::string bytes_json(const QByteArray& bytes) {
    std::string out;
    out.reserve(static_cast<std::size_t>(bytes.size()) * 4 + 2);
    out.push_back('[');
    char digits[4];
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(',');
        unsigned v = static_cast<unsigned char>(bytes[i]);
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (n) out.push_back(digits[--n]);
    }
    out.push_back(']');
    return out;
}

std::string dump(const OrderedJson& value) { return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

class WebSocketService final : public PlatformService {
public:
    explicit WebSocketService(ServiceHost& host) : host_(host) {
        host_.on_document_ended([this](const std::string& label) { end_document(label); });
    }

    ~WebSocketService() override {
        for (auto& [id, c] : connections_) {
            if (c->pending_connect) c->pending_connect->respond(Answer::error("the websocket service has stopped"));
            if (c->socket) {
                QObject::disconnect(c->socket.get(), nullptr, nullptr, nullptr);
                c->socket->abort();
            }
        }
    }

    std::string group() const override { return "websocket"; }

    bool handle(const std::string& command, const CommandCall& call) override {
        if (command == "connect") return connect(call), true;
        if (command == "send") return send(call), true;
        return false;
    }

private:
    using ConnectionPtr = std::shared_ptr<Connection>;

    static void refuse(const CommandCall& call, const std::string& command, const std::string& key,
                       const std::string& reason) {
        call.respond(Answer::error(arg_error(command, key, reason)));
    }

    // The optional config object; false when the call was answered.
    static bool read_config(const CommandCall& call, Config& out) {
        const auto it = call.args.find("config");
        if (it == call.args.end() || it->is_null()) return true;
        if (!it->is_object()) return refuse(call, "connect", "config", "expected a map"), false;
        struct Size {
            const char* key;
            long long* target;
            long long min;
        };
        long long write_buffer = 0;  // Qt writes at once: kept only to check the value
        const Size sizes[] = {{"writeBufferSize", &write_buffer, 0},
                              {"maxWriteBufferSize", &out.max_write_buffer, 0},
                              {"maxMessageSize", &out.max_message, 1},
                              {"maxFrameSize", &out.max_frame, 1},
                              {"pingIntervalMs", &out.ping_interval_ms, 1},
                              {"pongTimeoutMs", &out.pong_timeout_ms, 1}};
        for (const auto& size : sizes) {
            const auto v = it->find(size.key);
            if (v == it->end() || v->is_null()) continue;
            const bool integer = v->is_number_unsigned() || (v->is_number_integer() && v->get<long long>() >= 0);
            if (!integer || v->get<unsigned long long>() < static_cast<unsigned long long>(size.min))
                return refuse(call, "connect", "config",
                              std::string("`") + size.key + "` must be a whole number of at least " +
                                  std::to_string(size.min)),
                       false;
            const unsigned long long value = v->get<unsigned long long>();
            *size.target = static_cast<long long>(std::min<unsigned long long>(value, LARGEST_SIZE));
        }
        if (out.pong_timeout_ms > 0 && out.ping_interval_ms == 0)
            return refuse(call, "connect", "config", "`pongTimeoutMs` needs `pingIntervalMs`"), false;
        out.ping_interval_ms = std::min(out.ping_interval_ms, LONGEST_TIMER_MS);
        out.pong_timeout_ms = std::min(out.pong_timeout_ms, LONGEST_TIMER_MS);
        const auto headers = it->find("headers");
        if (headers == it->end()) return true;
        auto pairs = header_pairs(*headers);
        if (!pairs) {
            refuse(call, "connect", "config", "`headers` must be a sequence of [name, value] string pairs");
            return false;
        }
        out.headers = std::move(*pairs);
        return true;
    }

    void connect(const CommandCall& call) {
        ServiceArgs args("connect", call);
        auto url = args.string("url");
        if (!url) return;
        const Json channel_ref = args.any("onMessage");
        ChannelPtr channel = call.resolve_channel ? call.resolve_channel(channel_ref) : nullptr;
        if (!channel) return refuse(call, "connect", "onMessage", "expected a Channel");
        Config config;
        if (!read_config(call, config)) return;

        if (auto problem = websocket::url_problem(*url, host_.context().websocket))
            return void(call.respond(Answer::error(*problem)));
        QString origin;
        QNetworkRequest request(QUrl(QString::fromStdString(*url), QUrl::StrictMode));
        for (const auto& [name, value] : config.headers) {
            if (auto problem = header_problem(name, value)) return void(call.respond(Answer::error(*problem)));
            if (lower(name) == "origin")
                origin = QString::fromStdString(value);
            else
                request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
        }
        if (!host_.document_is_current(call.window_label, call.document))
            return void(call.respond(Answer::error("the page that asked for the connection is gone")));
        if (connections_.size() >= MAX_CONNECTIONS)
            return void(call.respond(Answer::error("too many open websocket connections")));

        auto c = std::make_shared<Connection>();
        c->id = next_id_++;
        c->label = call.window_label;
        c->document = call.document;
        c->channel = std::move(channel);
        c->pending_connect = call;
        c->max_write_buffer = config.max_write_buffer;
        c->ping_interval_ms = static_cast<int>(config.ping_interval_ms);
        c->pong_timeout_ms = static_cast<int>(config.pong_timeout_ms);
        c->socket.reset(new QWebSocket(origin, QWebSocketProtocol::VersionLatest));
        QWebSocket* socket = c->socket.get();
        socket->setMaxAllowedIncomingMessageSize(static_cast<quint64>(config.max_message));
        socket->setMaxAllowedIncomingFrameSize(static_cast<quint64>(config.max_frame));
        connections_[c->id] = c;

        const std::weak_ptr<Connection> weak = c;
        QObject::connect(socket, &QWebSocket::connected, socket, [this, weak] {
            if (auto c = weak.lock()) on_connected(c);
        });
        QObject::connect(socket, &QWebSocket::disconnected, socket, [this, weak] {
            if (auto c = weak.lock()) on_disconnected(c);
        });
        QObject::connect(socket, &QWebSocket::aboutToClose, socket, [weak] {
            if (auto c = weak.lock()) c->closing = true;
        });
        QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), socket,
                         [this, weak](QAbstractSocket::SocketError) {
                             if (auto c = weak.lock(); c && c->pending_connect) fail_connect(c, handshake_error(*c));
                         });
        QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [weak](const QString& text) {
            if (auto c = weak.lock(); c && c->open)
                c->channel->send_json_text(dump(OrderedJson{{"type", "Text"}, {"data", text.toStdString()}}));
        });
        QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket, [weak](const QByteArray& bytes) {
            if (auto c = weak.lock(); c && c->open)
                c->channel->send_json_text("{\"type\":\"Binary\",\"data\":" + bytes_json(bytes) + "}");
        });
        QObject::connect(socket, &QWebSocket::pong, socket, [weak](quint64, const QByteArray& payload) {
            auto c = weak.lock();
            if (!c) return;
            if (c->pong_deadline) c->pong_deadline->start();
            if (c->open) c->channel->send_json_text("{\"type\":\"Pong\",\"data\":" + bytes_json(payload) + "}");
        });

        const int limit_ms = host_.context().websocket.handshake_timeout_ms;
        c->handshake_timer.reset(new QTimer());
        c->handshake_timer->setSingleShot(true);
        QObject::connect(c->handshake_timer.get(), &QTimer::timeout, c->handshake_timer.get(), [this, weak, limit_ms] {
            if (auto c = weak.lock(); c && c->pending_connect)
                fail_connect(c, "the websocket handshake was not answered within " + duration_text(limit_ms));
        });
        c->handshake_timer->start(limit_ms);
        socket->open(request);
    }

    static std::string handshake_error(const Connection& c) {
        const std::string text = c.socket ? c.socket->errorString().toStdString() : std::string();
        return "the websocket connection failed" + (text.empty() ? std::string() : ": " + text);
    }

    void on_connected(const ConnectionPtr& c) {
        if (!c->pending_connect) return;
        c->handshake_timer.reset();
        c->open = true;
        start_keepalive(c);
        CommandCall call = std::move(*c->pending_connect);
        c->pending_connect.reset();
        call.respond(Answer::value(c->id));
    }

    // Pings while the connection is open; the deadline runs on through a closing
    // handshake, so a peer that reads nothing any more cannot hold that either.
    void start_keepalive(const ConnectionPtr& c) {
        if (c->ping_interval_ms <= 0) return;
        const std::weak_ptr<Connection> weak = c;
        c->ping_timer.reset(new QTimer());
        QObject::connect(c->ping_timer.get(), &QTimer::timeout, c->ping_timer.get(), [weak] {
            if (auto c = weak.lock(); c && c->open && !c->closing && c->socket)
                c->socket->ping(QByteArray::number(static_cast<qulonglong>(c->written)));
        });
        c->ping_timer->start(c->ping_interval_ms);
        if (c->pong_timeout_ms <= 0) return;
        c->pong_deadline.reset(new QTimer());
        c->pong_deadline->setSingleShot(true);
        c->pong_deadline->setInterval(c->pong_timeout_ms);
        QObject::connect(c->pong_deadline.get(), &QTimer::timeout, c->pong_deadline.get(), [this, weak] {
            if (auto c = weak.lock()) cut_off(c);
        });
        c->pong_deadline->start();
    }

    // The peer answered no ping in time: no closing handshake (it would not be
    // read either), the connection ends here.
    void cut_off(const ConnectionPtr& c) {
        const bool tell = c->open || c->closing;
        forget(c);
        if (tell)
            c->channel->send_json_text(dump(
                OrderedJson{{"type", "Close"}, {"data", {{"code", ABNORMAL_CLOSURE}, {"reason", PONG_TIMEOUT_REASON}}}}));
    }

    void fail_connect(const ConnectionPtr& c, const std::string& text) {
        CommandCall call = std::move(*c->pending_connect);
        c->pending_connect.reset();
        forget(c);
        call.respond(Answer::error(text));
    }

    void on_disconnected(const ConnectionPtr& c) {
        if (c->pending_connect) return fail_connect(c, handshake_error(*c));
        // Qt reports the peer's close frame (or the one we sent) only after a
        // closing handshake began; any other end is abnormal.
        OrderedJson data = OrderedJson::object();
        if (c->closing && c->socket) {
            const int code = static_cast<int>(c->socket->closeCode());
            // A close frame without a status code.
            if (code == QWebSocketProtocol::CloseCodeMissingStatusCode) data = nullptr;
            else {
                data["code"] = code;
                data["reason"] = c->socket->closeReason().toStdString();
            }
        } else {
            data["code"] = ABNORMAL_CLOSURE;
            data["reason"] = "";
        }
        c->open = false;
        c->channel->send_json_text(dump(OrderedJson{{"type", "Close"}, {"data", std::move(data)}}));
        forget(c);
    }

    // ---- send ----

    void send(const CommandCall& call) {
        ServiceArgs args("send", call);
        auto id = args.integer("id", 0, INT64_MAX, "a connection id");
        if (!id) return;
        const Json message = args.any("message");
        if (!message.is_object()) return refuse(call, "send", "message", "expected a map with `type` and `data`");
        const auto type = message.find("type");
        if (type == message.end() || !type->is_string())
            return refuse(call, "send", "message", "expected a map with `type` and `data`");
        const Json data = message.value("data", Json());

        const auto it = connections_.find(*id);
        const bool mine = it != connections_.end() && it->second->label == call.window_label &&
                          it->second->document == call.document;
        if (!mine) return void(call.respond(Answer::error("unknown websocket connection " + std::to_string(*id))));
        ConnectionPtr c = it->second;
        if (!c->open || c->closing || !c->socket)
            return void(call.respond(Answer::error("websocket connection " + std::to_string(*id) + " is closed")));

        const std::string& kind = type->get_ref<const std::string&>();
        if (kind == "Text") {
            if (!data.is_string()) return refuse(call, "send", "message", "a Text message needs a string `data`");
            const std::string& text = data.get_ref<const std::string&>();
            if (!room_for(*c, text.size())) return void(call.respond(Answer::error(full_text(*c))));
            c->socket->sendTextMessage(QString::fromStdString(text));
            ++c->written;
            return void(call.respond(Answer::null()));
        }
        if (kind == "Binary") {
            QByteArray bytes;
            if (!read_bytes(data, bytes))
                return refuse(call, "send", "message", "a Binary message needs `data` as a sequence of bytes (0-255)");
            if (!room_for(*c, static_cast<std::size_t>(bytes.size())))
                return void(call.respond(Answer::error(full_text(*c))));
            c->socket->sendBinaryMessage(bytes);
            ++c->written;
            return void(call.respond(Answer::null()));
        }
        if (kind == "Close") {
            QWebSocketProtocol::CloseCode code = QWebSocketProtocol::CloseCodeNormal;
            QString reason;
            if (!data.is_null()) {
                const auto code_it = data.is_object() ? data.find("code") : data.end();
                const auto reason_it = data.is_object() ? data.find("reason") : data.end();
                if (!data.is_object() || code_it == data.end() || !code_it->is_number_integer() ||
                    (reason_it != data.end() && !reason_it->is_string()))
                    return refuse(call, "send", "message", "a Close message needs `data` {code, reason} or null");
                const long long n = code_it->get<long long>();
                if (!sendable_close_code(n))
                    return void(call.respond(Answer::error("invalid close code " + std::to_string(n))));
                const std::string text = reason_it == data.end() ? std::string() : reason_it->get<std::string>();
                if (text.size() > MAX_CLOSE_REASON_BYTES)
                    return void(call.respond(Answer::error("the close reason is longer than 123 bytes")));
                code = static_cast<QWebSocketProtocol::CloseCode>(n);
                reason = QString::fromStdString(text);
            }
            c->closing = true;
            c->socket->close(code, reason);
            return void(call.respond(Answer::null()));
        }
        refuse(call, "send", "message", "unknown message type \"" + kind + "\"");
    }

    static bool read_bytes(const Json& data, QByteArray& out) {
        if (!data.is_array()) return false;
        out.resize(static_cast<qsizetype>(data.size()));
        qsizetype i = 0;
        for (const auto& v : data) {
            if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<long long>() >= 0)) return false;
            const auto n = v.get<unsigned long long>();
            if (n > 255) return false;
            out[i++] = static_cast<char>(n);
        }
        return true;
    }

    static bool room_for(const Connection& c, std::size_t bytes) {
        const long long waiting = c.socket->bytesToWrite();
        return waiting + static_cast<long long>(bytes) <= c.max_write_buffer;
    }

    static std::string full_text(const Connection& c) {
        return "the websocket's send buffer is full (" + std::to_string(c.socket->bytesToWrite()) +
               " bytes waiting, at most " + std::to_string(c.max_write_buffer) + ")";
    }

    // ---- ends ----

    // Drops the connection from the table; the socket is deleted once its
    // events have unwound.
    void forget(const ConnectionPtr& c) {
        c->handshake_timer.reset();
        c->ping_timer.reset();
        c->pong_deadline.reset();
        c->open = false;
        if (c->socket) {
            QObject::disconnect(c->socket.get(), nullptr, nullptr, nullptr);
            if (c->socket->state() != QAbstractSocket::UnconnectedState) c->socket->abort();
            c->socket.reset();
        }
        connections_.erase(c->id);
    }

    // The document that opened these connections is gone: close them (a
    // "going away" closing handshake where one is open) and drop them.
    void end_document(const std::string& label) {
        std::vector<ConnectionPtr> ending;
        for (auto& [id, c] : connections_)
            if (c->label == label && !host_.document_is_current(label, c->document)) ending.push_back(c);
        for (const auto& c : ending) {
            if (c->pending_connect) c->pending_connect->respond(Answer::error("the page is gone"));
            c->pending_connect.reset();
            QWebSocket* socket = c->socket.release();
            connections_.erase(c->id);
            c->handshake_timer.reset();
            c->ping_timer.reset();
            c->pong_deadline.reset();
            if (!socket) continue;
            QObject::disconnect(socket, nullptr, nullptr, nullptr);
            if (socket->state() == QAbstractSocket::ConnectedState) {
                QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
                QTimer::singleShot(RETIRE_TIMEOUT_MS, socket, [socket] {
                    socket->abort();
                    socket->deleteLater();
                });
                socket->close(QWebSocketProtocol::CloseCodeGoingAway);
            } else {
                socket->abort();
                socket->deleteLater();
            }
        }
    }

    ServiceHost& host_;
    std::map<std::int64_t, ConnectionPtr> connections_;
    std::int64_t next_id_ = 1;
};

}  // namespace

namespace websocket {

std::optional<std::string> url_problem(const std::string& url, const WebSocketSettings& settings) {
    const auto parsed = parse_url(url);
    const QUrl qurl(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed || !parsed->has_authority || parsed->host.empty() || !qurl.isValid() ||
        (parsed->scheme != "ws" && parsed->scheme != "wss"))
        return "invalid websocket url: " + url;
    // Both parsers must read the same host and port, or a URL that one of
    // them reads differently could pass the check and go elsewhere.
    std::string host = parsed->host;
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    const int default_port = parsed->scheme == "wss" ? 443 : 80;
    const bool allowed = !parsed->has_userinfo &&
                         ((parsed->scheme == "wss" && under_domain(parsed->host, settings.service_domain)) ||
                          (settings.allow_local && is_loopback_host(parsed->host)));
    if (!allowed || qurl.host().toStdString() != host ||
        static_cast<unsigned>(qurl.port(default_port)) != parsed->effective_port())
        return "websocket url not allowed: " + url + " (only wss: to " + settings.service_domain +
               " and its subdomains)";
    return std::nullopt;
}

}  // namespace websocket

std::unique_ptr<PlatformService> make_websocket_service(ServiceHost& host) {
    return std::make_unique<WebSocketService>(host);
}

}  // namespace cvn::platform::qt
