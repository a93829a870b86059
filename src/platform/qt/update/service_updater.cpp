// Group "updater": the page's self-update from the configured manifest, with
// minisign-signed packages; the package is the executable itself.
//
// Wire (arguments are camelCase JSON; failures are one error string):
//   check               {timeout?: ms, headers?: [[name, value], ...]}
//                       -> null (no newer version) | {rid, currentVersion, version,
//                          date: string | null, body: string | null, rawJson}
//                       GETs the endpoint with {{target}} = "linux": 204 is no
//                       update, another status outside 2xx a failure with its
//                       status; the manifest's version must be newer by
//                       semantic-version precedence.
//   download            {rid, onEvent: Channel} -> null once every byte has
//                       arrived and the signature is verified. Events:
//                       {event: "Started", data: {contentLength: n | null}},
//                       {event: "Progress", data: {chunkLength: n}}, {event: "Finished"}.
//   install             {rid} -> null: puts the verified package in place of the
//                       executable (refused before a verified download).
//   download_and_install {rid, onEvent: Channel} -> null: both.
// The rid is a handle of the resources group: "plugin:resources|close" {rid}
// drops it with its downloaded package. A handle belongs to the page
// document that checked, and goes when that document does.
//
// Signatures (update_signature.h): the key id must be the configured key's,
// the global signature must hold, the trusted comment must name the
// manifest's version (an older signed package cannot pass for a newer one),
// and the package's own signature must hold over every byte. Downloads go to
// an unnamed temporary file (opened, then unlinked) that only this process
// can reach; they fail on more than the size limit, on a time without bytes
// longer than the stall limit, and when the bytes do not match the
// Content-Length.
#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "platform/arg_text.h"
#include "platform/http_status.h"
#include "platform/qt/delete_later.h"
#include "platform/qt/services/resource_table.h"
#include "platform/qt/services/service_http.h"
#include "platform/qt/services/services.h"
#include "platform/qt/update/update_install.h"
#include "platform/qt/update/update_manifest.h"
#include "platform/qt/update/update_signature.h"

namespace cvn::platform::qt {
namespace {

// Filled into the endpoint's {{target}} and given to parse_manifest as the platform the manifest
// must offer.
constexpr const char* TARGET = "linux";
// 1 MiB; checked as the body arrives, not only once it is complete.
constexpr qint64 MAX_MANIFEST_BYTES = 1024 * 1024;
// 600000 ms, the top of the range named in the check's argument error.
constexpr long long MAX_CHECK_TIMEOUT_MS = 10LL * 60 * 1000;
constexpr int DEFAULT_CHECK_TIMEOUT_MS = 30'000;

using Header = HeaderPairs::value_type;

// Owns the package's descriptor. The file is already unlinked, so closing the descriptor discards
// the downloaded bytes.
struct PackageFile {
    int fd = -1;
    ~PackageFile() {
        if (fd >= 0) ::close(fd);
    }
};

// One checked update, reachable by its rid in updates_ and tied to the window label and page
// document that checked. The download fields are reset by each new download.
struct Update {
    std::int64_t rid = 0;
    std::string label;
    std::uint64_t document = 0;
    update::Manifest manifest;
    std::vector<Header> headers;
    update::Signature signature;  // of the download in progress or done

    // The download in progress, or done.
    LaterPtr<QNetworkReply> reply;
    LaterPtr<QTimer> stall_timer;
    std::unique_ptr<PackageFile> package;
    // Present exactly while a download runs; whichever path ends the download moves it out and
    // answers it once.
    std::optional<CommandCall> pending;  // the download (or download_and_install) call
    bool install_after = false;
    ChannelPtr events;
    // Empty when the response sent no Content-Length; only then can the length not be checked at
    // the end.
    std::optional<qint64> content_length;
    qint64 received = 0;
    // Set once a 2xx status was seen and Started was sent; on_bytes reads nothing before.
    bool started = false;
    // True only after verify_package_file passed over the whole file; install refuses without it.
    bool verified = false;
};

std::string errno_text() { return std::strerror(errno); }

class UpdaterService final : public PlatformService {
public:
    // A bad key does not fail construction; every check answers key_problem_ instead.
    explicit UpdaterService(ServiceHost& host) : host_(host) {
        const auto& settings = host_.context().updater;
        auto key = update::parse_public_key(settings.pubkey);
        if (key)
            key_ = key.value();
        else
            key_problem_ = "the updater's public key is invalid: " + key.error();
        // Lets handles of a replaced or closed document go with it.
        host_.on_document_ended([this](const std::string& label) { end_document(label); });
    }

