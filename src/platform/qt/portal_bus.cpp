/*
 * Helpers for talking to the desktop portal on the session bus: finding a bus, reading an
 * interface's version property with a wait that a stop request can cut short, and building the
 * handle tokens, request and session object paths and parent-window strings that portal calls use.
 * The path helpers take the sender part from the connection's unique name, so they must be given
 * the same connection that makes the call.
 */
#include "platform/qt/portal_bus.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QEventLoop>
#include <QDBusVariant>
#include <QFileInfo>
#include <QGuiApplication>
#include <QUuid>
#include <QWidget>

namespace cvn::platform::qt::portal {
namespace {

// The connection's unique name without its leading colon and with its dots turned to underscores,
// so ":1.42" becomes "1_42", the form that request and session paths embed.
QString sender_part(const QDBusConnection& bus) {
    QString sender = bus.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return sender;
}

}  // namespace

bool has_session_bus() {
    // An explicit address counts as a bus even if nothing listens on it; otherwise the default
    // socket under the runtime directory must exist.
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

// Returns 0 when there is no bus, a stop was already requested, the call errs or times out, or the
// answer is not a number, so callers read 0 as unavailable.
uint interface_version(const QString& interface, int timeout_ms, std::stop_token stop) {
    if (!has_session_bus() || stop.stop_requested()) return 0;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return 0;
    QDBusMessage get = QDBusMessage::createMethodCall(SERVICE, OBJECT, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << interface << QStringLiteral("version");
    // Waited for in a loop of this thread, which a stop from another thread
    // can end: a blocking call could not be.
    const QDBusPendingCall call = bus.asyncCall(get, timeout_ms);
    QDBusPendingCallWatcher watcher(call);
    QEventLoop loop;
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
    // Queued so the quit runs inside the loop, even when the stop comes from another thread before
    // exec starts.
    const std::stop_callback on_stop(stop, [&loop] { QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection); });
    if (!watcher.isFinished()) loop.exec();
    // Still unfinished here means the stop, not the reply, ended the loop.
    if (!watcher.isFinished()) return 0;
    const QDBusMessage reply = watcher.reply();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return 0;
    bool ok = false;
    const uint version = qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toUInt(&ok);
    return ok ? version : 0;
}

QString new_token() { return QStringLiteral("cvn_") + QUuid::createUuid().toString(QUuid::Id128); }

QString request_path(const QDBusConnection& bus, const QString& token) {
    return OBJECT + QStringLiteral("/request/") + sender_part(bus) + QLatin1Char('/') + token;
}

QString session_path(const QDBusConnection& bus, const QString& token) {
    return OBJECT + QStringLiteral("/session/") + sender_part(bus) + QLatin1Char('/') + token;
}

QString parent_window(QWidget* window) {
    // Only X11 windows get a handle, and every other platform gets an empty parent; for example,
    // window id 0x3a00007 gives "x11:3a00007".
    if (!window || QGuiApplication::platformName() != QLatin1String("xcb")) return {};
    return QStringLiteral("x11:") + QString::number(window->winId(), 16);
}

}  // namespace cvn::platform::qt::portal
