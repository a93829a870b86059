// The main thread's side of PortalScreenCast (portal_screen_cast.h): one
// attempt at a share, CreateSession, SelectSources, Start and
// OpenPipeWireRemote; with the share granted, it watches the session until
// the session closes. Private to portal_screen_cast.cpp.
#pragma once

#include <chrono>
#include <memory>

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QVariantMap>

#include "platform/qt/portal/portal_screen_cast.h"

namespace cvn::platform::qt {

class ScreenCastConversation : public QObject {
    Q_OBJECT
public:
    ScreenCastConversation(std::shared_ptr<PortalScreenCast::State> state, int attempt, QObject* parent);

    void begin();
    // The share failed its user, or the owner goes: close the session.
    void close_share();
    bool holds(const ScreenCastShare* share) const { return share && share_.get() == share; }

public Q_SLOTS:
    void response(uint code, const QVariantMap& results);
    void session_closed(const QVariantMap& details);

private:
    using Step = void (ScreenCastConversation::*)(const QVariantMap&);

    // A request whose answer comes as its Response signal.
    void ask(const QString& method, const QList<QVariant>& leading, QVariantMap options,
             std::chrono::milliseconds timeout, Step next);
    void listen(const QString& request);
    void created(const QVariantMap& results);
    void selected(const QVariantMap& results);
    void started(const QVariantMap& results);
    // Answers the attempt once; a failure closes the session. A granted share
    // keeps this object until the share ends.
    void finish(Result<std::shared_ptr<ScreenCastShare>> outcome);

    std::shared_ptr<PortalScreenCast::State> state_;
    int attempt_;
    QDBusConnection bus_;
    QTimer timer_;
    QString request_;
    QString session_;
    Step step_ = nullptr;
    bool opening_ = false;
    bool answered_ = false;
    std::shared_ptr<ScreenCastShare> share_;
};

}  // namespace cvn::platform::qt
