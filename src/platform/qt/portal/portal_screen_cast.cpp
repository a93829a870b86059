/*
 * Runs the portal's ScreenCast conversation on the home object's thread and hands the outcome to
 * waiting threads as a ScreenCastShare: monitor streams, a PipeWire descriptor and an eventfd that
 * marks its end. share() queries the portal without the lock, then under State's mutex starts a
 * numbered attempt or joins the running one, and waits until answered reaches that number. Each
 * ScreenCastConversation chains CreateSession, SelectSources, Start and OpenPipeWireRemote under a
 * timer, and finish() publishes the outcome into State. drop() and close() end a share; its
 * conversation then closes the portal session and deletes itself.
 */
#include "platform/qt/portal/portal_screen_cast.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantMap>

#include "platform/linux/pipewire_frame.h"
#include "platform/qt/portal/portal_bus.h"
#include "platform/qt/portal/screen_cast_conversation.h"

namespace cvn::platform::qt {
namespace {

// Bit values of the portal's ScreenCast interface: the monitor source type, the hidden cursor
// mode, and persisting while the application runs.
const QString SCREEN_CAST = QStringLiteral("org.freedesktop.portal.ScreenCast");
constexpr uint SOURCE_MONITOR = 1;
constexpr uint CURSOR_HIDDEN = 1;
constexpr uint PERSIST_WHILE_RUNNING = 1;
constexpr uint RESTORE_VERSION = 4;  // restore tokens and persist_mode

std::string failed_text(const QString& what) {
    return QStringLiteral("The desktop portal could not share the screen (%1): no screenshot was taken.")
        .arg(what)
        .toStdString();
}

// (ii) as the portal sends positions and sizes.
std::optional<std::pair<int, int>> int_pair(const QVariant& value) {
    // None unless the variant holds a D-Bus struct of two int32, so an absent or differently typed
    // property leaves the stream's fields unset.
    if (!value.canConvert<QDBusArgument>()) return std::nullopt;
    const QDBusArgument arg = value.value<QDBusArgument>();
    if (arg.currentSignature() != QLatin1String("(ii)")) return std::nullopt;
    int a = 0, b = 0;
    arg.beginStructure();
    arg >> a >> b;
    arg.endStructure();
    return std::make_pair(a, b);
}

// The "streams" result a(ua{sv}).
std::vector<ScreenCastStream> read_streams(const QVariant& value) {
    // Any other signature gives no streams, which started() reports as an empty share.
    std::vector<ScreenCastStream> out;
    if (!value.canConvert<QDBusArgument>()) return out;
    const QDBusArgument arg = value.value<QDBusArgument>();
    if (arg.currentSignature() != QLatin1String("a(ua{sv})")) return out;
    arg.beginArray();
    while (!arg.atEnd()) {
        uint node = 0;
        QVariantMap properties;
        arg.beginStructure();
        arg >> node >> properties;
        arg.endStructure();
        ScreenCastStream stream;
        stream.node_id = node;
        stream.id = properties.value(QStringLiteral("id")).toString().toStdString();
        if (auto position = int_pair(properties.value(QStringLiteral("position")))) {
            stream.x = position->first;
            stream.y = position->second;
        }
        if (auto size = int_pair(properties.value(QStringLiteral("size")))) {
            stream.width = size->first;
            stream.height = size->second;
        }
        // A stream without source_type counts as a monitor; other sources are left out.
        const uint type = properties.value(QStringLiteral("source_type"), SOURCE_MONITOR).toUInt();
        if (type == SOURCE_MONITOR) out.push_back(std::move(stream));
    }
    arg.endArray();
    return out;
}

}  // namespace

// The eventfd starts at zero, meaning not ended; if it cannot be made, ended_fd_ is negative and
// ended() reports the share as ended at once.
ScreenCastShare::ScreenCastShare(std::vector<ScreenCastStream> streams, int remote_fd)
    : streams_(std::move(streams)), remote_fd_(remote_fd), ended_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ScreenCastShare::~ScreenCastShare() {
    connection_.reset();  // before the descriptor it watches
    // remote_fd_ is -1 once connection() has handed it on, so it is closed here only if no
    // connection was ever opened.
    if (remote_fd_ >= 0) close(remote_fd_);
    if (ended_fd_ >= 0) close(ended_fd_);
}

// Opens lazily under the mutex, so concurrent callers share one connection; the descriptor is
// handed over once, so after a failed open every later call returns the stored error.
Result<pipewire::Connection*> ScreenCastShare::connection(std::chrono::milliseconds timeout) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection_) return connection_.get();
    if (remote_fd_ < 0) return fail(connect_error_);
    auto made = pipewire::Connection::open(std::exchange(remote_fd_, -1), ended_fd_, timeout);
    if (!made) {
        connect_error_ = made.error();
        return fail(connect_error_);
    }
    connection_ = std::move(made).value();
    return connection_.get();
}

