// HttpClient on Qt Network. Every client owns its QNetworkAccessManager, so
// nothing (connections, cookies, cache) is shared between commands; post()
// runs a local event loop on the calling thread (a pool thread) until the
// answer, a failure or a time-out.
#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <memory>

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

class QtHttpClient final : public HttpClient {
public:
    explicit QtHttpClient(const HttpClientOptions& options) : options_(options) {
        // Keep-alive connections die with the manager at the end of the command.
        manager_ = std::make_unique<QNetworkAccessManager>();
        manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        manager_->setTransferTimeout(0);
    }

    Result<HttpResponse> post(const HttpRequest& request,
                              const std::function<bool(int)>& read_body) override {
        const std::string for_url = " for url (" + request.url + ")";
        const QUrl url(QString::fromStdString(request.url), QUrl::StrictMode);
        if (!url.isValid() || url.host().isEmpty() ||
            (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
            return fail("error building request" + for_url);

        QNetworkRequest req(url);
        req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        req.setAttribute(QNetworkRequest::Http2AllowedAttribute, true);
        req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
        for (const auto& header : request.headers) {
            if (!valid_header_name(header.name) || !valid_header_value(header.value))
                return fail("error building request" + for_url);
            req.setRawHeader(QByteArray::fromStdString(header.name), QByteArray::fromStdString(header.value));
        }

        // Without data Qt sends no Content-Type; with it, the caller's header stands.
        QBuffer upload;
        QNetworkReply* raw = nullptr;
        if (request.body) {
            upload.setData(QByteArray::fromStdString(*request.body));
            upload.open(QIODevice::ReadOnly);
            raw = manager_->sendCustomRequest(req, "POST", &upload);
        } else {
            raw = manager_->sendCustomRequest(req, "POST");
        }
        std::unique_ptr<QNetworkReply> reply(raw);
        reply->setReadBufferSize(64 * 1024);

        enum class Outcome { Running, Done, SendFailed, ReadFailed };
        Outcome outcome = Outcome::Running;
        bool connected = false;
        bool want_body = false;
        int status = 0;
        std::string body;
        QEventLoop loop;

        auto finish = [&](Outcome o) {
            if (outcome != Outcome::Running) return;
            outcome = o;
            loop.quit();
        };
        auto mark_connected = [&] { connected = true; };
        // Returns false when the answer ends here (body not wanted).
        auto take_status = [&]() -> bool {
            if (status != 0) return true;
            const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            if (!code.isValid()) return true;
            connected = true;
            status = code.toInt();
            want_body = read_body ? read_body(status) : true;
            if (!want_body) {
                finish(Outcome::Done);
                return false;
            }
            return true;
        };
        auto drain = [&] {
            if (outcome != Outcome::Running || !want_body) return;
            while (reply->bytesAvailable() > 0) {
                const QByteArray chunk = reply->read(64 * 1024);
                if (body.size() + static_cast<std::size_t>(chunk.size()) > options_.max_body_bytes) {
                    finish(Outcome::ReadFailed);
                    return;
                }
                body.append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
            }
        };

        QTimer connect_timer;
        connect_timer.setSingleShot(true);
        QTimer total_timer;
        total_timer.setSingleShot(true);
        QObject::connect(&connect_timer, &QTimer::timeout, &loop, [&] {
            if (!connected) finish(Outcome::SendFailed);
        });
        QObject::connect(&total_timer, &QTimer::timeout, &loop,
                         [&] { finish(status == 0 ? Outcome::SendFailed : Outcome::ReadFailed); });
        QObject::connect(reply.get(), &QNetworkReply::requestSent, &loop, mark_connected);
        QObject::connect(reply.get(), &QNetworkReply::encrypted, &loop, mark_connected);
        QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, &loop, [&] { take_status(); });
        QObject::connect(reply.get(), &QNetworkReply::readyRead, &loop, [&] {
            if (take_status()) drain();
        });
        QObject::connect(reply.get(), &QNetworkReply::finished, &loop, [&] {
            if (outcome != Outcome::Running) return;
            if (!take_status()) return;
            if (status == 0) {
                finish(Outcome::SendFailed);
                return;
            }
            drain();
            if (outcome != Outcome::Running) return;
            const auto error = reply->error();
            // An HTTP error status is an answer, not a failure; anything else
            // after the status arrived broke the body off.
            const int code = static_cast<int>(error);
            const bool transport_error =
                (code > 0 && code < 200) || error == QNetworkReply::ProtocolFailure;
            finish(transport_error ? Outcome::ReadFailed : Outcome::Done);
        });

        connect_timer.start(options_.connect_timeout);
        total_timer.start(options_.total_timeout);
        loop.exec();

        connect_timer.stop();
        total_timer.stop();
        QObject::disconnect(reply.get(), nullptr, &loop, nullptr);
        if (reply->isRunning()) reply->abort();
        reply.reset();

        switch (outcome) {
            case Outcome::Done: {
                HttpResponse response;
                response.status = status;
                if (want_body) response.body = std::move(body);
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
    std::unique_ptr<QNetworkAccessManager> manager_;
};

}  // namespace

Result<std::unique_ptr<HttpClient>> make_http_client(const HttpClientOptions& options) {
    if (!QCoreApplication::instance()) return fail("error building client: no application instance");
    return std::unique_ptr<HttpClient>(std::make_unique<QtHttpClient>(options));
}

}  // namespace cvn::platform
