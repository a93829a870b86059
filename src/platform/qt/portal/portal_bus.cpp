/*
 * Helpers shared by the portal clients: detecting a session bus, reading a numeric property of a
 * portal interface, making handle tokens and predicting the request and session paths the portal
 * builds from them, and naming a parent window. uint_property blocks on the main thread, or when
 * there is no application, and waits in a local event loop elsewhere, so that a stop can end the
 * wait.
 */
#include "platform/qt/portal/portal_bus.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QEventLoop>
#include <QDBusVariant>
#include <QFileInfo>
#include <QGuiApplication>
#include <QThread>
#include <QUuid>
#include <QWidget>

namespace cvn::platform::qt::portal {
namespace {

// The unique name without its colon and with dots as underscores: ":1.42" becomes "1_42".
QString sender_part(const QDBusConnection& bus) {
    QString sender = bus.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return sender;
}

}  // namespace

bool has_session_bus() {
    // Without the address variable, the usual socket under the runtime directory counts as a bus.
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

uint uint_property(const QString& interface, const QString& name, int timeout_ms, std::stop_token stop) {
    // Every failure answers 0, so callers cannot tell 0 from a missing property.
    if (!has_session_bus() || stop.stop_requested()) return 0;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return 0;
    QDBusMessage get = QDBusMessage::createMethodCall(SERVICE, OBJECT, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << interface << name;
    QDBusMessage reply;
    const QCoreApplication* application = QCoreApplication::instance();
    if (!application || QThread::currentThread() == application->thread()) {
        // A loop here would run the main thread's other work in the middle.
        reply = bus.call(get, QDBus::Block, timeout_ms);
    } else {
        // Waited for in a loop of this thread, which a stop from another
        // thread can end: a blocking call could not be.
        QDBusPendingCallWatcher watcher(bus.asyncCall(get, timeout_ms));
        QEventLoop loop;
        QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
        // If stop is already raised, the callback runs at once and its queued quit ends exec()
        // right after it starts.
        const std::stop_callback on_stop(
            stop, [&loop] { QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection); });
        // An answer that is already in needs no loop.
        if (!watcher.isFinished()) loop.exec();
        // Still unfinished after the loop means a stop ended it.
        if (!watcher.isFinished()) return 0;
        reply = watcher.reply();
    }
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return 0;
    bool ok = false;
    // Get answers a variant; a value that does not convert to uint gives 0.
    const uint value = qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toUInt(&ok);
    return ok ? value : 0;
}

uint interface_version(const QString& interface, int timeout_ms, std::stop_token stop) {
    return uint_property(interface, QStringLiteral("version"), timeout_ms, std::move(stop));
}

// Id128 gives 32 hex digits without braces or hyphens, valid in an object path.
QString new_token() { return QStringLiteral("cvn_") + QUuid::createUuid().toString(QUuid::Id128); }

QString request_path(const QDBusConnection& bus, const QString& token) {
    // Bus ":1.42" and token "cvn_ab" give /org/freedesktop/portal/desktop/request/1_42/cvn_ab.
    return OBJECT + QStringLiteral("/request/") + sender_part(bus) + QLatin1Char('/') + token;
}

QString session_path(const QDBusConnection& bus, const QString& token) {
    return OBJECT + QStringLiteral("/session/") + sender_part(bus) + QLatin1Char('/') + token;
}

QString parent_window(QWidget* window) {
    // Any platform other than xcb gets an empty string.
    if (!window || QGuiApplication::platformName() != QLatin1String("xcb")) return {};
    // Window id 0x3a00007 gives "x11:3a00007".
    return QStringLiteral("x11:") + QString::number(window->winId(), 16);
}

}  // namespace cvn::platform::qt::portal
