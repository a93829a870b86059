// A stand-in desktop portal with a file chooser (org.freedesktop.portal
// .Desktop, the name the frontend takes on a real desktop): it answers the
// interface's version (at once, late, or never) and OpenFile, then, unless
// told to stay silent, the request's Response. Used in process by
// portal_test.cpp and as a process of its own (file_chooser_stand_in_main.cpp)
// by the end-to-end tests. Main thread.
#pragma once

#include <atomic>
#include <functional>
#include <optional>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>

namespace cvn::test {

inline const QString PORTAL_SERVICE = QStringLiteral("org.freedesktop.portal.Desktop");
inline const QString PORTAL_OBJECT = QStringLiteral("/org/freedesktop/portal/desktop");

class FileChooserStandIn : public QDBusVirtualObject {
public:
    uint version = 4;
    // How long the version question waits for its answer; none: for ever.
    std::optional<int> version_delay_ms = 0;
    std::atomic<int> version_questions{0};
    std::function<void()> on_version_question;
    bool refuse = false;               // OpenFile answers an error
    std::optional<uint> response = 0;  // none: no Response
    QVariantMap results;
    QDBusMessage call;  // the last OpenFile

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() == QLatin1String("Get")) {
            ++version_questions;
            if (on_version_question) on_version_question();
            if (version_delay_ms) {
                const QDBusMessage reply = message.createReply(QVariant::fromValue(QDBusVariant(version)));
                QTimer::singleShot(*version_delay_ms, [connection, reply]() mutable { connection.send(reply); });
            }
            return true;
        }
        if (message.member() != QLatin1String("OpenFile")) return false;
        call = message;
        if (refuse) {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"), "no"));
            return true;
        }
        const QVariantMap options = qdbus_cast<QVariantMap>(message.arguments().value(2));
        QString sender = message.service().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        const QString handle = PORTAL_OBJECT + "/request/" + sender + "/" + options.value("handle_token").toString();
        connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(handle))));
        if (response) {
            QDBusMessage signal =
                QDBusMessage::createSignal(handle, QStringLiteral("org.freedesktop.portal.Request"), "Response");
            signal << *response << results;
            connection.send(signal);
        }
        return true;
    }

    QVariantMap options() const { return qdbus_cast<QVariantMap>(call.arguments().value(2)); }
};

}  // namespace cvn::test
