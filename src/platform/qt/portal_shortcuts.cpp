#include "platform/qt/portal_shortcuts.h"

#include <mutex>

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include "platform/qt/portal_bus.h"

namespace cvn::platform::qt::portal {

// The portal's shortcut list a(sa{sv}): an id and its properties.
struct Shortcut {
    QString id;
    QVariantMap properties;
};
using Shortcuts = QList<Shortcut>;

}  // namespace cvn::platform::qt::portal

Q_DECLARE_METATYPE(cvn::platform::qt::portal::Shortcut)
Q_DECLARE_METATYPE(cvn::platform::qt::portal::Shortcuts)

namespace cvn::platform::qt::portal {

QDBusArgument& operator<<(QDBusArgument& out, const Shortcut& shortcut) {
    out.beginStructure();
    out << shortcut.id << shortcut.properties;
    out.endStructure();
    return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, Shortcut& shortcut) {
    in.beginStructure();
    in >> shortcut.id >> shortcut.properties;
    in.endStructure();
    return in;
}

}  // namespace cvn::platform::qt::portal

namespace cvn::platform::qt {
namespace {

const QString GLOBAL_SHORTCUTS = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
constexpr int SETTLE_MS = 150;  // registrations come one by one: bind once they stop
constexpr int REQUEST_TIMEOUT_MS = 60'000;  // the desktop may ask the user
constexpr int CREATING = 1;
constexpr int BINDING = 2;

void register_types() {
    static std::once_flag once;
    std::call_once(once, [] {
        qDBusRegisterMetaType<portal::Shortcut>();
        qDBusRegisterMetaType<portal::Shortcuts>();
    });
}

// Accelerator key names to the key names (X keysyms) of the shortcut notation.
std::string key_name(const std::string& key) {
    static const std::map<std::string, std::string> NAMED = {
        {"Enter", "Return"}, {"Space", "space"}, {"Tab", "Tab"}, {"Backspace", "BackSpace"},
        {"Delete", "Delete"}, {"Escape", "Escape"}, {"Home", "Home"}, {"End", "End"},
        {"PageUp", "Page_Up"}, {"PageDown", "Page_Down"}, {"Left", "Left"}, {"Right", "Right"},
        {"Up", "Up"}, {"Down", "Down"}, {"Comma", "comma"}, {"Period", "period"},
        {"Semicolon", "semicolon"}, {"Quote", "apostrophe"}, {"BracketLeft", "bracketleft"},
        {"BracketRight", "bracketright"}, {"Minus", "minus"}, {"Equal", "equal"}, {"Slash", "slash"},
        {"Backslash", "backslash"}, {"Backquote", "grave"},
    };
    if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') return std::string(1, char(key[0] - 'A' + 'a'));
    if (key.size() == 6 && key.rfind("Digit", 0) == 0 && key[5] >= '0' && key[5] <= '9') return key.substr(5);
    if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F' && key.find_first_not_of("0123456789", 1) == std::string::npos)
        return key;
    const auto it = NAMED.find(key);
    return it == NAMED.end() ? std::string() : it->second;
}

}  // namespace

bool portal_shortcuts_available(int timeout_ms) {
    return portal::interface_version(GLOBAL_SHORTCUTS, timeout_ms) >= 1;
}

std::string portal_trigger(const native::ShortcutKeys& keys) {
    const std::string key = key_name(keys.key);
    if (key.empty()) return {};
    std::string out;
    if (keys.control) out += "CTRL+";
    if (keys.alt) out += "ALT+";
    if (keys.shift) out += "SHIFT+";
    return out + key;
}

PortalShortcuts::PortalShortcuts(std::function<void(int, bool)> on_key)
    : on_key_(std::move(on_key)), bus_(QDBusConnection::sessionBus()) {
    register_types();
    settle_.setSingleShot(true);
    connect(&settle_, &QTimer::timeout, this, [this] { bind(); });
    late_.setSingleShot(true);
    connect(&late_, &QTimer::timeout, this, [this] { fail_bind("the desktop portal did not answer"); });
    bus_.connect(portal::SERVICE, portal::OBJECT, GLOBAL_SHORTCUTS, QStringLiteral("Activated"), this,
                 SLOT(activated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    bus_.connect(portal::SERVICE, portal::OBJECT, GLOBAL_SHORTCUTS, QStringLiteral("Deactivated"), this,
                 SLOT(deactivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
}

PortalShortcuts::~PortalShortcuts() {
    close_session();
    if (!pending_session_.isEmpty())
        bus_.asyncCall(QDBusMessage::createMethodCall(portal::SERVICE, pending_session_, portal::SESSION, "Close"));
}

Result<int> PortalShortcuts::grab(const native::ShortcutKeys& keys) {
    const std::string trigger = portal_trigger(keys);
    if (trigger.empty()) return fail("no key is named \"" + keys.key + "\"");
    const int id = next_id_++;
    bindings_[id] = Binding{trigger, trigger};
    settle_.start(SETTLE_MS);
    return id;
}

void PortalShortcuts::ungrab(int id) {
    if (bindings_.erase(id)) settle_.start(SETTLE_MS);
}

void PortalShortcuts::close_session() {
    if (session_.isEmpty()) return;
    bus_.asyncCall(QDBusMessage::createMethodCall(portal::SERVICE, session_, portal::SESSION, "Close"));
    session_.clear();
}

// A session binds its set once: every new set gets a session of its own,
// with the same ids, so the desktop keeps what the user chose for them.
void PortalShortcuts::bind() {
    if (step_) {
        dirty_ = true;
        return;
    }
    close_session();
    if (bindings_.empty()) return;
    QVariantMap options;
    options.insert(QStringLiteral("session_handle_token"), portal::new_token());
    ask(QStringLiteral("CreateSession"), {}, options, CREATING);
}

void PortalShortcuts::ask(const QString& method, QList<QVariant> arguments, QVariantMap options, int step) {
    const QString token = portal::new_token();
    options.insert(QStringLiteral("handle_token"), token);
    request_ = portal::request_path(bus_, token);
    bus_.connect(portal::SERVICE, request_, portal::REQUEST, QStringLiteral("Response"), this,
                 SLOT(response(uint, QVariantMap)));
    step_ = step;
    late_.start(REQUEST_TIMEOUT_MS);
    QDBusMessage call = QDBusMessage::createMethodCall(portal::SERVICE, portal::OBJECT, GLOBAL_SHORTCUTS, method);
    arguments << options;
    call.setArguments(arguments);
    auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this, step, method](QDBusPendingCallWatcher* w) {
        const QDBusPendingReply<QDBusObjectPath> reply = *w;
        w->deleteLater();
        if (step_ != step) return;
        if (reply.isError()) return fail_bind((method + ": " + reply.error().message()).toStdString());
        if (reply.value().path() != request_) {
            bus_.disconnect(portal::SERVICE, request_, portal::REQUEST, QStringLiteral("Response"), this,
                            SLOT(response(uint, QVariantMap)));
            request_ = reply.value().path();
            bus_.connect(portal::SERVICE, request_, portal::REQUEST, QStringLiteral("Response"), this,
                         SLOT(response(uint, QVariantMap)));
        }
    });
}

void PortalShortcuts::response(uint code, const QVariantMap& results) {
    if (!step_) return;
    late_.stop();
    bus_.disconnect(portal::SERVICE, request_, portal::REQUEST, QStringLiteral("Response"), this,
                    SLOT(response(uint, QVariantMap)));
    request_.clear();
    if (code != portal::RESPONSE_SUCCESS)
        return fail_bind(code == portal::RESPONSE_CANCELLED ? "the shortcuts were refused" : "the portal ended the request");
    if (step_ == CREATING) {
        pending_session_ = results.value(QStringLiteral("session_handle")).toString();
        if (pending_session_.isEmpty()) return fail_bind("the portal made no session");
        portal::Shortcuts shortcuts;
        for (const auto& [id, binding] : bindings_) {
            portal::Shortcut s{QString::fromStdString(binding.trigger), {}};
            s.properties.insert(QStringLiteral("description"), QString::fromStdString(binding.description));
            s.properties.insert(QStringLiteral("preferred_trigger"), QString::fromStdString(binding.trigger));
            shortcuts.push_back(s);
        }
        ask(QStringLiteral("BindShortcuts"),
            {QVariant::fromValue(QDBusObjectPath(pending_session_)), QVariant::fromValue(shortcuts), QString()}, {},
            BINDING);
        return;
    }
    session_ = std::exchange(pending_session_, QString());
    step_ = 0;
    ++binds_;
    error_.clear();
    if (std::exchange(dirty_, false)) bind();
}

void PortalShortcuts::fail_bind(const std::string& text) {
    error_ = text;
    late_.stop();
    if (!request_.isEmpty())
        bus_.disconnect(portal::SERVICE, request_, portal::REQUEST, QStringLiteral("Response"), this,
                        SLOT(response(uint, QVariantMap)));
    request_.clear();
    if (!pending_session_.isEmpty())
        bus_.asyncCall(QDBusMessage::createMethodCall(portal::SERVICE, pending_session_, portal::SESSION, "Close"));
    pending_session_.clear();
    step_ = 0;
    if (std::exchange(dirty_, false)) bind();
}

void PortalShortcuts::deliver(const QString& session, const QString& id, bool pressed) {
    if (session.isEmpty() || session != session_) return;
    const std::string trigger = id.toStdString();
    for (const auto& [grab, binding] : bindings_)
        if (binding.trigger == trigger) return on_key_(grab, pressed);
}

void PortalShortcuts::activated(const QDBusObjectPath& session, const QString& id, qulonglong, const QVariantMap&) {
    deliver(session.path(), id, true);
}

void PortalShortcuts::deactivated(const QDBusObjectPath& session, const QString& id, qulonglong, const QVariantMap&) {
    deliver(session.path(), id, false);
}

}  // namespace cvn::platform::qt
