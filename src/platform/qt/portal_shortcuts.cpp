/*
 * Binds a set of global shortcuts through the portal's GlobalShortcuts interface and turns its
 * Activated and Deactivated signals into presses and releases of grab numbers. grab and ungrab
 * change the set and restart a short settle timer. bind then creates the portal session if there
 * is none (step CREATING) and sends the whole set with BindShortcuts (step BINDING). finish_bind
 * records what the desktop now holds, answers each waiting grab's callback, and runs bind again if
 * the set changed meanwhile. Only one request is under way at a time, tracked by step_ and
 * request_, and both the late_ timer and the portal leaving the bus end it with a failure.
 */
#include "platform/qt/portal_shortcuts.h"

#include <mutex>
#include <utility>

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>

#include "platform/qt/portal_bus.h"

namespace cvn::platform::qt::portal {

// The portal's shortcut list a(sa{sv}): an id and its properties.
struct Shortcut {
    QString id;
    QVariantMap properties;
};
using Shortcuts = QList<Shortcut>;

}  // namespace cvn::platform::qt::portal

// Declared so that QVariant and qdbus_cast can carry the struct and its list; register_types
// registers the D-Bus marshalling separately.
Q_DECLARE_METATYPE(cvn::platform::qt::portal::Shortcut)
Q_DECLARE_METATYPE(cvn::platform::qt::portal::Shortcuts)

namespace cvn::platform::qt::portal {

// Writes one entry as the (sa{sv}) structure the portal expects.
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
// Values of step_; 0 means no request is under way.
constexpr int CREATING = 1;
constexpr int BINDING = 2;

// Registration happens once per process, whichever PortalShortcuts is built first.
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
    // For example, "H" becomes "h", "Digit7" becomes "7" and "F12" stays "F12"; a lowercase letter
    // or a name outside the table gives an empty name, which callers treat as a key they cannot
    // bind.
    if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') return std::string(1, char(key[0] - 'A' + 'a'));
    if (key.size() == 6 && key.rfind("Digit", 0) == 0 && key[5] >= '0' && key[5] <= '9') return key.substr(5);
    // An F followed by one or two digits only; "F" alone or "Fx" falls through to the table
    // lookup.
    if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F' && key.find_first_not_of("0123456789", 1) == std::string::npos)
        return key;
    const auto it = NAMED.find(key);
    return it == NAMED.end() ? std::string() : it->second;
}

}  // namespace

bool portal_shortcuts_available(int timeout_ms) {
    // No portal, or one that gives no readable version, reads as 0 and so as unavailable.
    return portal::interface_version(GLOBAL_SHORTCUTS, timeout_ms) >= 1;
}

std::string portal_trigger(const native::ShortcutKeys& keys) {
    const std::string key = key_name(keys.key);
    if (key.empty()) return {};
    std::string out;
    // Modifiers come in the fixed order CTRL, ALT, SHIFT, so control and shift with key "H" give
    // "CTRL+SHIFT+h".
    if (keys.control) out += "CTRL+";
    if (keys.alt) out += "ALT+";
    if (keys.shift) out += "SHIFT+";
    return out + key;
}

PortalShortcuts::PortalShortcuts(std::function<void(int, bool)> on_key, std::function<QString()> parent_window)
    : on_key_(std::move(on_key)), parent_window_(std::move(parent_window)), bus_(QDBusConnection::sessionBus()) {
    register_types();
    // settle_ is single-shot and every change restarts it, so a burst of grabs ends in one bind;
    // late_ bounds each portal request.
    settle_.setSingleShot(true);
    connect(&settle_, &QTimer::timeout, this, [this] { bind(); });
    late_.setSingleShot(true);
    connect(&late_, &QTimer::timeout, this, [this] { finish_bind("the desktop portal did not answer", {}); });
    // A portal that restarts knows our session no more.
    auto* watcher = new QDBusServiceWatcher(portal::SERVICE, bus_, QDBusServiceWatcher::WatchForUnregistration, this);
    // forget_session empties bound_, so after the portal returns, the next bind finds every
    // shortcut missing and creates a new session.
    connect(watcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
        forget_session();
        if (step_) finish_bind("the desktop portal went away", {});
    });
}