bool ScreenCastShare::ended() const {
    // Zero timeout: the descriptor is readable as soon as end() has written, and a missing eventfd
    // counts as ended.
    pollfd p{ended_fd_, POLLIN, 0};
    return ended_fd_ < 0 || poll(&p, 1, 0) > 0;
}

void ScreenCastShare::end() const {
    // Each call adds one to the counter, so ending twice leaves the share ended; the write never
    // blocks and its result is ignored.
    const std::uint64_t one = 1;
    if (ended_fd_ >= 0) (void)!write(ended_fd_, &one, sizeof one);
}

// Held through shared_ptr by the owner, waiting threads, queued calls and conversations, so it
// outlives PortalScreenCast while any of them remains. Equal asked and answered mean no attempt is
// running.
struct PortalScreenCast::State {
    std::mutex mutex;
    std::condition_variable changed;
    ScreenCastTimeouts timeouts;
    std::shared_ptr<ScreenCastShare> share;
    int asked = 0;     // the number of the last attempt started
    int answered = 0;  // the number of the last attempt finished
    std::string failure;  // of the last finished attempt, when it failed
    QString restore_token;
    uint version = 0;
    bool cursor_hidden = false;
    QPointer<QObject> home;  // main thread; null once the owner is gone
    QPointer<QObject> live;  // the conversation of the current attempt or share
    bool closed = false;
    std::stop_source stop;  // raised by close(): the portal questions of share() end
};

ScreenCastConversation::ScreenCastConversation(std::shared_ptr<PortalScreenCast::State> state, int attempt,
                                               QObject* parent)
    : QObject(parent), state_(std::move(state)), attempt_(attempt), bus_(QDBusConnection::sessionBus()) {
    // The single-shot timer bounds each step; the watcher ends the conversation when the portal
    // service leaves the bus.
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] { finish(fail(SCREEN_CAST_LATE_TEXT)); });
    auto* watcher = new QDBusServiceWatcher(portal::SERVICE, bus_, QDBusServiceWatcher::WatchForUnregistration, this);
    connect(watcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
        session_.clear();  // gone with the portal
        finish(fail(SCREEN_CAST_ENDED_TEXT));
    });
}

void ScreenCastConversation::begin() {
    QVariantMap options;
    options.insert(QStringLiteral("session_handle_token"), portal::new_token());
    ask(QStringLiteral("CreateSession"), {}, options, state_->timeouts.call, &ScreenCastConversation::created);
}

void ScreenCastConversation::close_share() { finish(fail(SCREEN_CAST_ENDED_TEXT)); }

// Moves the Response subscription from the old request path to the new one; an empty path only
// unsubscribes.
void ScreenCastConversation::listen(const QString& request) {
    if (!request_.isEmpty())
        bus_.disconnect(portal::SERVICE, request_, portal::REQUEST, QStringLiteral("Response"), this,
                        SLOT(response(uint, QVariantMap)));
    request_ = request;
    if (!request_.isEmpty())
        bus_.connect(portal::SERVICE, request_, portal::REQUEST, QStringLiteral("Response"), this,
                     SLOT(response(uint, QVariantMap)));
}

void ScreenCastConversation::response(uint code, const QVariantMap& results) {
    // step_ is null when no question is out, so late or repeated Response signals are ignored.
    if (!step_) return;
    timer_.stop();
    listen(QString());
    // The step is taken and the request forgotten before it runs, since the step may ask the next
    // question and set both anew.
    auto step = std::exchange(step_, nullptr);
    // Cancelled means the user refused; any other non-success code is reported as a generic portal
    // failure.
    if (code == portal::RESPONSE_CANCELLED) return finish(fail(SCREEN_CAST_REFUSED_TEXT));
    if (code != portal::RESPONSE_SUCCESS) return finish(fail(failed_text(QStringLiteral("the request ended"))));
    (this->*step)(results);
}