    // Pending downloads and checks are answered here, since after destruction no callback could
    // answer them.
    ~UpdaterService() override {
        for (auto& [rid, u] : updates_) {
            if (u->pending) u->pending->respond(Answer::error("the updater has stopped"));
            u->pending.reset();
            stop_transfer(*u);
        }
        for (auto& [reply, call] : checks_) call.respond(Answer::error("the updater has stopped"));
    }

    std::string group() const override { return "updater"; }

    // The comma expressions run the step and yield true; unknown commands answer false.
    bool handle(const std::string& command, const CommandCall& call) override {
        if (command == "check") return check(call), true;
        if (command == "download") return download(call, false), true;
        if (command == "install") return install(call), true;
        if (command == "download_and_install") return download(call, true), true;
        return false;
    }

private:
    using UpdatePtr = std::shared_ptr<Update>;

    // ---- check ----

    bool read_headers(const CommandCall& call, std::vector<Header>& out) {
        // A call with a bytes payload has no JSON arguments, so its headers count as absent.
        const auto it = call.bytes_payload ? call.args.end() : call.args.find("headers");
        if (it == call.args.end()) return true;
        auto pairs = header_pairs(*it);
        if (!pairs) {
            call.respond(
                Answer::error(arg_error("check", "headers", "expected a sequence of [name, value] string pairs")));
            return false;
        }
        for (const auto& [name, value] : *pairs) {
            // Every pair is checked; the first problem is the answer and no request is made.
            if (auto problem = http::header_problem(name, value)) {
                call.respond(Answer::error(*problem));
                return false;
            }
        }
        out = std::move(*pairs);
        return true;
    }

    QNetworkRequest request_for(const std::string& url, const std::vector<Header>& headers) const {
        QNetworkRequest request(QUrl(QString::fromStdString(url), QUrl::StrictMode));
        // Both cache attributes send each request to the network and store nothing.
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
        // HTTP/1.1: its read buffer holds back a fast sender; HTTP/2 here would not.
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        // Qt's own transfer time-out is off; the check has its timer and the download its stall
        // timer.
        request.setTransferTimeout(0);
        for (const auto& [name, value] : headers)
            request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
        return request;
    }