// Callbacks still held in bindings_ are dropped without being called, and the session's Close is
// sent without waiting for a reply.
PortalShortcuts::~PortalShortcuts() {
    bindings_.clear();
    if (!session_.isEmpty())
        bus_.asyncCall(QDBusMessage::createMethodCall(portal::SERVICE, session_, portal::SESSION, "Close"));
}

Result<int> PortalShortcuts::grab(const PortalShortcut& shortcut, std::function<void(Status)> bound) {
    // The trigger is checked before anything changes, so a key with no name fails and leaves the
    // set as it was.
    const std::string trigger = portal_trigger(shortcut.keys);
    if (trigger.empty()) return fail("no key is named \"" + shortcut.keys.key + "\"");
    // Ids default to the trigger, so two grabs of the same combination without ids fail as a
    // duplicate id.
    const std::string id = shortcut.id.empty() ? trigger : shortcut.id;
    for (const auto& [grab, binding] : bindings_)
        if (binding.id == id) return fail("the shortcut id \"" + id + "\" is already registered");
    // Grab numbers only ever increase, so this object never reuses one.
    const int grab = next_grab_++;
    bindings_[grab] = Binding{id, trigger, shortcut.description.empty() ? trigger : shortcut.description,
                              std::move(bound)};
    settle_.start(SETTLE_MS);
    return grab;
}

void PortalShortcuts::ungrab(int grab) {
    // Only a grab that existed restarts the timer; its shortcut stays bound on the desktop, as the
    // comment on bind describes.
    if (bindings_.erase(grab)) settle_.start(SETTLE_MS);
}

bool PortalShortcuts::is_bound(const Binding& binding) const {
    // A binding counts as held only when the desktop holds its id with the same trigger, so a new
    // trigger for a kept id makes bind send the set again.
    const auto it = bound_.find(binding.id);
    return it != bound_.end() && it->second == binding.trigger;
}

// Binds only for a shortcut the session does not hold: one that went away
// stays bound on the desktop, silent, and one that comes back costs nothing.
void PortalShortcuts::bind() {
    // A request is under way: the change is noted, and finish_bind calls bind again when that
    // request ends.
    if (step_) {
        dirty_ = true;
        return;
    }
    // sent_ collects only the grabs whose callback is still waiting, so finish_bind answers those
    // and no others.
    sent_.clear();
    bool missing = false;
    for (const auto& [grab, binding] : bindings_) {
        if (binding.bound) sent_.push_back(grab);
        missing = missing || !is_bound(binding);
    }
    // Nothing is missing: no portal call is made, and the waiting callbacks are answered from
    // bound_ as it stands.
    if (!missing) return finish_bind({}, bound_);
    if (!session_.isEmpty()) return send_bind();
    QVariantMap options;
    // The fixed session token makes the session path predictable, which finish_bind relies on to
    // close a session whose creation it gave up on.
    options.insert(QStringLiteral("session_handle_token"), QString::fromLatin1(PORTAL_SHORTCUTS_SESSION_TOKEN));
    ask(QStringLiteral("CreateSession"), {}, options, CREATING);
}

