// System-wide shortcuts through the desktop portal
// (org.freedesktop.portal.GlobalShortcuts), for Wayland sessions, where X11
// key grabs fire only while an X11 window has the focus.
//
// One portal session serves the run, made with a fixed token at the first
// bind, and the desktop knows each shortcut by a stable id (the caller's
// action name), so what the user chose for it stays with it. grab() adds a
// shortcut to the set the application wants; the set is bound once the
// registrations stop coming (they come one by one), and only when it holds a
// shortcut the session has not bound yet: a set that shrank, or came back as
// it was (a reload, the shortcut editor opened and closed), asks the desktop
// nothing. The desktop may ask the user; until a new bind succeeds the old one
// stands, so a refusal, an error or a time-out leaves the shortcuts bound
// before working. Each grab hears whether the desktop bound it; activations
// and deactivations come back as a press and a release of the grab.
//
// The desktop may end the session, and the portal may restart (its bus name,
// or a backend's, changes owner): the session is then made again with the
// same token and the whole set bound again, so the desktop finds the user's
// keys under the same ids. A grab that such a renewal leaves unbound is lost,
// and `on_lost` tells it once. Renewals in a row are bounded (PortalRenewal):
// the first runs at once, or once the portal is back; the next wait a delay
// that doubles; a portal that ends every new session at once is given up on,
// and its grabs are lost.
// Main thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>

#include "platform/qt/native_shortcuts.h"
#include "platform/result.h"

class QDBusServiceWatcher;

namespace cvn::platform::qt {

// Whether the session's portal offers global shortcuts. Blocks up to
// `timeout_ms`.
bool portal_shortcuts_available(int timeout_ms = 3000);

// The trigger the portal is asked for, in the desktop shortcut notation
// ("CTRL+SHIFT+h", "ALT+Return"); empty for a key it has no name for.
std::string portal_trigger(const native::ShortcutKeys& keys);

// The session's token: its object path ends in it, run after run.
inline constexpr const char* PORTAL_SHORTCUTS_SESSION_TOKEN = "cvn_shortcuts";

inline constexpr const char* SHORTCUT_REFUSED_TEXT = "the desktop refused the shortcut";
inline constexpr const char* SHORTCUT_NOT_BOUND_TEXT = "the desktop did not bind the shortcut";
inline constexpr const char* SHORTCUT_SESSION_ENDED_TEXT = "the desktop ended the shortcuts' session";
inline constexpr const char* SHORTCUT_PORTAL_GONE_TEXT = "the desktop portal went away";

// How a lost session is made again; the product's values by default.
struct PortalRenewal {
    std::chrono::milliseconds delay{1000};     // before the second renewal in a row; doubles after it
    int attempts = 5;                          // renewals in a row before it gives up
    std::chrono::milliseconds settled{60'000};  // a session that lasted this long was no renewal loop
};

struct PortalShortcut {
    native::ShortcutKeys keys;
    std::string id;           // empty: the trigger
    std::string description;  // shown by the desktop; empty: the trigger
};

class PortalShortcuts : public QObject {
    Q_OBJECT
public:
    // `parent_window` names the window the desktop's questions belong to
    // ("x11:<id>", or empty), asked at each bind. `on_lost(grab, why)` runs
    // on the event loop for a grab that was bound and that the desktop holds
    // no more; the grab stays until ungrab(), silent.
    PortalShortcuts(std::function<void(int grab, bool pressed)> on_key,
                    std::function<void(int grab, const std::string& why)> on_lost,
                    std::function<QString()> parent_window = {}, PortalRenewal renewal = {});
    ~PortalShortcuts() override;  // outcomes still due are dropped

    // The grab's number, or why not at once (a key the notation cannot name,
    // an id already taken). `bound` runs once, later, on the event loop:
    // success once the desktop holds the shortcut, else the reason; never
    // after ungrab() or the destructor.
    Result<int> grab(const PortalShortcut& shortcut, std::function<void(Status)> bound);
    void ungrab(int grab);  // unknown grabs are ignored

    // BindShortcuts calls made so far, and the last failure (tests).
    int binds() const { return binds_; }
    const std::string& error() const { return error_; }

public Q_SLOTS:
    void response(uint code, const QVariantMap& results);
    void session_closed(const QVariantMap& details);
    void owner_changed(const QString& name, const QString& old_owner, const QString& new_owner);
    void activated(const QDBusObjectPath& session, const QString& id, qulonglong timestamp, const QVariantMap& options);
    void deactivated(const QDBusObjectPath& session, const QString& id, qulonglong timestamp,
                     const QVariantMap& options);

private:
    struct Binding {
        std::string id;
        std::string trigger;
        std::string description;
        std::function<void(Status)> bound;  // empty once told
        bool live = false;                  // told it is bound, and not lost since
    };
    using Outcomes = std::vector<std::pair<std::function<void(Status)>, Status>>;

    void bind();
    void ask(const QString& method, QList<QVariant> arguments, QVariantMap options, int step);
    void send_bind();
    // `retry`: a failure of the portal rather than the desktop's answer,
    // which a renewal tries again.
    void finish_bind(const std::string& failure, const std::map<std::string, std::string>& granted,
                     bool retry = false);
    void session_lost(const std::string& why, bool still_open = false);
    void close_stale();
    void watch_backends();
    void renew_later();
    void renew();
    void forget_session();
    void tell(Outcomes outcomes);
    bool is_bound(const Binding& binding) const;
    void deliver(const QString& session, const QString& id, bool pressed);

    std::function<void(int, bool)> on_key_;
    std::function<void(int, const std::string&)> on_lost_;
    std::function<QString()> parent_window_;
    PortalRenewal renewal_;
    QDBusConnection bus_;
    QTimer settle_;
    QTimer late_;   // a request the portal leaves unanswered
    QTimer retry_;  // the next renewal
    QDBusServiceWatcher* watcher_ = nullptr;  // of the frontend's name and the backends'; a child
    std::map<int, Binding> bindings_;
    int next_grab_ = 1;
    QString session_;                           // made at the first bind, and again once lost
    QString stale_;                             // lost, but the frontend still holds it
    std::map<std::string, std::string> bound_;  // id -> trigger the session holds
    std::vector<int> sent_;                     // the grabs whose outcome the bind under way decides
    std::map<std::string, std::string> asked_;  // id -> trigger of the last BindShortcuts
    QString request_;
    int step_ = 0;  // 1: CreateSession, 2: BindShortcuts, 3: Close of the stale session
    int asks_ = 0;  // requests made, so a late answer is known as one
    bool dirty_ = false;
    bool listening_ = false;  // to activations, once there is a session
    bool renewing_ = false;   // the session was lost and is to be made again
    int renewals_ = 0;        // attempts in a row
    std::string renew_failure_;  // why the last one failed
    bool portal_present_ = true;  // the name that changed owner last has one
    std::chrono::steady_clock::time_point session_made_;
    int binds_ = 0;
    std::string error_;
};

}  // namespace cvn::platform::qt
