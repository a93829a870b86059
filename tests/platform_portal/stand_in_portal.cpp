/*
 * Stands in for the desktop's portal backend for screen casting and global shortcuts, on a bus
 * connection of its own. It serves every path under IMPL_OBJECT as a virtual object. handleMessage
 * routes each call by interface and member, answers from the settings the tests choose (start,
 * bind_answer, withheld, end_at_once), and records what it was asked in public counters and fields
 * that the tests read. press and end_session send the signals a desktop would send. open must come
 * before any of them; restart drops the session state but keeps the counters.
 */
#include "tests/platform_portal/stand_in_portal.h"

#include <algorithm>
#include <mutex>

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QStringList>

namespace cvn::test {

// Marshalled as a D-Bus structure of two ints, used for a stream's position and size.
struct IntPair {
    int a = 0, b = 0;
};
// One entry of Start's streams list: the PipeWire node and its properties.
struct StreamEntry {
    uint node = 0;
    QVariantMap properties;
};
// One shortcut as BindShortcuts receives and returns it: its id and its properties.
struct ShortcutEntry {
    QString id;
    QVariantMap properties;
};
// A share's restore data (suv), which the frontend keeps behind a token.
struct RestoreData {
    QString vendor;
    uint version = 0;
    // Carried as a variant, so the frontend stores it without reading inside it.
    QDBusVariant data;
};

}  // namespace cvn::test

// These declarations let QVariant::fromValue and qvariant_cast hold the structures; they must sit
// outside any namespace.
Q_DECLARE_METATYPE(cvn::test::IntPair)
Q_DECLARE_METATYPE(cvn::test::StreamEntry)
Q_DECLARE_METATYPE(cvn::test::ShortcutEntry)
Q_DECLARE_METATYPE(cvn::test::RestoreData)

namespace cvn::test {

// Each writer and its reader go through the fields in the same order inside one structure, and
// that order fixes the D-Bus signature; changing one side alone breaks the other.
QDBusArgument& operator<<(QDBusArgument& out, const IntPair& p) {
    out.beginStructure();
    out << p.a << p.b;
    out.endStructure();
    return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, IntPair& p) {
    in.beginStructure();
    in >> p.a >> p.b;
    in.endStructure();
    return in;
}
QDBusArgument& operator<<(QDBusArgument& out, const StreamEntry& s) {
    out.beginStructure();
    out << s.node << s.properties;
    out.endStructure();
    return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, StreamEntry& s) {
    in.beginStructure();
    in >> s.node >> s.properties;
    in.endStructure();
    return in;
}
QDBusArgument& operator<<(QDBusArgument& out, const ShortcutEntry& s) {
    out.beginStructure();
    out << s.id << s.properties;
    out.endStructure();
    return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, ShortcutEntry& s) {
    in.beginStructure();
    in >> s.id >> s.properties;
    in.endStructure();
    return in;
}
QDBusArgument& operator<<(QDBusArgument& out, const RestoreData& r) {
    out.beginStructure();
    out << r.vendor << r.version << r.data;
    out.endStructure();
    return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, RestoreData& r) {
    in.beginStructure();
    in >> r.vendor >> r.version >> r.data;
    in.endStructure();
    return in;
}

namespace {

const QString SCREEN_CAST = QStringLiteral("org.freedesktop.impl.portal.ScreenCast");
const QString SHORTCUTS = QStringLiteral("org.freedesktop.impl.portal.GlobalShortcuts");

// call_once registers the types once per process, even across threads; open calls it before any
// message can be marshalled.
void register_types() {
    static std::once_flag once;
    std::call_once(once, [] {
        qDBusRegisterMetaType<IntPair>();
        qDBusRegisterMetaType<StreamEntry>();
        qDBusRegisterMetaType<QList<StreamEntry>>();
        qDBusRegisterMetaType<ShortcutEntry>();
        qDBusRegisterMetaType<QList<ShortcutEntry>>();
        qDBusRegisterMetaType<RestoreData>();
    });
}

// Builds a portal Response of a code and a results map; the handlers use 0 for a grant and 1 for a
// refusal.
QDBusMessage answer(const QDBusMessage& call, uint code, const QVariantMap& results = {}) {
    return call.createReply(QList<QVariant>{QVariant(code), QVariant(results)});
}

// Any interface not named here gets an empty map, so Get returns an empty variant for it.
QVariantMap properties_of(const QString& interface) {
    QVariantMap p;
    if (interface == SCREEN_CAST) {
        p["AvailableSourceTypes"] = uint(1);
        p["AvailableCursorModes"] = uint(1 | 2);
        p["version"] = uint(4);
    } else if (interface == SHORTCUTS) {
        p["version"] = uint(1);
    }
    return p;
}

}  // namespace

// A named connection gets a unique name apart from the default session bus connection. SubPath
// sends calls for request and session paths under IMPL_OBJECT here too. This returns false if the
// name is already owned.
bool StandInPortal::open() {
    register_types();
    bus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "stand-in"));
    if (!bus_->isConnected()) return false;
    return bus_->registerVirtualObject(IMPL_OBJECT, this, QDBusConnection::SubPath) && bus_->registerService(IMPL_NAME);
}

