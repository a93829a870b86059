#include "platform/qt/portal/portal_shortcuts.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <utility>

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>

#include "platform/qt/portal/portal_bus.h"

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
const QString TRIGGER_DESCRIPTION = QStringLiteral("trigger_description");
constexpr int CREATING = 1;
constexpr int BINDING = 2;
constexpr int CLOSING = 3;  // the session a restarted backend forgot
// The desktops' portal backends' names begin so.
const QString BACKEND_PREFIX = QStringLiteral("org.freedesktop.impl.portal.desktop.");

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

PortalShortcuts::PortalShortcuts(std::function<void(int, bool)> on_key,
                                 std::function<void(int, const std::string&)> on_lost,
                                 std::function<QString()> parent_window, PortalRenewal renewal)
    : on_key_(std::move(on_key)),
      on_lost_(std::move(on_lost)),
      parent_window_(std::move(parent_window)),
      renewal_(renewal),
      bus_(QDBusConnection::sessionBus()) {
    register_types();
    settle_.setSingleShot(true);
    connect(&settle_, &QTimer::timeout, this, [this] { bind(); });
    late_.setSingleShot(true);
    connect(&late_, &QTimer::timeout, this, [this] { finish_bind("the desktop portal did not answer", {}, true); });
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, [this] { renew(); });
    watcher_ = new QDBusServiceWatcher(portal::SERVICE, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this, &PortalShortcuts::owner_changed);
}

PortalShortcuts::~PortalShortcuts() {
    bindings_.clear();
    for (const QString& session : {session_, stale_})
        if (!session.isEmpty())
            bus_.asyncCall(QDBusMessage::createMethodCall(portal::SERVICE, session, portal::SESSION, "Close"));
}

Result<int> PortalShortcuts::grab(const PortalShortcut& shortcut, std::function<void(Status)> bound) {
    const std::string trigger = portal_trigger(shortcut.keys);
    if (trigger.empty()) return fail("no key is named \"" + shortcut.keys.key + "\"");
    const std::string id = shortcut.id.empty() ? trigger : shortcut.id;
    for (const auto& [grab, binding] : bindings_)
        if (binding.id == id) return fail("the shortcut id \"" + id + "\" is already registered");
    const int grab = next_grab_++;
    bindings_[grab] = Binding{id, trigger, shortcut.description.empty() ? trigger : shortcut.description,
                              std::move(bound)};
    settle_.start(SETTLE_MS);
    return grab;
}

void PortalShortcuts::ungrab(int grab) {
    if (bindings_.erase(grab)) settle_.start(SETTLE_MS);
}

bool PortalShortcuts::is_bound(const Binding& binding) const {
    const auto it = bound_.find(binding.id);
    return it != bound_.end() && it->second == binding.trigger;
}

// Binds only for a shortcut the session does not hold: one that went away
// stays bound on the desktop, silent, and one that comes back costs nothing.
void PortalShortcuts::bind() {
    if (step_) {
        dirty_ = true;
        return;
    }
    retry_.stop();
    sent_.clear();
    bool missing = false;
    for (const auto& [grab, binding] : bindings_) {
        if (binding.bound) sent_.push_back(grab);
        missing = missing || !is_bound(binding);
    }
    if (!missing) return finish_bind({}, bound_);
    if (!session_.isEmpty()) return send_bind();
    if (!stale_.isEmpty()) return close_stale();
    if (renewing_) ++renewals_;
    QVariantMap options;
    options.insert(QStringLiteral("session_handle_token"), QString::fromLatin1(PORTAL_SHORTCUTS_SESSION_TOKEN));
    ask(QStringLiteral("CreateSession"), {}, options, CREATING);
}

// Closed, and answered, before a new session takes its token; a failure
// leaves nothing to wait for.
void PortalShortcuts::close_stale() {
    step_ = CLOSING;
    const int asked = ++asks_;
    auto* pending = new QDBusPendingCallWatcher(
        bus_.asyncCall(QDBusMessage::createMethodCall(portal::SERVICE, stale_, portal::SESSION, "Close")), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this, asked](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        if (step_ != CLOSING || asked != asks_) return;
        step_ = 0;
        stale_.clear();
        dirty_ = false;
        bind();
    });
}

