// HttpClient on Qt Network's TLS socket, speaking HTTP/1.1 itself: Qt's
// QNetworkAccessManager adds a User-Agent (and its own Accept-Language and
// Accept-Encoding) to every request, and a sign-in request carries only the
// headers its caller gives and those HTTP needs (Host, Content-Length).
// Every request opens its own connection, so nothing
// (connections, cookies, cache) is shared between commands; post() runs a
// local event loop on the calling thread (a pool thread) until the answer, a
// failure or a time-out.
#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/http_client.h"

namespace cvn::platform {
namespace {

// Header names are tokens; values may not carry control characters, so a
// stored value can never split the request.
bool valid_header_name(const std::string& name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        const bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (!token) return false;
    }
    return true;
}

bool valid_header_value(const std::string& value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

// Reads one HTTP/1.1 answer as it arrives: the head (1xx answers skipped),
// then a body framed by Content-Length, by chunks, or by the end of the
// connection.
class AnswerReader {
public:
    enum class Step { More, Head, Done, Broken };

    // The body limit applies to the body alone; a head is at most 64 KiB.
    explicit AnswerReader(std::size_t max_body_bytes) : max_body_(max_body_bytes) {}

    int status() const { return status_; }
    std::string& body() { return body_; }
    bool head_complete() const { return status_ != 0; }

    // Bytes from the connection. Head: the status is known (asked once);
    // then `keep_body` tells whether the body is read.
    Step feed(const QByteArray& bytes) {
        buffer_.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        if (status_ == 0) {
            const Step head = read_head();
            if (head != Step::Head) return head;
            return Step::Head;
        }
        return read_body();
    }
    Step continue_body() { return read_body(); }

    // The connection ended.
    Step end() const {
        if (status_ == 0) return Step::Broken;
        return framing_ == Framing::UntilClose ? Step::Done : Step::Broken;
    }

private:
    enum class Framing { None, Length, Chunked, UntilClose };
    static constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;

    static std::string lower(std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }

    Step read_head() {
        for (;;) {
            const std::size_t end = buffer_.find("\r\n\r\n");
            if (end == std::string::npos) return buffer_.size() > MAX_HEAD_BYTES ? Step::Broken : Step::More;
            const std::string head = buffer_.substr(0, end);
            buffer_.erase(0, end + 4);
            // "HTTP/1.x SSS reason"
            if (head.size() < 12 || head.compare(0, 7, "HTTP/1.") != 0 || head[8] != ' ') return Step::Broken;
            int code = 0;
            for (std::size_t i = 9; i < 12; ++i) {
                if (!std::isdigit(static_cast<unsigned char>(head[i]))) return Step::Broken;
                code = code * 10 + (head[i] - '0');
            }
            if (code < 100) return Step::Broken;
            if (code < 200) continue;  // an interim answer; the final one follows
            std::optional<std::size_t> length;
            bool chunked = false;
            std::size_t at = head.find("\r\n");
            while (at != std::string::npos) {
                const std::size_t next = head.find("\r\n", at + 2);
                const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
                at = next;
                const std::size_t colon = line.find(':');
                if (colon == std::string::npos) return Step::Broken;
                const std::string name = lower(line.substr(0, colon));
                std::string value = line.substr(colon + 1);
                while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
                while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
                if (name == "transfer-encoding") {
                    chunked = lower(value).find("chunked") != std::string::npos;
                } else if (name == "content-length") {
                    if (value.empty() || value.size() > 19 ||
                        value.find_first_not_of("0123456789") != std::string::npos)
                        return Step::Broken;
                    const std::size_t n = std::stoull(value);
                    if (length && *length != n) return Step::Broken;
                    length = n;
                }
            }
            status_ = code;
            if (code == 204 || code == 304) framing_ = Framing::None;
            else if (chunked) framing_ = Framing::Chunked;
            else if (length) framing_ = Framing::Length, remaining_ = *length;
            else framing_ = Framing::UntilClose;
            return Step::Head;
        }
    }

    bool take(std::size_t n) {
        if (body_.size() + n > max_body_) return false;
        body_.append(buffer_, 0, n);
        buffer_.erase(0, n);
        return true;
    }

    Step read_body() {
        switch (framing_) {
            case Framing::None:
                return Step::Done;
            case Framing::UntilClose:
                return take(buffer_.size()) ? Step::More : Step::Broken;
            case Framing::Length: {
                if (remaining_ > max_body_) return Step::Broken;
                const std::size_t n = std::min(remaining_, buffer_.size());
                if (!take(n)) return Step::Broken;
                remaining_ -= n;
                return remaining_ == 0 ? Step::Done : Step::More;
            }
            case Framing::Chunked:
                return read_chunks();
        }
        return Step::Broken;
    }

    Step read_chunks() {
        for (;;) {
            if (in_trailer_) {
                const std::size_t eol = buffer_.find("\r\n");
                if (eol == std::string::npos) return buffer_.size() > MAX_HEAD_BYTES ? Step::Broken : Step::More;
                buffer_.erase(0, eol + 2);
                if (eol == 0) return Step::Done;
                continue;
            }
            if (remaining_ > 0) {
                const std::size_t n = std::min(remaining_, buffer_.size());
                if (!take(n)) return Step::Broken;
                remaining_ -= n;
                if (remaining_ > 0) return Step::More;
                need_crlf_ = true;
            }
            if (need_crlf_) {
                if (buffer_.size() < 2) return Step::More;
                if (buffer_.compare(0, 2, "\r\n") != 0) return Step::Broken;
                buffer_.erase(0, 2);
                need_crlf_ = false;
            }
            const std::size_t eol = buffer_.find("\r\n");
            if (eol == std::string::npos) return buffer_.size() > 1024 ? Step::Broken : Step::More;
            const std::string size_text = buffer_.substr(0, std::min(eol, buffer_.find(';')));
            buffer_.erase(0, eol + 2);
            if (size_text.empty() || size_text.size() > 15 ||
                size_text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return Step::Broken;
            remaining_ = std::stoull(size_text, nullptr, 16);
            if (remaining_ == 0) in_trailer_ = true;
            else if (body_.size() + remaining_ > max_body_) return Step::Broken;
        }
    }

    std::size_t max_body_;
    std::string buffer_;
    std::string body_;
    int status_ = 0;
    Framing framing_ = Framing::UntilClose;
    std::size_t remaining_ = 0;
    bool need_crlf_ = false;
    bool in_trailer_ = false;
};

class QtHttpClient final : public HttpClient {
public:
    explicit QtHttpClient(const HttpClientOptions& options) : options_(options) {}

    Result<HttpResponse> post(const HttpRequest& request,
                              const std::function<bool(int)>& read_body) override {
        const std::string for_url = " for url (" + request.url + ")";
        const QUrl url(QString::fromStdString(request.url), QUrl::StrictMode);
        const bool https = url.scheme() == QLatin1String("https");
        if (!url.isValid() || url.host().isEmpty() || (!https && url.scheme() != QLatin1String("http")))
            return fail("error building request" + for_url);

        // Exactly the caller's headers and what HTTP itself needs: no user
        // agent, no language, no encoding of the client's own.
        QByteArray path = url.path(QUrl::FullyEncoded).toLatin1();
        if (path.isEmpty()) path = "/";
        if (url.hasQuery()) path += "?" + url.query(QUrl::FullyEncoded).toLatin1();
        QByteArray text = "POST " + path + " HTTP/1.1\r\nHost: " +
                          url.authority(QUrl::FullyEncoded | QUrl::RemoveUserInfo).toLatin1() + "\r\n";
        for (const auto& header : request.headers) {
            if (!valid_header_name(header.name) || !valid_header_value(header.value))
                return fail("error building request" + for_url);
            text += QByteArray::fromStdString(header.name) + ": " + QByteArray::fromStdString(header.value) + "\r\n";
        }
        const std::string body_out = request.body.value_or(std::string());
        text += "Content-Length: " + QByteArray::number(qulonglong(body_out.size())) + "\r\n\r\n";
        text += QByteArray::fromStdString(body_out);
        if (options_.stop.stop_requested()) return fail("error sending request" + for_url);

        enum class Outcome { Running, Done, SendFailed, ReadFailed };
        Outcome outcome = Outcome::Running;
        bool connected = false;
        bool want_body = false;
        AnswerReader answer(options_.max_body_bytes);
        QSslSocket socket;
        socket.setReadBufferSize(64 * 1024);
        QEventLoop loop;

        auto finish = [&](Outcome o) {
            if (outcome != Outcome::Running) return;
            outcome = o;
            loop.quit();
        };
        auto on_step = [&](AnswerReader::Step step) {
            switch (step) {
                case AnswerReader::Step::More:
                    return;
                case AnswerReader::Step::Done:
                    return finish(Outcome::Done);
                case AnswerReader::Step::Broken:
                    return finish(answer.head_complete() ? Outcome::ReadFailed : Outcome::SendFailed);
                case AnswerReader::Step::Head:
                    want_body = read_body ? read_body(answer.status()) : true;
                    if (!want_body) return finish(Outcome::Done);
                    return;
            }
        };
        auto on_data = [&] {
            while (outcome == Outcome::Running && socket.bytesAvailable() > 0) {
                const bool had_head = answer.head_complete();
                AnswerReader::Step step = answer.feed(socket.read(64 * 1024));
                on_step(step);
                // The bytes after the head came with it.
                if (!had_head && step == AnswerReader::Step::Head && outcome == Outcome::Running)
                    on_step(answer.continue_body());
            }
        };
        auto send = [&] {
            connected = true;
            socket.write(text);
        };

        QTimer connect_timer;
        connect_timer.setSingleShot(true);
        QTimer total_timer;
        total_timer.setSingleShot(true);
        QObject::connect(&connect_timer, &QTimer::timeout, &loop, [&] {
            if (!connected) finish(Outcome::SendFailed);
        });
        QObject::connect(&total_timer, &QTimer::timeout, &loop,
                         [&] { finish(answer.head_complete() ? Outcome::ReadFailed : Outcome::SendFailed); });
        if (https) QObject::connect(&socket, &QSslSocket::encrypted, &loop, send);
        else QObject::connect(&socket, &QSslSocket::connected, &loop, send);
        QObject::connect(&socket, &QSslSocket::readyRead, &loop, on_data);
        QObject::connect(&socket, &QSslSocket::disconnected, &loop, [&] {
            on_data();
            if (outcome == Outcome::Running) on_step(answer.end());
        });
        QObject::connect(&socket, &QSslSocket::errorOccurred, &loop, [&](QAbstractSocket::SocketError error) {
            if (error == QAbstractSocket::RemoteHostClosedError) {
                on_data();
                if (outcome == Outcome::Running) on_step(answer.end());
                return;
            }
            finish(answer.head_complete() ? Outcome::ReadFailed : Outcome::SendFailed);
        });

        // A stop comes from another thread; the loop that it ends runs here.
        const std::stop_callback on_stop(options_.stop, [&] {
            QMetaObject::invokeMethod(
                &loop, [&] { finish(answer.head_complete() ? Outcome::ReadFailed : Outcome::SendFailed); },
                Qt::QueuedConnection);
        });

        const quint16 port = static_cast<quint16>(url.port(https ? 443 : 80));
        connect_timer.start(options_.connect_timeout);
        total_timer.start(options_.total_timeout);
        if (https) socket.connectToHostEncrypted(url.host(), port);
        else socket.connectToHost(url.host(), port);
        if (outcome == Outcome::Running) loop.exec();

        connect_timer.stop();
        total_timer.stop();
        QObject::disconnect(&socket, nullptr, &loop, nullptr);
        socket.abort();

        switch (outcome) {
            case Outcome::Done: {
                HttpResponse response;
                response.status = answer.status();
                if (want_body) response.body = std::move(answer.body());
                return response;
            }
            case Outcome::ReadFailed:
                return fail("error reading response body" + for_url);
            case Outcome::SendFailed:
            case Outcome::Running:
                break;
        }
        return fail("error sending request" + for_url);
    }

private:
    HttpClientOptions options_;
};

}  // namespace

Result<std::unique_ptr<HttpClient>> make_http_client(const HttpClientOptions& options) {
    if (!QCoreApplication::instance()) return fail("error building client: no application instance");
    return std::unique_ptr<HttpClient>(std::make_unique<QtHttpClient>(options));
}

}  // namespace cvn::platform