// Calling close twice does nothing the second time. Disconnecting the named connection makes the
// name leave the bus, as if the backend had ended, and lets the next open connect again.
void StandInPortal::close() {
    if (!bus_) return;
    bus_->unregisterService(IMPL_NAME);
    bus_->unregisterObject(IMPL_OBJECT, QDBusConnection::UnregisterTree);
    bus_.reset();
    QDBusConnection::disconnectFromBus("stand-in");
}

// A new backend knows no session or binding, so both are cleared; binds, shortcut_sessions and the
// other counters keep counting across restarts.
bool StandInPortal::restart() {
    close();
    shortcut_session.clear();
    bound.clear();
    return open();
}

// The Closed signal is sent for any path given, but only the current shortcut session also loses
// its bound shortcuts.
void StandInPortal::end_session(const QString& path) {
    if (path == shortcut_session) bound.clear();
    bus_->send(QDBusMessage::createSignal(path, QStringLiteral("org.freedesktop.impl.portal.Session"), "Closed"));
}

// With no session given, only an id that is bound can be pressed, and it goes to the current
// session. A given session skips that check, so the tests can press into a session that is not the
// frontend's.
bool StandInPortal::press(const QString& id, QString session) {
    if (session.isEmpty()) {
        if (std::none_of(bound.begin(), bound.end(), [&](const auto& entry) { return entry.first == id; })) return false;
        session = shortcut_session;
    }
    // Each press is an Activated followed by a Deactivated, which the client sees as a press and
    // then a release.
    for (const char* member : {"Activated", "Deactivated"}) {
        QDBusMessage signal = QDBusMessage::createSignal(IMPL_OBJECT, SHORTCUTS, member);
        signal << QVariant::fromValue(QDBusObjectPath(session)) << id << qulonglong(1) << QVariantMap();
        bus_->send(signal);
    }
    return true;
}

