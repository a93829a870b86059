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
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.h"

namespace cvn::platform {
namespace {

bool is_ows(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && is_ows(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ows(text.back())) text.remove_suffix(1);
    return text;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Header names are tokens; values may not carry control characters, so a
// stored value can never split the request.
bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        const bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (!token) return false;
    }
    return true;
}

bool valid_header_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

// Fields the client writes itself: a caller's copy would send them twice.
bool framing_header(const std::string& name) {
    const std::string lowered = lower(name);
    return lowered == "host" || lowered == "content-length" || lowered == "transfer-encoding";
}

// Reads one HTTP/1.1 answer as it arrives (RFC 9112): interim 1xx answers
// skipped, then the final head, then a body framed by Content-Length, by
// chunks, or by the end of the connection (over TLS an end with the
// server's closure alert only, RFC 9112 §9.8). What is not body (every head,
// chunk extensions, trailers) shares one budget, so no run of bytes outside
// the body cap is read without bound.
class AnswerReader {
public:
    enum class Step { More, Head, Done, Broken };

    explicit AnswerReader(std::size_t max_body_bytes) : max_body_(max_body_bytes) {}

    int status() const { return status_; }
    std::string& body() { return body_; }
    bool head_complete() const { return status_ != 0; }

    // Bytes from the connection. Head: the final head is read (returned
    // once); continue_body() then reads on, if the caller wants the body.
    Step feed(const QByteArray& bytes) {
        buffer_.erase(0, pos_);
        pos_ = 0;
        buffer_.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        return status_ == 0 ? read_heads() : read_body();
    }
    Step continue_body() { return read_body(); }

    // The connection ended. `closed_by_server`: the end is known to be the
    // server's own (over TLS only its closure alert says so; anyone on the
    // path can cut the connection), so a body framed by it is whole.
    Step end(bool closed_by_server) const {
        if (status_ == 0) return Step::Broken;
        if (framing_ == Framing::UntilClose) return closed_by_server ? Step::Done : Step::Broken;
        return framing_ == Framing::None ? Step::Done : Step::Broken;
    }

private:
    enum class Framing { None, Length, Chunked, UntilClose };
    enum class Chunk { Size, Data, DataEnd, Trailers };
    enum class Line { Ready, More, Broken };
    struct Field {
        std::string name;  // lower case
        std::string value;
    };
    static constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;
    // Hex digits of a chunk size (leading zeros included); what follows
    // them on the line counts against the head budget.
    static constexpr std::size_t MAX_CHUNK_SIZE_DIGITS = 16;

    std::size_t available() const { return buffer_.size() - pos_; }

    // The next line, without its CRLF, when at most `max_bytes` long with
    // the CRLF. A CR or LF on its own is never a line end: it breaks the
    // answer, as soon as it is seen.
    Line next_line(std::size_t max_bytes, std::string_view& line) {
        const std::size_t avail = available();
        const std::size_t limit = std::min(avail, max_bytes);
        const char* at = buffer_.data() + pos_;
        for (std::size_t i = scanned_; i < limit; ++i) {
            if (at[i] == '\n') {
                if (i == 0 || at[i - 1] != '\r') return Line::Broken;
                line = std::string_view(at, i - 1);
                pos_ += i + 1;
                scanned_ = 0;
                return Line::Ready;
            }
            if (at[i] == '\r' && i + 1 < avail && at[i + 1] != '\n') return Line::Broken;
        }
        if (avail > 0 && avail >= max_bytes) return Line::Broken;
        // A CR at the end is looked at again with the byte after it.
        scanned_ = limit > 0 && at[limit - 1] == '\r' ? limit - 1 : limit;
        return Line::More;
    }

    // A head or trailer line, counted against the budget.
    Line next_head_line(std::string_view& line) {
        const Line got = next_line(budget_, line);
        if (got == Line::Ready) budget_ -= line.size() + 2;
        return got;
    }
    static Step unfinished(Line line) { return line == Line::More ? Step::More : Step::Broken; }