void PortalShortcuts::send_bind() {
    // The whole set is sent, not only the missing shortcuts, and asked_ records each id's trigger
    // so the response can be matched against it.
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
    // The request path is built from the handle token, and Response is connected before the call
    // goes out, so an answer that arrives before the call's reply is still heard.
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
        // A reply that arrives when step_ no longer matches this call's step is ignored.
        if (step_ != step) return;
        if (reply.isError())
            return finish_bind(("the desktop portal failed: " + method + ": " + reply.error().message()).toStdString(), {});
        // If the portal returns a request path other than the one predicted, the listener moves to
        // the path it returned.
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
    // Responses that come when no request is under way are dropped.
    if (!step_) return;
    if (code != portal::RESPONSE_SUCCESS)
        return finish_bind(code == portal::RESPONSE_CANCELLED ? SHORTCUT_REFUSED_TEXT : "the desktop portal ended the request",
                           {});
    // The creation step is finished here, with its timer, listener and step cleared before
    // send_bind starts BINDING, so finish_bind's close for CREATING cannot close the session just
    // made.
    if (step_ == CREATING) {
        late_.stop();
        bus_.disconnect(portal::SERVICE, request_, portal::REQUEST, QStringLiteral("Response"), this,
                        SLOT(response(uint, QVariantMap)));
        request_.clear();
        step_ = 0;
        session_ = results.value(QStringLiteral("session_handle")).toString();
        if (session_.isEmpty()) return finish_bind("the desktop portal made no session", {});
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
    // A result without a shortcuts list grants every id that was asked, each with its asked
    // trigger.
    if (!results.contains(QStringLiteral("shortcuts"))) {
        granted = asked_;
    } else {
        for (const portal::Shortcut& s : qdbus_cast<portal::Shortcuts>(results.value(QStringLiteral("shortcuts")))) {
            const auto it = asked_.find(s.id.toStdString());
            // A shortcut reported with an empty trigger_description counts as unbound; one without
            // that property counts as bound to the asked trigger. Ids that were not asked are
            // ignored.
            const bool no_trigger = s.properties.contains(TRIGGER_DESCRIPTION) &&
                                    s.properties.value(TRIGGER_DESCRIPTION).toString().isEmpty();
            if (it != asked_.end() && !no_trigger) granted.insert(*it);
        }
    }
    finish_bind({}, granted);
}

// Ends the bind under way (or the check that needed none): a success
// replaces what the session holds, a failure leaves it as it was. Tells each
// grab the bind was for whether the desktop now holds it.
void PortalShortcuts::finish_bind(const std::string& failure, const std::map<std::string, std::string>& granted) {
    // It runs for success, failure and timeout alike and clears the listener and step first, so a
    // Response that comes later finds step_ at zero.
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
        // A success replaces bound_ as a whole; error_ keeps the last failure, and a success does
        // not clear it.
        bound_ = granted;
    } else {
        error_ = failure;
    }
    Outcomes outcomes;
    for (const int grab : std::exchange(sent_, {})) {
        const auto it = bindings_.find(grab);
        if (it == bindings_.end() || !it->second.bound) continue;
        // A grab whose id was granted with another trigger, or not at all, fails with
        // SHORTCUT_NOT_BOUND_TEXT on success, or with the failure text otherwise.
        Status outcome = is_bound(it->second) ? Status{} : fail(failure.empty() ? SHORTCUT_NOT_BOUND_TEXT : failure);
        // Each callback is taken out of its binding, so it is answered once, and a later bind does
        // not put that grab in sent_.
        outcomes.emplace_back(std::exchange(it->second.bound, nullptr), std::move(outcome));
    }
    tell(std::move(outcomes));
    // Changes made while the request ran, including any made by the callbacks just told, lead to
    // one more bind.
    if (std::exchange(dirty_, false)) bind();
}

// After the state is whole: a caller may ungrab from inside.
void PortalShortcuts::tell(Outcomes outcomes) {
    // Called only after all state has been updated, since a callback may call grab or ungrab and
    // change bindings_.
    for (auto& [bound, outcome] : outcomes) bound(std::move(outcome));
}

void PortalShortcuts::forget_session() {
    if (!session_.isEmpty())
        bus_.disconnect(portal::SERVICE, session_, portal::SESSION, QStringLiteral("Closed"), this,
                        SLOT(session_closed(QVariantMap)));
    // With bound_ emptied, every binding counts as missing, so the next bind creates a new
    // session.
    session_.clear();
    bound_.clear();
}

void PortalShortcuts::session_closed(const QVariantMap&) { forget_session(); }

void PortalShortcuts::deliver(const QString& session, const QString& id, bool pressed) {
    // Signals from another session, or from before any session exists, are dropped.
    if (session.isEmpty() || session != session_) return;
    const std::string wanted = id.toStdString();
    // The callback receives the grab number and not the portal id; an id that no current binding
    // has is ignored.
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