void ScreenCastConversation::session_closed(const QVariantMap&) {
    // Cleared so finish() neither unsubscribes from nor closes a session the portal has already
    // closed.
    session_.clear();
    finish(fail(SCREEN_CAST_ENDED_TEXT));
}

void ScreenCastConversation::ask(const QString& method, const QList<QVariant>& leading, QVariantMap options,
                                 std::chrono::milliseconds timeout, Step next) {
    // The handle_token fixes the request path in advance, which lets listen() subscribe before the
    // call is sent.
    const QString token = portal::new_token();
    options.insert(QStringLiteral("handle_token"), token);
    // Listen before asking: the portal may answer before its reply arrives.
    listen(portal::request_path(bus_, token));
    step_ = next;
    // One timer covers both the method's reply and the Response; the same timeout bounds the bus
    // call.
    timer_.start(timeout);
    QDBusMessage call = QDBusMessage::createMethodCall(portal::SERVICE, portal::OBJECT, SCREEN_CAST, method);
    QList<QVariant> arguments = leading;
    arguments << options;
    call.setArguments(arguments);
    auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call, int(timeout.count())), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this, method](QDBusPendingCallWatcher* w) {
        const QDBusPendingReply<QDBusObjectPath> reply = *w;
        w->deleteLater();
        // A reply after finish() is ignored; a failed call ends the attempt with the method's name
        // and the bus error.
        if (!step_) return;
        if (reply.isError()) return finish(fail(failed_text(method + QStringLiteral(": ") + reply.error().message())));
        // Portals before version 0.9 chose the request's path themselves.
        if (reply.value().path() != request_) listen(reply.value().path());
    });
}

void ScreenCastConversation::created(const QVariantMap& results) {
    session_ = results.value(QStringLiteral("session_handle")).toString();
    if (session_.isEmpty()) return finish(fail(failed_text(QStringLiteral("no session"))));
    // Subscribed to Closed, so the portal closing the session ends the conversation.
    bus_.connect(portal::SERVICE, session_, portal::SESSION, QStringLiteral("Closed"), this,
                 SLOT(session_closed(QVariantMap)));
    QVariantMap options;
    options.insert(QStringLiteral("types"), SOURCE_MONITOR);
    options.insert(QStringLiteral("multiple"), true);
    if (state_->cursor_hidden) options.insert(QStringLiteral("cursor_mode"), CURSOR_HIDDEN);
    // persist_mode and restore_token are sent only from interface version 4; the token is read
    // under the mutex because share() may clear it on another thread.
    if (state_->version >= RESTORE_VERSION) {
        options.insert(QStringLiteral("persist_mode"), PERSIST_WHILE_RUNNING);
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->restore_token.isEmpty()) options.insert(QStringLiteral("restore_token"), state_->restore_token);
    }
    ask(QStringLiteral("SelectSources"), {QVariant::fromValue(QDBusObjectPath(session_))}, options,
        state_->timeouts.call, &ScreenCastConversation::selected);
}

// The sources are chosen; Start, the step that asks the user, gets the separate start timeout.
void ScreenCastConversation::selected(const QVariantMap&) {
    // The question opens over the application, not under its toolbar.
    ask(QStringLiteral("Start"),
        {QVariant::fromValue(QDBusObjectPath(session_)), portal::parent_window(QApplication::activeWindow())}, {},
        state_->timeouts.start, &ScreenCastConversation::started);
}