    void check(const CommandCall& call) {
        int timeout_ms = DEFAULT_CHECK_TIMEOUT_MS;
        if (!call.bytes_payload) {
            // A null timeout counts as absent, so the 30 s default applies.
            if (const auto it = call.args.find("timeout"); it != call.args.end() && !it->is_null()) {
                ServiceArgs args("check", call);
                auto ms = args.integer("timeout", 1, MAX_CHECK_TIMEOUT_MS, "a time-out of 1 to 600000 ms");
                if (!ms) return;
                timeout_ms = static_cast<int>(*ms);
            }
        }
        std::vector<Header> headers;
        if (!read_headers(call, headers)) return;
        const auto& endpoints = host_.context().updater.endpoints;
        // Configuration problems are answered before the document check and before any request.
        if (endpoints.empty()) return void(call.respond(Answer::error("no update endpoint is configured")));
        if (!key_problem_.empty()) return void(call.respond(Answer::error(key_problem_)));
        if (!host_.document_is_current(call.window_label, call.document))
            return void(call.respond(Answer::error("the page that asked for the update check is gone")));

        // Only the first configured endpoint is asked.
        const std::string url = update::endpoint_for(endpoints.front(), TARGET);
        QNetworkRequest request = request_for(url, headers);
        request.setRawHeader("Accept", "application/json");
        QNetworkReply* reply = manager().get(request);
        // checks_ holds the call until finish_check answers it, whichever of time-out, size limit
        // or finish comes first.
        checks_.emplace(reply, call);
        // A child of the reply, so the timer goes with the reply.
        auto* timer = new QTimer(reply);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, reply, [this, reply, timeout_ms] {
            finish_check(reply,
                         Answer::error("the update check timed out after " + std::to_string(timeout_ms) + " ms"));
        });
        timer->start(timeout_ms);
        // Nothing is read before finished, so bytesAvailable is the whole body so far.
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [this, reply] {
            if (reply->bytesAvailable() > MAX_MANIFEST_BYTES)
                finish_check(reply, Answer::error("the update manifest is larger than 1 MiB"));
        });
        QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply, headers] {
            on_check_finished(reply, headers);
        });
    }

    // Answers the check of `reply` (once) and drops the reply.
    void finish_check(QNetworkReply* reply, Answer answer) {
        const auto it = checks_.find(reply);
        if (it == checks_.end()) return;
        CommandCall call = std::move(it->second);
        checks_.erase(it);
        // Disconnecting before abort keeps the abort's own finished signal from reaching
        // on_check_finished.
        QObject::disconnect(reply, nullptr, nullptr, nullptr);
        if (reply->isRunning()) reply->abort();
        reply->deleteLater();
        call.respond(std::move(answer));
    }

    void on_check_finished(QNetworkReply* reply, const std::vector<Header>& headers) {
        const auto it = checks_.find(reply);
        if (it == checks_.end()) return;
        const QVariant status_value = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // No status means no HTTP response at all, such as a connection failure.
        if (!status_value.isValid())
            return finish_check(reply, Answer::error("the update check failed: " + reply->errorString().toStdString()));
        const int status = status_value.toInt();
        // 204 is tested before the 2xx range, so it answers null rather than going on to parse a
        // manifest.
        if (status == 204) return finish_check(reply, Answer::null());
        if (status < 200 || status > 299)
            return finish_check(reply, Answer::error("the update check failed: " + http_status_text(status)));
        // A 2xx status can still carry a transfer error, such as a body cut off.
        if (reply->error() != QNetworkReply::NoError)
            return finish_check(reply, Answer::error("the update check failed: " + reply->errorString().toStdString()));

        const QByteArray body = reply->readAll();
        const auto& settings = host_.context().updater;
        const std::string_view text(body.constData(), static_cast<std::size_t>(body.size()));
        auto manifest = update::parse_manifest(text, TARGET, settings.allow_local);
        if (!manifest) return finish_check(reply, Answer::error(manifest.error()));
        const std::string& current = host_.context().product.version;
        const auto offered = update::parse_version(manifest.value().version);
        const auto running = update::parse_version(current);
        if (!running) return finish_check(reply, Answer::error("the running version \"" + current + "\" is invalid"));
        // Equal counts as not newer: offering 1.2.0 to a running 1.2.0 compares to 0 and answers
        // null.
        if (update::compare_versions(*offered, *running) <= 0) return finish_check(reply, Answer::null());

        const CommandCall& call = it->second;
        // Checked again because the document may have been replaced while the request ran.
        if (!host_.document_is_current(call.window_label, call.document))
            return finish_check(reply, Answer::error("the page that asked for the update check is gone"));
        auto u = std::make_shared<Update>();
        u->label = call.window_label;
        u->document = call.document;
        u->manifest = std::move(manifest).value();
        u->headers = headers;
        // The close callback holds only a weak pointer, so the handle does not keep the update
        // alive after drop.
        const std::weak_ptr<Update> weak = u;
        u->rid = host_.resources().add(u->label, u->document, [this, weak] {
            if (auto u = weak.lock()) drop(u, "the update was closed");
        });
        updates_[u->rid] = u;

        // OrderedJson keeps the keys in the documented order.
        OrderedJson answer = OrderedJson::object();
        answer["rid"] = u->rid;
        answer["currentVersion"] = current;
        answer["version"] = u->manifest.version;
        answer["date"] = u->manifest.pub_date ? OrderedJson(*u->manifest.pub_date) : OrderedJson(nullptr);
        answer["body"] = u->manifest.notes ? OrderedJson(*u->manifest.notes) : OrderedJson(nullptr);
        answer["rawJson"] = u->manifest.raw;
        finish_check(reply, Answer::value(std::move(answer)));
    }

    // ---- download ----

    UpdatePtr find(const CommandCall& call, const std::string& command) {
        ServiceArgs args(command, call);
        auto rid = args.integer("rid", 0, INT64_MAX, "an update id");
        if (!rid) return nullptr;
        const auto it = updates_.find(*rid);
        // A rid of another window or of an earlier document answers as an unknown id.
        if (it == updates_.end() || it->second->label != call.window_label || it->second->document != call.document) {
            call.respond(Answer::error("invalid update id " + std::to_string(*rid)));
            return nullptr;
        }
        return it->second;
    }

    void download(const CommandCall& call, bool install_after) {
        const std::string command = install_after ? "download_and_install" : "download";
        UpdatePtr u = find(call, command);
        if (!u) return;
        // Both a missing onEvent and one the call cannot resolve answer the same argument error.
        const Json events_ref = call.bytes_payload ? Json() : call.args.value("onEvent", Json());
        ChannelPtr events = call.resolve_channel ? call.resolve_channel(events_ref) : nullptr;
        if (!events)
            return void(call.respond(Answer::error(arg_error(command, "onEvent", "expected a Channel"))));
        // Only a running download refuses; a finished or failed one may be downloaded again.
        if (u->pending) return void(call.respond(Answer::error("the update is already downloading")));

        // Everything that needs no package first: nothing is downloaded for
        // a signature that cannot pass.
        auto signature = update::parse_signature(u->manifest.signature);
        if (!signature) return void(call.respond(Answer::error(signature.error())));
        if (auto s = update::verify_signature_header(key_, signature.value()); !s)
            return void(call.respond(Answer::error(s.error())));
        if (!update::trusted_comment_names_version(signature.value().trusted_comment, u->manifest.version))
            return void(call.respond(Answer::error("the update package is signed for another version than " +
                                                   u->manifest.version + " (its trusted comment: \"" +
                                                   signature.value().trusted_comment + "\")")));
        // Created before stop_transfer, so when the file cannot be made, a package already
        // downloaded stays.
        auto package = temporary_package();
        if (!package) return void(call.respond(Answer::error(package.error())));

        // Drops any earlier reply, timer and package before the fields are reset for the new
        // download.
        stop_transfer(*u);
        u->verified = false;
        u->package = std::move(package).value();
        u->pending = call;
        u->install_after = install_after;
        u->events = std::move(events);
        u->content_length.reset();
        u->received = 0;
        u->started = false;
        u->signature = std::move(signature).value();

        QNetworkReply* reply = manager().get(request_for(u->manifest.url, u->headers));
        // A bounded read buffer makes Qt stop reading the socket until on_bytes drains it, so
        // memory stays near 256 KiB.
        reply->setReadBufferSize(256 * 1024);
        u->reply.reset(reply);
        const std::weak_ptr<Update> weak = u;
        // Wraps a member step into a slot that runs only while the update still exists; once drop
        // has released it, late signals do nothing.
        const auto with = [this, weak](void (UpdaterService::*step)(const UpdatePtr&)) {
            return [this, weak, step] {
                if (auto u = weak.lock()) (this->*step)(u);
            };
        };
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, with(&UpdaterService::on_headers));
        QObject::connect(reply, &QNetworkReply::readyRead, reply, with(&UpdaterService::on_bytes));
        QObject::connect(reply, &QNetworkReply::finished, reply, with(&UpdaterService::on_download_finished));
        // No parent: LaterPtr owns the timer, and stop_transfer resets it first.
        u->stall_timer.reset(new QTimer());
        u->stall_timer->setSingleShot(true);
        const int stall_ms = host_.context().updater.stall_timeout_ms;
        QObject::connect(u->stall_timer.get(), &QTimer::timeout, u->stall_timer.get(), [this, weak, stall_ms] {
            if (auto u = weak.lock())
                fail_download(u, "the update download stalled: no data for " + duration_text(stall_ms));
        });
        // on_bytes restarts it with the same interval after each chunk, so it measures time
        // without bytes, not the whole download.
        u->stall_timer->start(stall_ms);
    }

    // A file only this process reaches: created, then unlinked at once.
    static Result<std::unique_ptr<PackageFile>> temporary_package() {
        // mkostemp replaces the trailing XXXXXX in this writable copy, which is why the name is a
        // char vector.
        std::string path = QDir::tempPath().toStdString() + "/corvane-update-XXXXXX";
        std::vector<char> name(path.begin(), path.end());
        name.push_back('\0');
        auto file = std::make_unique<PackageFile>();
        file->fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (file->fd < 0) return fail("cannot store the update package: " + errno_text());
        ::unlink(name.data());
        return file;
    }

    void on_headers(const UpdatePtr& u) {
        // Runs once per download; after Started, later metaDataChanged signals are ignored.
        if (u->started || !u->reply) return;
        QNetworkReply* reply = u->reply.get();
        const QVariant status_value = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status_value.isValid()) return;
        const int status = status_value.toInt();
        // A redirect's status is skipped; metaDataChanged comes again for the final response.
        if (status >= 300 && status < 400) return;  // Qt follows the redirect
        if (status < 200 || status > 299)
            return fail_download(u, "the update download failed: " + http_status_text(status));
        const qint64 max = host_.context().updater.max_package_bytes;
        if (reply->hasRawHeader("Content-Length")) {
            bool ok = false;
            // The header is trimmed first, so " 1048576" reads as 1048576; text or a negative
            // value fails the download.
            const qint64 length = reply->rawHeader("Content-Length").trimmed().toLongLong(&ok);
            if (!ok || length < 0) return fail_download(u, "the update download has an invalid Content-Length");
            // Refused before any byte is stored when the announced length is already too large.
            if (length > max) return fail_download(u, "the update package is larger than " + size_text(max));
            u->content_length = length;
        }
        u->started = true;
        u->events->send(OrderedJson{
            {"event", "Started"},
            {"data", {{"contentLength", u->content_length ? OrderedJson(*u->content_length) : OrderedJson(nullptr)}}}});
        // Bytes that arrived before the status was accepted are stored now.
        on_bytes(u);
    }

    static std::string size_text(qint64 bytes) {
        // 104857600 gives "100 MiB"; 1000 gives "1000 bytes".
        if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
        return std::to_string(bytes) + " bytes";
    }

    void on_bytes(const UpdatePtr& u) {
        // Does nothing before Started or after stop_transfer has dropped the reply or package.
        if (!u->started || !u->reply || !u->package) return;
        QNetworkReply* reply = u->reply.get();
        const qint64 max = host_.context().updater.max_package_bytes;
        while (reply->bytesAvailable() > 0) {
            const QByteArray chunk = reply->read(256 * 1024);
            if (chunk.isEmpty()) break;
            u->received += chunk.size();
            // The count is checked before writing, so a chunk that crosses either limit is never
            // stored.
            if (u->received > max) return fail_download(u, "the update package is larger than " + size_text(max));
            if (u->content_length && u->received > *u->content_length)
                return fail_download(u, "the update download sent more bytes than its Content-Length of " +
                                            std::to_string(*u->content_length));
            const char* p = chunk.constData();
            qsizetype left = chunk.size();
            while (left > 0) {
                const ssize_t n = ::write(u->package->fd, p, static_cast<std::size_t>(left));
                // An interrupted write is retried; a partial write loops on the rest of the chunk.
                if (n < 0 && errno == EINTR) continue;
                // A write of zero bytes counts as a failure too, so the loop cannot spin.
                if (n <= 0) return fail_download(u, "cannot store the update package: " + errno_text());
                p += n;
                left -= n;
            }
            u->events->send(
                OrderedJson{{"event", "Progress"}, {"data", {{"chunkLength", static_cast<long long>(chunk.size())}}}});
            u->stall_timer->start();
        }
    }

    void on_download_finished(const UpdatePtr& u) {
        if (!u->reply) return;
        QNetworkReply* reply = u->reply.get();
        // finished can come without an earlier metaDataChanged that started the download;
        // on_headers then checks the status here.
        if (!u->started) on_headers(u);
        // fail_download clears reply and pending, which is how a failure inside is recognised.
        if (!u->reply || !u->pending) return;  // failed in there
        on_bytes(u);
        if (!u->reply || !u->pending) return;
        // A short body is reported with both counts, such as "ended after 500 of 1000 bytes".
        if (u->started && u->content_length && u->received != *u->content_length)
            return fail_download(u, "the update download ended after " + std::to_string(u->received) + " of " +
                                        std::to_string(*u->content_length) + " bytes");
        // Not started means no acceptable status ever came, for example a final redirect or a
        // failed connection.
        if (!u->started || reply->error() != QNetworkReply::NoError)
            return fail_download(u, "the update download failed: " + reply->errorString().toStdString());
        // The reply and timer go, but the file stays for verification and install.
        stop_transfer(*u, /*keep_package=*/true);

        // Verified over the descriptor, that is the bytes as stored, not as received.
        const Status verified = update::verify_package_file(key_, u->signature, u->package->fd);
        if (!verified) return fail_download(u, verified.error());
        u->verified = true;
        u->events->send(OrderedJson{{"event", "Finished"}});
        // pending is cleared before answering, so a download started from the answer is not
        // refused as already running.
        CommandCall call = std::move(*u->pending);
        u->pending.reset();
        if (!u->install_after) return void(call.respond(Answer::null()));
        call.respond(install_verified(*u));
    }

    void fail_download(const UpdatePtr& u, const std::string& text) {
        // A failure drops the package too, so install refuses until a later download verifies.
        stop_transfer(*u);
        u->verified = false;
        // Without a pending call the download was already answered, and nothing is left to tell.
        if (!u->pending) return;
        CommandCall call = std::move(*u->pending);
        u->pending.reset();
        call.respond(Answer::error(text));
    }

    // Ends the transfer; the downloaded bytes go too unless kept.
    static void stop_transfer(Update& u, bool keep_package = false) {
        // The timer goes first, so no stall can be reported for a transfer being stopped.
        u.stall_timer.reset();
        if (QNetworkReply* reply = u.reply.get()) {
            // Disconnecting before abort keeps the abort's finished signal from reaching
            // on_download_finished.
            QObject::disconnect(reply, nullptr, nullptr, nullptr);
            if (reply->isRunning()) reply->abort();
            u.reply.reset();
        }
        if (!keep_package) u.package.reset();
    }

    // ---- install ----

    void install(const CommandCall& call) {
        UpdatePtr u = find(call, "install");
        if (!u) return;
        if (u->pending) return void(call.respond(Answer::error("the update is still downloading")));
        // Both are needed: verified alone does not prove the package file is still held.
        if (!u->verified || !u->package)
            return void(call.respond(Answer::error("the update has not been downloaded and verified yet")));
        call.respond(install_verified(*u));
    }

    Answer install_verified(Update& u) {
        const std::string& executable = host_.executable_path();
        // The package must match the running executable before it is put in its place.
        if (auto s = update::check_package_matches(u.package->fd, executable); !s) return Answer::error(s.error());
        if (auto s = update::install_package(u.package->fd, executable); !s) return Answer::error(s.error());
        return Answer::null();
    }

    // ---- ends ----

    void drop(const UpdatePtr& u, const std::string& why) {
        // A download still running is answered with the reason for the drop.
        if (u->pending) {
            CommandCall call = std::move(*u->pending);
            u->pending.reset();
            call.respond(Answer::error(why));
        }
        stop_transfer(*u);
        // Removes the map's reference; the update ends once callers release theirs.
        updates_.erase(u->rid);
    }

    void end_document(const std::string& label) {
        std::vector<UpdatePtr> ending;
        // Collected first because drop erases from updates_, which would break this loop.
        for (auto& [rid, u] : updates_)
            if (u->label == label && !host_.document_is_current(label, u->document)) ending.push_back(u);
        for (const auto& u : ending) {
            // The resource table forgets the handle before drop, so the page's table and updates_
            // lose it together.
            host_.resources().forget(u->rid);
            drop(u, "the page is gone");
        }
    }

    QNetworkAccessManager& manager() {
        // Made on first use, so no network manager exists until a check or download runs.
        if (!manager_) manager_ = std::make_unique<QNetworkAccessManager>();
        return *manager_;
    }

    ServiceHost& host_;
    update::PublicKey key_;
    std::string key_problem_;
    std::unique_ptr<QNetworkAccessManager> manager_;
    // Keyed by reply so the reply's signals find their call; an absent entry means it was already
    // answered.
    std::map<QNetworkReply*, CommandCall> checks_;
    // Keyed by rid; each entry's label and document restrict it to one page document.
    std::map<std::int64_t, UpdatePtr> updates_;
};

}  // namespace

std::unique_ptr<PlatformService> make_updater_service(ServiceHost& host) {
    return std::make_unique<UpdaterService>(host);
}

}  // namespace cvn::platform::qt