// Returns true for a call it has answered or held; for false, Qt replies with an error.
bool StandInPortal::handleMessage(const QDBusMessage& m, const QDBusConnection& connection) {
    const QString member = m.member();
    const QList<QVariant> args = m.arguments();
    if (m.interface() == QLatin1String("org.freedesktop.DBus.Properties")) {
        const QVariantMap p = properties_of(args.value(0).toString());
        if (member == QLatin1String("GetAll")) return connection.send(m.createReply(QVariant(p))), true;
        if (member == QLatin1String("Get"))
            return connection.send(m.createReply(QVariant::fromValue(QDBusVariant(p.value(args.value(1).toString()))))),
                   true;
        return false;
    }
    if (m.interface() == SCREEN_CAST) {
        if (member == QLatin1String("CreateSession")) {
            // CreateSession's second argument is the session path that the frontend chose.
            cast_session = qvariant_cast<QDBusObjectPath>(args.value(1)).path();
            ++sessions;
            return connection.send(answer(m, 0)), true;
        }
        if (member == QLatin1String("SelectSources")) {
            select_options = qdbus_cast<QVariantMap>(args.value(3));
            return connection.send(answer(m, 0)), true;
        }
        if (member == QLatin1String("Start")) {
            // Start's fourth argument is the parent window.
            start_parent = args.value(3).toString();
            // A share the user allowed to be kept comes back without a
            // question, as its restore data says.
            if (!select_options.contains(QStringLiteral("restore_data"))) {
                ++questions;
                if (start == Answer::Silent) {
                    // A silent answer holds the reply in held and never sends it here, leaving the
                    // frontend waiting.
                    m.setDelayedReply(true);
                    held.push_back(m);
                    return true;
                }
                if (start == Answer::Refuse) return connection.send(answer(m, 1)), true;
            }
            StreamEntry stream{node_id, {}};
            stream.properties["id"] = QStringLiteral("cvn-monitor-1");
            if (positioned) stream.properties["position"] = QVariant::fromValue(IntPair{x, y});
            // The size is logical: 640 by 360 with scale 2 is reported as 320 by 180.
            stream.properties["size"] = QVariant::fromValue(IntPair{width / scale, height / scale});
            stream.properties["source_type"] = uint(1);
            QVariantMap results;
            results["streams"] = QVariant::fromValue(QList<StreamEntry>{stream});
            // A nonzero persist_mode returns restore data; when a later SelectSources passes it
            // back, Start skips the question.
            if (const uint persist = select_options.value(QStringLiteral("persist_mode")).toUInt()) {
                results["persist_mode"] = persist;
                results["restore_data"] = QVariant::fromValue(
                    RestoreData{QStringLiteral("cvntest"), 1, QDBusVariant(QStringLiteral("monitor"))});
            }
            return connection.send(answer(m, 0, results)), true;
        }
        return false;
    }
    if (m.interface() == SHORTCUTS) {
        if (member == QLatin1String("CreateSession")) {
            shortcut_session = qvariant_cast<QDBusObjectPath>(args.value(1)).path();
            ++shortcut_sessions;
            // A new session starts with nothing bound.
            bound.clear();
            return connection.send(answer(m, 0)), true;
        }
        if (member == QLatin1String("BindShortcuts")) {
            ++binds;
            bind_parent = args.value(3).toString();
            asked.clear();
            // The third argument is the array of (id, properties) structures, and asked keeps only
            // the latest bind's request.
            const QDBusArgument list = args.value(2).value<QDBusArgument>();
            list.beginArray();
            while (!list.atEnd()) {
                ShortcutEntry entry;
                list >> entry;
                asked.push_back({entry.id, entry.properties});
            }
            list.endArray();
            // A refusal leaves the session as it was.
            if (bind_answer == Answer::Refuse) return connection.send(answer(m, 1)), true;
            // Only what this bind grants stays bound; what earlier binds held is dropped.
            bound.clear();
            QList<ShortcutEntry> granted;
            for (const auto& [id, properties] : asked) {
                const bool keyless = withheld.contains(id);
                ShortcutEntry entry{id, {}};
                entry.properties["description"] = properties.value("description");
                // A withheld id comes back with an empty trigger and stays out of bound, so press
                // then returns false for it.
                entry.properties["trigger_description"] = keyless ? QString() : properties.value("preferred_trigger");
                granted.push_back(entry);
                if (!keyless) bound.push_back({id, properties});
            }
            QVariantMap results;
            results["shortcuts"] = QVariant::fromValue(granted);
            connection.send(answer(m, 0, results));
            // The session ends only after the reply has gone, so the frontend first sees the bind
            // succeed.
            if (end_at_once) end_session(shortcut_session);
            return true;
        }
        return false;
    }
    // The tests' own door, for a stand-in in a process of its own: the ids
    // bound last, and a press of one of them.
    if (m.interface() == QLatin1String("org.cvntest.Control")) {
        if (member == QLatin1String("Bound")) {
            QStringList ids;
            // The ids are joined with commas, for example "capture,solve".
            for (const auto& [id, properties] : bound) ids << id;
            return connection.send(m.createReply(ids.join(QLatin1Char(',')))), true;
        }
        if (member == QLatin1String("Binds")) return connection.send(m.createReply(binds)), true;
        if (member == QLatin1String("BindParent")) return connection.send(m.createReply(bind_parent)), true;
        if (member == QLatin1String("SetBind")) {
            const QString how = args.value(0).toString();
            bind_answer = how == QLatin1String("refuse") ? Answer::Refuse : Answer::Grant;
            // "refuse" refuses; "withhold:capture,solve" grants but leaves both without a key
            // (mid(9) skips the prefix); anything else grants everything.
            withheld = how.startsWith(QLatin1String("withhold:")) ? how.mid(9).split(QLatin1Char(',')) : QStringList();
            return connection.send(m.createReply()), true;
        }
        if (member == QLatin1String("Questions")) return connection.send(m.createReply(questions)), true;
        if (member == QLatin1String("Sessions")) return connection.send(m.createReply(shortcut_sessions)), true;
        if (member == QLatin1String("EndSession")) {
            // Replies false, ending nothing, when no shortcut session was ever made.
            const bool had = !shortcut_session.isEmpty();
            if (had) end_session(shortcut_session);
            return connection.send(m.createReply(had)), true;
        }
        if (member == QLatin1String("Press")) return connection.send(m.createReply(press(args.value(0).toString()))), true;
        return false;
    }
    // Request.Close and Session.Close.
    if (member == QLatin1String("Close")) return connection.send(m.createReply()), true;
    return false;
}

}  // namespace cvn::test