void ScreenCastConversation::started(const QVariantMap& results) {
    std::vector<ScreenCastStream> streams = read_streams(results.value(QStringLiteral("streams")));
    // A new restore token is kept even when no monitor stream came back.
    if (results.contains(QStringLiteral("restore_token"))) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->restore_token = results.value(QStringLiteral("restore_token")).toString();
    }
    if (streams.empty()) return finish(fail(SCREEN_CAST_EMPTY_TEXT));
    QDBusMessage call =
        QDBusMessage::createMethodCall(portal::SERVICE, portal::OBJECT, SCREEN_CAST, QStringLiteral("OpenPipeWireRemote"));
    call << QVariant::fromValue(QDBusObjectPath(session_)) << QVariantMap();
    // OpenPipeWireRemote answers directly, not through a request, so opening_ marks it pending and
    // the timer bounds it.
    opening_ = true;
    timer_.start(state_->timeouts.call);
    auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call, int(state_->timeouts.call.count())), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this,
            [this, streams = std::move(streams)](QDBusPendingCallWatcher* w) mutable {
                const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
                w->deleteLater();
                // finish() clears opening_, so a reply after a timeout or close is dropped.
                if (!opening_) return;
                opening_ = false;
                timer_.stop();
                if (reply.isError() || !reply.value().isValid())
                    return finish(fail(failed_text(QStringLiteral("no PipeWire connection"))));
                // The duplicate outlives the reply's own descriptor; F_DUPFD_CLOEXEC with 3 makes
                // it close-on-exec and places it above the standard streams.
                const int fd = fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 3);
                if (fd < 0) return finish(fail(failed_text(QStringLiteral("no PipeWire connection"))));
                finish(std::make_shared<ScreenCastShare>(std::move(streams), fd));
            });
}

// The first call publishes the attempt's outcome; any later call means the published share is
// ending.
void ScreenCastConversation::finish(Result<std::shared_ptr<ScreenCastShare>> outcome) {
    step_ = nullptr;
    opening_ = false;
    timer_.stop();
    if (!request_.isEmpty()) {
        // An outstanding request is closed so the portal drops its dialog.
        bus_.asyncCall(QDBusMessage::createMethodCall(portal::SERVICE, request_, portal::REQUEST, QStringLiteral("Close")));
        listen(QString());
    }
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!answered_) {
            answered_ = true;
            // Only an attempt newer than the last answered one writes the shared result, so a late
            // conversation cannot replace a newer answer: with answered at 3, attempt 2 records
            // nothing.
            if (state_->answered < attempt_) {
                state_->answered = attempt_;
                state_->failure = outcome ? std::string() : outcome.error();
                state_->share = outcome ? outcome.value() : nullptr;
            }
            share_ = outcome ? outcome.value() : nullptr;
            state_->changed.notify_all();
            // On success the conversation stays alive with its session open, holding the share
            // until it ends.
            if (outcome) return;
        } else {
            // The share ends.
            if (state_->share == share_) state_->share = nullptr;
            if (share_) share_->end();
        }
    }
    if (!session_.isEmpty()) {
        bus_.disconnect(portal::SERVICE, session_, portal::SESSION, QStringLiteral("Closed"), this,
                        SLOT(session_closed(QVariantMap)));
        bus_.asyncCall(QDBusMessage::createMethodCall(portal::SERVICE, session_, portal::SESSION, QStringLiteral("Close")));
        session_.clear();
    }
    // Ends the share so holders see ended(), then the conversation deletes itself; a failure
    // reaches here on its first call.
    if (share_) share_->end();
    deleteLater();
}

PortalScreenCast::PortalScreenCast(ScreenCastTimeouts timeouts)
    : timeouts_(timeouts), state_(std::make_shared<State>()) {
    state_->timeouts = timeouts;
    // Conversations are made children of home, so deleting home in close() deletes any still
    // running; the queued calls run in home's thread.
    state_->home = new QObject();
}

PortalScreenCast::~PortalScreenCast() { close(); }

void PortalScreenCast::close() {
    // Raised first; share() checks it after its portal queries and then gives up.
    state_->stop.request_stop();
    QObject* home = nullptr;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // Setting closed and notifying wakes every thread waiting in share(), each of which then
        // fails.
        state_->closed = true;
        home = state_->home;
        state_->home = nullptr;
        if (state_->share) state_->share->end();
        state_->share = nullptr;
        state_->changed.notify_all();
    }
    // The live conversation closes its session before home, its parent, is deleted.
    if (auto* live = qobject_cast<ScreenCastConversation*>(state_->live.data())) live->close_share();
    delete home;  // and the conversation with it
}

std::shared_ptr<const ScreenCastShare> PortalScreenCast::current() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Never starts an attempt: null when closed, when there is no share, or when it has ended.
    if (state_->closed || !state_->share || state_->share->ended()) return nullptr;
    return state_->share;
}

