// qt/portal/: the clients of the desktop portal on the session bus: the file
// chooser, the screen cast with its conversation (screen_cast_conversation.h)
// and the one-frame screen capture on it, and the global-shortcut sessions.
// This header holds what they all share. Nothing here knows a page service:
// the services and dialogs call in.
//
// What every client of the desktop portal (org.freedesktop.portal.Desktop
// on the session bus) shares: the names, whether there is a session bus at
// all, the version an interface offers, and the request objects through
// whose Response signal the portal answers a call, and the window a
// portal dialog opens over.
#pragma once

#include <stop_token>

#include <QDBusConnection>
#include <QString>

class QWidget;

namespace cvn::platform::qt::portal {

inline const QString SERVICE = QStringLiteral("org.freedesktop.portal.Desktop");
inline const QString OBJECT = QStringLiteral("/org/freedesktop/portal/desktop");
inline const QString REQUEST = QStringLiteral("org.freedesktop.portal.Request");
inline const QString SESSION = QStringLiteral("org.freedesktop.portal.Session");
inline constexpr uint RESPONSE_SUCCESS = 0;
inline constexpr uint RESPONSE_CANCELLED = 1;

// libdbus would otherwise start a bus of its own ("autolaunch:") for a
// process that has none.
bool has_session_bus();

// A property of a portal interface as an unsigned number; 0 when there is
// no portal, no such interface or property, no answer within `timeout_ms`,
// or `stop` is raised first (the application shuts down; on the main thread
// the call blocks and ends only with its answer or time-out). Any thread.
uint uint_property(const QString& interface, const QString& name, int timeout_ms, std::stop_token stop = {});
// Its "version" property.
uint interface_version(const QString& interface, int timeout_ms, std::stop_token stop = {});

// A fresh token for a "handle_token" or "session_handle_token" option.
QString new_token();

// The object path the portal gives the request or session made with
// `token`: it is made of our bus name and the token, so we can listen to it
// before we ask.
QString request_path(const QDBusConnection& bus, const QString& token);
QString session_path(const QDBusConnection& bus, const QString& token);

// The "parent_window" of a portal call whose dialog belongs to `window`:
// "x11:<window id in hex>" on X11, else empty (no parent).
QString parent_window(QWidget* window);

}  // namespace cvn::platform::qt::portal
