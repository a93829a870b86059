// System-wide shortcuts through the desktop portal
// (org.freedesktop.portal.GlobalShortcuts), for Wayland sessions, where X11
// key grabs fire only while an X11 window has the focus. The same shape as
// native::ShortcutGrabs: grab() names a combination and returns its id at
// once; the portal binds the whole set shortly after the last change (the
// desktop may let the user confirm or change the keys); each activation
// and deactivation comes back as a press and a release of that id.
// Main thread.
#pragma once

#include <functional>
#include <map>
#include <string>

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>

#include "platform/qt/native_shortcuts.h"
#include "platform/result.h"

namespace cvn::platform::qt {

// Whether the session's portal offers global shortcuts. Blocks up to
// `timeout_ms`.
bool portal_shortcuts_available(int timeout_ms = 3000);

// The trigger the portal is asked for, in the desktop shortcut notation
// ("CTRL+SHIFT+h", "ALT+Return"); empty for a key it has no name for.
std::string portal_trigger(const native::ShortcutKeys& keys);

class PortalShortcuts : public QObject {
    Q_OBJECT
public:
    explicit PortalShortcuts(std::function<void(int id, bool pressed)> on_key);
    ~PortalShortcuts() override;

    Result<int> grab(const native::ShortcutKeys& keys);
    void ungrab(int id);  // unknown ids are ignored

    // How many times the set was bound, and the last failure (tests).
    int binds() const { return binds_; }
    const std::string& error() const { return error_; }

public Q_SLOTS:
    void response(uint code, const QVariantMap& results);
    void activated(const QDBusObjectPath& session, const QString& id, qulonglong timestamp, const QVariantMap& options);
    void deactivated(const QDBusObjectPath& session, const QString& id, qulonglong timestamp,
                     const QVariantMap& options);

private:
    struct Binding {
        std::string trigger;
        std::string description;
    };
    void bind();
    void ask(const QString& method, QList<QVariant> arguments, QVariantMap options, int step);
    void fail_bind(const std::string& text);
    void close_session();
    void deliver(const QString& session, const QString& id, bool pressed);

    std::function<void(int, bool)> on_key_;
    QDBusConnection bus_;
    QTimer settle_;
    QTimer late_;  // a request the portal leaves unanswered
    std::map<int, Binding> bindings_;
    int next_id_ = 1;
    QString session_;  // the bound session
    QString pending_session_;
    QString request_;
    int step_ = 0;  // 1: CreateSession, 2: BindShortcuts
    bool dirty_ = false;
    int binds_ = 0;
    std::string error_;
};

}  // namespace cvn::platform::qt