// Returns the running share if there is one; otherwise it queries the portal without the lock,
// then starts a numbered attempt on home's thread or joins the running one, and waits for its
// answer.
Result<std::shared_ptr<const ScreenCastShare>> PortalScreenCast::share(bool afresh) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->closed) return fail("the application is closing");
        if (state_->share && !state_->share->ended()) return std::shared_ptr<const ScreenCastShare>(state_->share);
    }
    const int call_ms = int(timeouts_.call.count());
    const std::stop_token stop = state_->stop.get_token();
    // Each query may block up to the call timeout; without a session bus the version is 0, and the
    // share fails as missing.
    const uint version = portal::has_session_bus() ? portal::interface_version(SCREEN_CAST, call_ms, stop) : 0;
    const uint sources =
        version > 0 ? portal::uint_property(SCREEN_CAST, QStringLiteral("AvailableSourceTypes"), call_ms, stop) : 0;
    const uint cursors = (sources & SOURCE_MONITOR)
                             ? portal::uint_property(SCREEN_CAST, QStringLiteral("AvailableCursorModes"), call_ms, stop)
                             : 0;
    if (stop.stop_requested()) return fail("the application is closing");
    if (!(sources & SOURCE_MONITOR)) return fail(SCREEN_CAST_MISSING_TEXT);
    const bool cursor_hidden = cursors & CURSOR_HIDDEN;

    std::unique_lock<std::mutex> lock(state_->mutex);
    if (state_->closed) return fail("the application is closing");
    // Checked again, since another thread may have got a share while this one queried.
    if (state_->share && !state_->share->ended()) return std::shared_ptr<const ScreenCastShare>(state_->share);
    if (state_->answered == state_->asked) {
        // Nobody is asking: ask.
        state_->share = nullptr;
        state_->version = version;
        state_->cursor_hidden = cursor_hidden;
        // afresh counts only when this call starts the attempt; a caller that joins a running
        // attempt gets that attempt's outcome as it is.
        if (afresh) state_->restore_token.clear();
        const int attempt = ++state_->asked;
        std::shared_ptr<State> state = state_;
        // Queued to home's thread, where the conversation is created as home's child and lives.
        QMetaObject::invokeMethod(
            state_->home.data(),
            [state, attempt] {
                auto* conversation = new ScreenCastConversation(state, attempt, state->home.data());
                state->live = conversation;
                conversation->begin();
            },
            Qt::QueuedConnection);
    }
    // Thread A finds asked = answered = 0 and starts attempt 1; thread B, arriving before the
    // answer, finds asked 1 and answered 0, and waits for attempt 1 too.
    const int attempt = state_->asked;
    // The conversation's own timers answer first; this only keeps a stuck
    // main thread from holding the caller.
    const auto longest = timeouts_.call * 4 + timeouts_.start + std::chrono::seconds(2);
    if (!state_->changed.wait_for(lock, longest, [&] { return state_->closed || state_->answered >= attempt; }))
        return fail(SCREEN_CAST_LATE_TEXT);
    if (state_->closed) return fail("the application is closing");
    if (state_->answered == attempt && state_->share) return std::shared_ptr<const ScreenCastShare>(state_->share);
    // answered beyond this attempt means a newer one replaced it, which is reported as ended.
    return fail(state_->answered == attempt ? state_->failure : SCREEN_CAST_ENDED_TEXT);
}

void PortalScreenCast::drop(const std::shared_ptr<const ScreenCastShare>& share) {
    if (!share) return;
    // Ended first, so any thread holding it sees ended() at once.
    share->end();
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->share == share) state_->share = nullptr;
    // After close() there is no home to run the closing on.
    if (!state_->home) return;
    std::shared_ptr<State> state = state_;
    QMetaObject::invokeMethod(
        state_->home.data(),
        [state, dropped = std::weak_ptr<const ScreenCastShare>(share)] {
            auto* live = qobject_cast<ScreenCastConversation*>(state->live.data());
            const auto share = dropped.lock();
            if (live && share && live->holds(share.get())) live->close_share();
        },
        Qt::QueuedConnection);
}

}  // namespace cvn::platform::qt

