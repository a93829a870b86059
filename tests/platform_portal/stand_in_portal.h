// A stand-in desktop portal backend (org.freedesktop.impl.portal.*) on the
// test's private bus, behind the real xdg-desktop-portal frontend, which the
// bus starts on the first portal call and which finds this backend through
// portals/cvntest.portal (tests/support/with-portal.sh). It answers
// ScreenCast as a desktop does: a Start asks the user (counted), who grants
// or refuses or never answers, unless it restores a share the user let be
// kept (the restore data it hands out); the granted monitor's stream is a real
// PipeWire video node of known pixels, and its logical size in the answer
// may be smaller than the stream (a scaled monitor) and its position
// missing. GlobalShortcuts as a desktop does too: a bind may be refused or
// leave some shortcuts without a key, a refused bind keeps what the session
// held, and only a bound shortcut fires; the desktop may end a session, or
// end each one as soon as it is bound, and the backend may restart, knowing
// nothing of the sessions it served. A test in another process reaches it
// through org.cvntest.Control on its object: Bound() (the ids the session
// holds, joined by ","), Binds() (how many binds were asked), BindParent()
// (the parent window of the last), SetBind("grant" | "refuse" |
// "withhold:ID,ID"), Press(id) (false for a shortcut not bound),
// EndSession() (ends the shortcut session; false without one), Sessions()
// (the shortcut sessions made) and Questions() (the screen-share questions
// asked so far).
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <optional>
#include <vector>

namespace cvn::test {

inline const QString IMPL_NAME = QStringLiteral("org.freedesktop.impl.portal.desktop.cvntest");
inline const QString IMPL_OBJECT = QStringLiteral("/org/freedesktop/portal/desktop");

class StandInPortal : public QDBusVirtualObject {
public:
    enum class Answer { Grant, Refuse, Silent };

    // ScreenCast.
    Answer start = Answer::Grant;
    std::uint32_t node_id = 0;
    int width = 640, height = 360;  // the stream's pixels
    int scale = 1;                  // the answer's size is the stream's / scale
    bool positioned = true;         // the answer tells the monitor's position
    int x = 0, y = 0;               // which is this, in logical units
    int questions = 0;              // Start calls that asked the user
    int sessions = 0;               // ScreenCast sessions made
    QVariantMap select_options;   // of the last SelectSources
    QString cast_session;         // the last ScreenCast session
    QString start_parent;         // the parent window of the last Start
    std::vector<QDBusMessage> held;  // Start calls left without an answer

    // GlobalShortcuts.
    Answer bind_answer = Answer::Grant;
    QStringList withheld;  // ids a granted bind leaves without a key
    QString shortcut_session;
    int shortcut_sessions = 0;
    bool end_at_once = false;  // each shortcut session ends once its bind is answered
    int binds = 0;
    QString bind_parent;  // the parent window of the last BindShortcuts
    QList<std::pair<QString, QVariantMap>> asked;  // of the last BindShortcuts
    QList<std::pair<QString, QVariantMap>> bound;  // what the session holds

    // The backend's connection and name; false when it could not register.
    bool open();
    void close();

    // Ends the session on the backend's side (the frontend tells the client).
    void end_session(const QString& path);
    // The backend goes away and comes back, as a new process that knows no
    // session: its name has no owner in between.
    bool restart();
    // An activation and deactivation of a shortcut the last session made
    // holds; false, and nothing sent, for one it does not hold. With
    // `session`, sent in that session whatever it holds.
    bool press(const QString& id, QString session = {});

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    std::unique_ptr<QDBusConnection> bus_;
};

// A PipeWire video source of known pixels, a real node on the graph that
// feeds every consumer linked to it: a BGRx picture, green with a red bar
// over the columns [0, width / 7) (the layout of GStreamer's videotestsrc
// pattern "bar").
class ScreenSource {
public:
    explicit ScreenSource(int width = 640, int height = 360);
    int width() const;
    int height() const;
    int bar_width() const { return width() / 7; }
    ~ScreenSource();
    // Starts it; false when PipeWire refused.
    bool start();
    std::uint32_t node_id() const;
    // A frozen source sends no frame: a consumer waits on it.
    void freeze(bool frozen);
    // Consumers linked up with the source: how many ever, how many now, as
    // the graph's registry tells them.
    int links() const;
    int linked() const;
    bool wait_for_links(int ever, int timeout_ms);
    bool wait_until_unlinked(int timeout_ms);

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace cvn::test
