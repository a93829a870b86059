// A stand-in desktop portal backend (org.freedesktop.impl.portal.*) on the
// test's private bus, behind the real xdg-desktop-portal frontend, which the
// bus starts on the first portal call and which finds this backend through
// portals/cvntest.portal (tests/support/with-portal.sh). It answers
// ScreenCast with a real PipeWire video node of known pixels, and
// GlobalShortcuts with sessions whose activations the test sends. A test in
// another process reaches it through org.cvntest.Control on its object:
// Bound() (the ids bound last, joined by ",") and Press(id).
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QList>
#include <QString>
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
    int width = 640, height = 360;
    int starts = 0;
    QVariantMap select_options;   // of the last SelectSources
    QString cast_session;         // the last ScreenCast session
    std::vector<QDBusMessage> held;  // Start calls left without an answer

    // GlobalShortcuts.
    QString shortcut_session;
    int binds = 0;
    QList<std::pair<QString, QVariantMap>> bound;  // of the last BindShortcuts

    // The backend's connection and name; false when it could not register.
    bool open();
    void close();

    // Ends the session on the backend's side (the frontend tells the client).
    void end_session(const QString& path);
    // An activation and deactivation of a bound shortcut, in `session`
    // (default: the last one made).
    void press(const QString& id, QString session = {});

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    std::unique_ptr<QDBusConnection> bus_;
};

// A PipeWire video source of known pixels, a real node on the graph that
// takes a new consumer after each one leaves: a BGRx picture, green with a
// red bar over the columns [0, width / 7) (the layout of GStreamer's
// videotestsrc pattern "bar").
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
    // Whether a consumer has linked up with the source since `since`
    // (a count of links, from links()).
    int links() const;
    bool wait_for_link(int since, int timeout_ms);

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace cvn::test