    // A head or trailer line: `name: value`, the name a token, the value
    // without control characters; a line that begins with white space
    // continues the one before it (obsolete folding, read as one blank).
    static bool take_field_line(std::string_view line, std::vector<Field>& fields) {
        if (!line.empty() && is_ows(line.front())) {
            const std::string_view more = trim_ows(line);
            if (fields.empty() || !valid_header_value(more)) return false;
            if (!more.empty()) fields.back().value.append(" ").append(more);
            return true;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        const std::string_view name = line.substr(0, colon);
        if (!valid_header_name(name)) return false;
        const std::string_view value = trim_ows(line.substr(colon + 1));
        if (!valid_header_value(value)) return false;
        fields.push_back({lower(name), std::string(value)});
        return true;
    }

    // "HTTP/1.<digit> <3 digits>", then a blank and the reason, or nothing.
    static int status_code(std::string_view line, int& minor) {
        if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || !is_digit(line[7]) || line[8] != ' ') return 0;
        if (!is_digit(line[9]) || !is_digit(line[10]) || !is_digit(line[11])) return 0;
        if (line.size() > 12 && line[12] != ' ') return 0;
        if (!valid_header_value(line.substr(12))) return 0;
        minor = line[7] - '0';
        const int code = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
        return code >= 100 ? code : 0;
    }

    // False when the budget does not cover `n` more bytes.
    bool spend(std::size_t n) {
        if (n > budget_) return false;
        budget_ -= n;
        return true;
    }

    Step read_heads() {
        for (;;) {
            std::string_view line;
            if (const Line got = next_head_line(line); got != Line::Ready) return unfinished(got);
            if (head_code_ == 0) {
                head_code_ = status_code(line, minor_);
                if (head_code_ == 0) return Step::Broken;
                fields_.clear();
                continue;
            }
            if (!line.empty()) {
                if (!take_field_line(line, fields_)) return Step::Broken;
                continue;
            }
            // The head's end. An interim answer: the final one follows.
            const int code = head_code_;
            head_code_ = 0;
            if (code < 200) continue;
            if (!choose_framing(code)) return Step::Broken;
            status_ = code;
            fields_.clear();
            return Step::Head;
        }
    }

    bool choose_framing(int code) {
        // These never have a body, whatever their fields say.
        if (code == 204 || code == 304) {
            framing_ = Framing::None;
            return true;
        }
        std::optional<std::uint64_t> length;
        bool transfer_encoding = false;
        std::vector<std::string> codings;
        for (const Field& field : fields_) {
            if (field.name == "content-length") {
                const std::string& v = field.value;
                if (v.empty() || v.size() > 19 || !std::all_of(v.begin(), v.end(), is_digit)) return false;
                const std::uint64_t n = std::stoull(v);
                if (length && *length != n) return false;
                length = n;
            } else if (field.name == "transfer-encoding") {
                transfer_encoding = true;
                std::string_view list = field.value;
                while (!list.empty()) {
                    const std::size_t comma = std::min(list.find(','), list.size());
                    const std::string_view coding = trim_ows(list.substr(0, comma));
                    if (!coding.empty()) codings.push_back(lower(coding));
                    list.remove_prefix(std::min(comma + 1, list.size()));
                }
            }
        }
        if (transfer_encoding) {
            // Chunked must be the final coding, and this client undoes no
            // other; with a Content-Length beside it, or from an HTTP/1.0
            // server, the framing cannot be trusted.
            if (length || minor_ == 0 || codings != std::vector<std::string>{"chunked"}) return false;
            framing_ = Framing::Chunked;
        } else if (length) {
            framing_ = Framing::Length;
            remaining_ = *length;
        } else {
            framing_ = Framing::UntilClose;
        }
        return true;
    }

    bool take(std::size_t n) {
        if (body_.size() + n > max_body_) return false;
        body_.append(buffer_, pos_, n);
        pos_ += n;
        return true;
    }

