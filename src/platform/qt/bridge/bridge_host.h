// qt/bridge/: the page bridge: the app scheme that serves the embedded page
// with its security policy (app_scheme.h), the injected bridge script
// (bridge_script.h), this host end of each web view's web channel, the way
// to one document from any thread (document_link.h), and the command router
// with its permission check (command_router.h, permission_check.h). Windows
// and services use it; it knows no service.
//
// BridgeHost: the host end of one web view's bridge, published on its web
// channel as "cvnHost". It turns the page's calls into CommandCalls (label
// from this web view, never from the message), answers each exactly once,
// carries channel messages and events to the page, and keeps the set of
// events the current document listens to. Main thread only, except through
// its DocumentLink.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include "platform/command.h"
#include "platform/qt/bridge/document_link.h"
#include "platform/result.h"

class QWebEnginePage;

namespace cvn::platform::qt {

class BridgeHost : public QObject {
    Q_OBJECT
public:
    using Dispatch = std::function<void(CommandCall)>;
    using OriginCheck = std::function<bool(const QUrl&)>;

    BridgeHost(std::string label, QWebEnginePage* page, Dispatch dispatch, OriginCheck origin_ok,
               QObject* parent = nullptr);

    // Called (main thread) each time a new document begins.
    void set_document_handler(std::function<void()> handler) { document_handler_ = std::move(handler); }
    ~BridgeHost() override;

    const std::string& label() const { return label_; }
    std::shared_ptr<DocumentLink> link() const { return link_; }

    bool listens(const std::string& event) const { return listened_.count(event) != 0; }
    void set_listening(const std::string& event, bool on);
    // Sends an event to the current document when it listens to it.
    bool send_event(const std::string& name, const std::string& json);

    // The call's answer, as it goes on the wire (main thread).
    void deliver_answer(std::uint64_t generation, const QString& document, double id, const Answer& answer);

    using QObject::event;

public Q_SLOTS:
    // A new document, named by the token it made for itself.
    void hello(const QJsonValue& document);
    // A call of the document `document`; dropped when that is not the
    // current one (a document that is gone, or that never said hello).
    void call(const QJsonValue& document, const QJsonValue& id, const QJsonValue& name, const QJsonValue& argsJson,
              const QJsonValue& bytesBase64);

Q_SIGNALS:
    void answer(const QString& document, double id, bool ok, const QString& kind, const QString& payload);
    void channelMessage(const QString& document, double channelId, double index, const QString& json);
    void event(const QString& name, const QString& json);

private:
    struct ChannelBook {
        std::mutex mutex;
        std::map<std::uint64_t, std::weak_ptr<Channel>> channels;
    };
    // Any thread (task commands read their arguments on the pool).
    static ChannelPtr resolve_channel(const std::shared_ptr<DocumentLink>& link, const std::shared_ptr<ChannelBook>& book,
                                      BridgeHost* self, std::uint64_t generation, const QString& document,
                                      const Json& reference);
    std::shared_ptr<Responder> make_responder(std::uint64_t generation, const QString& document, double id,
                                              const std::string& name);

    std::string label_;
    QPointer<QWebEnginePage> page_;
    Dispatch dispatch_;
    OriginCheck origin_ok_;
    std::function<void()> document_handler_;
    std::shared_ptr<DocumentLink> link_;
    QString document_;  // token of the current document; empty before its hello
    std::set<std::string> listened_;
    std::shared_ptr<ChannelBook> channels_ = std::make_shared<ChannelBook>();
};

// Parses the arguments of one call: "" means a bytes payload in `bytes_base64`,
// anything else must be a JSON object. Returns the error text on failure.
Result<CommandCall> parse_call_arguments(const std::string& name, const std::string& args_json,
                                         const std::string& bytes_base64);

}  // namespace cvn::platform::qt