void PortalShortcuts::send_bind() {
    portal::Shortcuts shortcuts;
    asked_.clear();
    for (const auto& [grab, binding] : bindings_) {
        asked_[binding.id] = binding.trigger;
        portal::Shortcut s{QString::fromStdString(binding.id), {}};
        s.properties.insert(QStringLiteral("description"), QString::fromStdString(binding.description));
        s.properties.insert(QStringLiteral("preferred_trigger"), QString::fromStdString(binding.trigger));
        shortcuts.push_back(s);
    }
    ++binds_;
    const QString parent = parent_window_ ? parent_window_() : QString();
    ask(QStringLiteral("BindShortcuts"),
        {QVariant::fromValue(QDBusObjectPath(session_)), QVariant::fromValue(shortcuts), parent}, {}, BINDING);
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
    // A late reply to an earlier attempt (a portal that went away) is not this one's.
    const int asked = ++asks_;
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this, asked, method](QDBusPendingCallWatcher* w) {
        const QDBusPendingReply<QDBusObjectPath> reply = *w;
        w->deleteLater();
        if (!step_ || asked != asks_) return;
        if (reply.isError())
            return finish_bind(("the desktop portal failed: " + method + ": " + reply.error().message()).toStdString(), {},
                           true);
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
    if (code == portal::RESPONSE_CANCELLED) return finish_bind(SHORTCUT_REFUSED_TEXT, {});
    if (code != portal::RESPONSE_SUCCESS) return finish_bind("the desktop portal ended the request", {}, true);
    if (step_ == CREATING) {
        late_.stop();
        bus_.disconnect(portal::SERVICE, request_, portal::REQUEST, QStringLiteral("Response"), this,
                        SLOT(response(uint, QVariantMap)));
        request_.clear();
        step_ = 0;
        session_ = results.value(QStringLiteral("session_handle")).toString();
        if (session_.isEmpty()) return finish_bind("the desktop portal made no session", {}, true);
        session_made_ = std::chrono::steady_clock::now();
        watch_backends();
        // One the application asked for starts the count of renewals afresh.
        if (!renewing_) renewals_ = 0;
        bus_.connect(portal::SERVICE, session_, portal::SESSION, QStringLiteral("Closed"), this,
                     SLOT(session_closed(QVariantMap)));
        // Made once the session exists: made at once, in the registration
        // that first asked for the portal, these connections heard nothing.
        if (!listening_) {
            bus_.connect(portal::SERVICE, portal::OBJECT, GLOBAL_SHORTCUTS, QStringLiteral("Activated"), this,
                         SLOT(activated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
            bus_.connect(portal::SERVICE, portal::OBJECT, GLOBAL_SHORTCUTS, QStringLiteral("Deactivated"), this,
                         SLOT(deactivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
            listening_ = true;
        }
        return send_bind();
    }
    // What the desktop holds now: the shortcuts it names with a trigger (a
    // portal that names none binds them all).
    std::map<std::string, std::string> granted;
    if (!results.contains(QStringLiteral("shortcuts"))) {
        granted = asked_;
    } else {
        for (const portal::Shortcut& s : qdbus_cast<portal::Shortcuts>(results.value(QStringLiteral("shortcuts")))) {
            const auto it = asked_.find(s.id.toStdString());
            const bool no_trigger = s.properties.contains(TRIGGER_DESCRIPTION) &&
                                    s.properties.value(TRIGGER_DESCRIPTION).toString().isEmpty();
            if (it != asked_.end() && !no_trigger) granted.insert(*it);
        }
    }
    finish_bind({}, granted);
}

// Ends the bind under way (or the check that needed none): a success
// replaces what the session holds, a failure leaves it as it was. Tells each
// grab the bind was for whether the desktop now holds it, and each grab that
// was bound whether it is lost. While a lost session is being made again, a
// failure of the portal (`retry`) is tried again, and the grabs wait.
void PortalShortcuts::finish_bind(const std::string& failure, const std::map<std::string, std::string>& granted,
                                  bool retry) {
    late_.stop();
    if (!request_.isEmpty())
        bus_.disconnect(portal::SERVICE, request_, portal::REQUEST, QStringLiteral("Response"), this,
                        SLOT(response(uint, QVariantMap)));
    request_.clear();
    // A session made after all would hold the token the next attempt asks for.
    if (std::exchange(step_, 0) == CREATING)
        bus_.asyncCall(QDBusMessage::createMethodCall(
            portal::SERVICE, portal::session_path(bus_, QString::fromLatin1(PORTAL_SHORTCUTS_SESSION_TOKEN)),
            portal::SESSION, "Close"));
    if (failure.empty()) {
        bound_ = granted;
    } else {
        error_ = failure;
    }
    if (renewing_ && retry && !failure.empty()) {
        renew_failure_ = failure;
        dirty_ = false;  // the next attempt binds the set as it is then
        return renew_later();
    }
    renewing_ = false;
    Outcomes outcomes;
    for (const int grab : std::exchange(sent_, {})) {
        const auto it = bindings_.find(grab);
        if (it == bindings_.end() || !it->second.bound) continue;
        Binding& binding = it->second;
        binding.live = is_bound(binding);
        Status outcome = binding.live ? Status{} : fail(failure.empty() ? SHORTCUT_NOT_BOUND_TEXT : failure);
        outcomes.emplace_back(std::exchange(binding.bound, nullptr), std::move(outcome));
    }
    std::vector<std::pair<int, std::string>> lost;
    for (auto& [grab, binding] : bindings_) {
        if (!binding.live || is_bound(binding)) continue;
        binding.live = false;
        lost.emplace_back(grab, failure.empty() ? SHORTCUT_NOT_BOUND_TEXT : failure);
    }
    tell(std::move(outcomes));
    for (const auto& [grab, why] : lost)
        if (bindings_.count(grab) && on_lost_) on_lost_(grab, why);
    if (std::exchange(dirty_, false)) bind();
}

// The desktop ended the session, or the portal that held it went away: the
// session is made again for the set there is (the bind under way, if any,
// fails as an attempt). `still_open`: the frontend still holds it.
void PortalShortcuts::session_lost(const std::string& why, bool still_open) {
    const bool held = !session_.isEmpty();
    if (held && still_open) stale_ = session_;
    if (held && std::chrono::steady_clock::now() - session_made_ >= renewal_.settled) renewals_ = 0;
    forget_session();
    if (held && !bindings_.empty()) renewing_ = true;
    if (step_) return finish_bind(why, {}, true);
    if (!renewing_) return;
    renew_failure_ = why;
    renew_later();
}

// The first renewal runs at once where the portal is there, and without it
// once its name is back or after the delay (the call may start it); each
// renewal after that waits twice as long as the one before. When the
// attempts are spent, the grabs still waiting fail and the bound ones are
// lost.
void PortalShortcuts::renew_later() {
    if (renewals_ < renewal_.attempts) {
        const auto delay = renewals_ == 0 ? (portal_present_ ? std::chrono::milliseconds(0) : renewal_.delay)
                                          : renewal_.delay * (1 << std::min(renewals_ - 1, 16));
        return retry_.start(delay);
    }
    renewing_ = false;
    const std::string why =
        renew_failure_ + "; gave up after " + std::to_string(renewals_) + " attempts to bind the shortcuts again";
    std::cerr << "corvane: global shortcuts: " << why << "\n";
    sent_.clear();
    for (const auto& [grab, binding] : bindings_)
        if (binding.bound) sent_.push_back(grab);
    finish_bind(why, {});
}

void PortalShortcuts::renew() {
    retry_.stop();
    if (renewing_ && !step_) bind();
}

// The backends that run once the session is made, the one that serves it
// among them, beside the frontend.
void PortalShortcuts::watch_backends() {
    const QDBusMessage list = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"),
        QStringLiteral("ListNames"));
    auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(list), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        const QDBusPendingReply<QStringList> names = *w;
        w->deleteLater();
        if (names.isError()) return;
        QStringList watched{portal::SERVICE};
        for (const QString& name : names.value())
            if (name.startsWith(BACKEND_PREFIX)) watched << name;
        watcher_->setWatchedServices(watched);
    });
}

// A frontend that restarts knows our session no more. One whose backend
// restarts still holds it, for a backend that knows it no more, and tells us
// nothing: any backend's restart renews the session (the one that serves
// global shortcuts is the frontend's choice).
void PortalShortcuts::owner_changed(const QString& name, const QString& old_owner, const QString& new_owner) {
    const bool frontend = name == portal::SERVICE;
    portal_present_ = !new_owner.isEmpty();
    if (!old_owner.isEmpty()) {
        if (frontend) stale_.clear();
        session_lost(SHORTCUT_PORTAL_GONE_TEXT, !frontend);
    }
    if (portal_present_) renew();
}

// After the state is whole: a caller may ungrab from inside.
void PortalShortcuts::tell(Outcomes outcomes) {
    for (auto& [bound, outcome] : outcomes) bound(std::move(outcome));
}

void PortalShortcuts::forget_session() {
    if (!session_.isEmpty())
        bus_.disconnect(portal::SERVICE, session_, portal::SESSION, QStringLiteral("Closed"), this,
                        SLOT(session_closed(QVariantMap)));
    session_.clear();
    bound_.clear();
}

void PortalShortcuts::session_closed(const QVariantMap&) { session_lost(SHORTCUT_SESSION_ENDED_TEXT); }

void PortalShortcuts::deliver(const QString& session, const QString& id, bool pressed) {
    if (session.isEmpty() || session != session_) return;
    const std::string wanted = id.toStdString();
    for (const auto& [grab, binding] : bindings_)
        if (binding.id == wanted) return on_key_(grab, pressed);
}

void PortalShortcuts::activated(const QDBusObjectPath& session, const QString& id, qulonglong, const QVariantMap&) {
    deliver(session.path(), id, true);
}

void PortalShortcuts::deactivated(const QDBusObjectPath& session, const QString& id, qulonglong, const QVariantMap&) {
    deliver(session.path(), id, false);
}

}  // namespace cvn::platform::qt