    Step read_body() {
        switch (framing_) {
            case Framing::None:
                return Step::Done;
            case Framing::UntilClose:
                return take(available()) ? Step::More : Step::Broken;
            case Framing::Length: {
                if (remaining_ > max_body_) return Step::Broken;
                const std::size_t n = std::min<std::uint64_t>(remaining_, available());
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
            switch (chunk_) {
                case Chunk::Size: {
                    std::string_view line;
                    if (const Line got = next_line(MAX_CHUNK_SIZE_DIGITS + 2 + budget_, line); got != Line::Ready)
                        return unfinished(got);
                    const std::size_t digits = std::min(line.find_first_not_of("0123456789abcdefABCDEF"), line.size());
                    if (digits == 0 || digits > MAX_CHUNK_SIZE_DIGITS) return Step::Broken;
                    // chunk-size BWS ";" extension: ignored, but counted.
                    std::string_view rest = line.substr(digits);
                    while (!rest.empty() && is_ows(rest.front())) rest.remove_prefix(1);
                    if (!rest.empty() && rest.front() != ';') return Step::Broken;
                    if (!spend(line.size() - digits)) return Step::Broken;
                    remaining_ = std::stoull(std::string(line.substr(0, digits)), nullptr, 16);
                    if (remaining_ == 0) {
                        chunk_ = Chunk::Trailers;
                        break;
                    }
                    if (remaining_ > max_body_ - body_.size()) return Step::Broken;
                    chunk_ = Chunk::Data;
                    break;
                }
                case Chunk::Data: {
                    const std::size_t n = std::min<std::uint64_t>(remaining_, available());
                    if (!take(n)) return Step::Broken;
                    remaining_ -= n;
                    if (remaining_ > 0) return Step::More;
                    chunk_ = Chunk::DataEnd;
                    break;
                }
                case Chunk::DataEnd:
                    if (available() < 2) return Step::More;
                    if (buffer_.compare(pos_, 2, "\r\n") != 0) return Step::Broken;
                    pos_ += 2;
                    chunk_ = Chunk::Size;
                    break;
                case Chunk::Trailers: {
                    std::string_view line;
                    if (const Line got = next_head_line(line); got != Line::Ready) return unfinished(got);
                    if (line.empty()) return Step::Done;
                    // Read for their form only; nothing here uses them.
                    if (!take_field_line(line, trailers_)) return Step::Broken;
                    break;
                }
            }
        }
    }

    std::size_t max_body_;
    std::string buffer_;
    std::size_t pos_ = 0;      // first byte of buffer_ not yet read
    std::size_t scanned_ = 0;  // bytes after pos_ already searched for a line end
    std::size_t budget_ = MAX_HEAD_BYTES;
    std::string body_;
    int head_code_ = 0;  // of the head being read; 0 before its status line
    int minor_ = 1;
    std::vector<Field> fields_;
    std::vector<Field> trailers_;
    int status_ = 0;
    Framing framing_ = Framing::UntilClose;
    Chunk chunk_ = Chunk::Size;
    std::uint64_t remaining_ = 0;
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
            if (!valid_header_name(header.name) || !valid_header_value(header.value) || framing_header(header.name))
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
        // Over TLS the server's closure alert, authenticated like its data,
        // is what tells its own end of the body from a cut connection. A TLS
        // back end that reports no alerts leaves every such end a cut.
        bool closure_alert = false;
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
        QObject::connect(&socket, &QSslSocket::alertReceived, &loop,
                         [&](QSsl::AlertLevel, QSsl::AlertType type, const QString&) {
                             if (type == QSsl::AlertType::CloseNotify) closure_alert = true;
                         });
        // The end of the connection, whether Qt reports it as a close or as
        // the peer's hang-up.
        auto on_end = [&] {
            on_data();
            if (outcome == Outcome::Running) on_step(answer.end(!https || closure_alert));
        };
        QObject::connect(&socket, &QSslSocket::disconnected, &loop, on_end);
        QObject::connect(&socket, &QSslSocket::errorOccurred, &loop, [&](QAbstractSocket::SocketError error) {
            if (error == QAbstractSocket::RemoteHostClosedError) return on_end();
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
