/*
 * Opens the desktop portal's file chooser and turns its Response signal into a PickOutcome.
 * open_portal_file_chooser creates a PortalRequest, subscribes it to the predicted request path
 * before sending OpenFile, ends it if the portal leaves the bus, and listens again on the path the
 * call returns. finish() hands the outcome to the callback at most once, then schedules the
 * object's deletion; later signals find done_ empty and do nothing. The Filter types and their
 * D-Bus stream operators marshal the "filters" option as a(sa(us)).
 */
#include "platform/qt/portal/portal_file_chooser.h"

#include <mutex>
#include <utility>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QList>
#include <QPointer>
#include <QUrl>
#include <QVariantMap>

#include "platform/qt/file_dialogs_qt.h"
#include "platform/qt/portal/portal_bus.h"

namespace cvn::platform::qt::portal {

// The FileChooser's filter type a(sa(us)): a name and its rules, each a
// glob (type 0) or a MIME type (type 1).
struct FilterRule {
    uint type = 0;
    QString pattern;
};
struct Filter {
    QString name;
    QList<FilterRule> rules;
};
using Filters = QList<Filter>;

}  // namespace cvn::platform::qt::portal

// These let QVariant hold the filter types, which QVariant::fromValue(filters) needs.
Q_DECLARE_METATYPE(cvn::platform::qt::portal::FilterRule)
Q_DECLARE_METATYPE(cvn::platform::qt::portal::Filter)
Q_DECLARE_METATYPE(cvn::platform::qt::portal::Filters)

namespace cvn::platform::qt::portal {

// Field order must match the (us) signature.
QDBusArgument& operator<<(QDBusArgument& out, const FilterRule& rule) {
    out.beginStructure();
    out << rule.type << rule.pattern;
    out.endStructure();
    return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, FilterRule& rule) {
    in.beginStructure();
    in >> rule.type >> rule.pattern;
    in.endStructure();
    return in;
}
// The rule list streams through the FilterRule operators, so QList<FilterRule> must be registered
// as well.
QDBusArgument& operator<<(QDBusArgument& out, const Filter& filter) {
    out.beginStructure();
    out << filter.name << filter.rules;
    out.endStructure();
    return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, Filter& filter) {
    in.beginStructure();
    in >> filter.name >> filter.rules;
    in.endStructure();
    return in;
}

}  // namespace cvn::platform::qt::portal

namespace cvn::platform::qt {
namespace {

using portal::RESPONSE_CANCELLED;
using portal::RESPONSE_SUCCESS;
using portal::SERVICE;
const QString FILE_CHOOSER = QStringLiteral("org.freedesktop.portal.FileChooser");
// Folder picks need at least this version; file picks accept any version from 1.
constexpr uint FOLDER_VERSION = 3;  // the "directory" option

void register_types() {
    static std::once_flag once;
    // Registers once, even when the first calls come from several threads.
    std::call_once(once, [] {
        qDBusRegisterMetaType<portal::FilterRule>();
        qDBusRegisterMetaType<QList<portal::FilterRule>>();
        qDBusRegisterMetaType<portal::Filter>();
        qDBusRegisterMetaType<portal::Filters>();
    });
}

}  // namespace

PortalRequest::PortalRequest(std::function<void(PickOutcome)> done) : done_(std::move(done)) {}

// done_ still set means no answer was delivered; an empty handle_ means nothing was asked. Close
// is sent without waiting for a reply.
PortalRequest::~PortalRequest() {
    // Deleted before the answer: close the chooser on the desktop.
    if (done_ && !handle_.isEmpty())
        QDBusConnection::sessionBus().asyncCall(
            QDBusMessage::createMethodCall(SERVICE, handle_, portal::REQUEST, QStringLiteral("Close")));
}

void PortalRequest::listen(const QString& handle) {
    // listen() runs for the predicted path and again for the returned one; an equal path is
    // skipped so the slot is not connected twice. A different path replaces handle_, so Close goes
    // to the latest one.
    if (handle == handle_) return;
    handle_ = handle;
    QDBusConnection::sessionBus().connect(SERVICE, handle, portal::REQUEST, QStringLiteral("Response"), this,
                                          SLOT(response(uint, QVariantMap)));
}

void PortalRequest::finish(PickOutcome outcome) {
    // Only the first outcome counts.
    if (!done_) return;
    // done_ is emptied before the call, so re-entry finds nothing to do and the destructor sends
    // no Close; deleteLater() keeps this object alive while done runs.
    auto done = std::move(done_);
    done_ = nullptr;
    deleteLater();
    done(std::move(outcome));
}

void PortalRequest::response(uint code, const QVariantMap& results) {
    // Cancelling is not an error: an empty optional. Any other code, such as 2, is a failure.
    if (code == RESPONSE_CANCELLED) return finish(std::optional<std::vector<PickedLocation>>{});
    if (code != RESPONSE_SUCCESS) return finish(fail("the file chooser portal ended the dialog"));
    std::vector<PickedLocation> picked;
    // A missing "uris" gives an engaged optional that holds no locations.
    for (const QString& uri : results.value(QStringLiteral("uris")).toStringList()) {
        const QUrl url(uri);
        PickedLocation location;
        location.location = uri.toStdString();
        // The path's bytes as the URI spells them: a name that is not UTF-8
        // would not survive a detour through text.
        if (url.isLocalFile() && url.host().isEmpty())
            location.local_path = QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()).toStdString();
        picked.push_back(std::move(location));
    }
    finish(std::optional<std::vector<PickedLocation>>(std::move(picked)));
}

bool portal_file_chooser_available(bool folder, int timeout_ms, std::stop_token stop) {
    // A missing portal or a time-out reads as version 0 and always fails.
    return portal::interface_version(FILE_CHOOSER, timeout_ms, std::move(stop)) >= (folder ? FOLDER_VERSION : 1u);
}

QObject* open_portal_file_chooser(const PortalPick& pick, std::function<void(PickOutcome)> done) {
    register_types();
    // The request has no parent and deletes itself after finish(); a caller may delete it earlier
    // to close the dialog.
    auto* request = new PortalRequest(std::move(done));
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        // Here done runs before this function returns.
        request->finish(fail("no session bus"));
        return request;
    }

    // Listen before asking: the portal may answer before its reply arrives.
    // The request object's path is made of our bus name and the token.
    const QString token = portal::new_token();
    request->listen(portal::request_path(bus, token));

    // A portal that goes away never answers.
    auto* watcher = new QDBusServiceWatcher(SERVICE, bus, QDBusServiceWatcher::WatchForUnregistration, request);
    QObject::connect(watcher, &QDBusServiceWatcher::serviceUnregistered, request,
                     [request]() { request->finish(fail("the file chooser portal went away")); });

    QVariantMap options;
    options.insert(QStringLiteral("handle_token"), token);
    options.insert(QStringLiteral("modal"), true);
    // File picks allow several files; a folder pick allows one folder.
    options.insert(QStringLiteral("multiple"), !pick.folder);
    if (pick.folder) {
        options.insert(QStringLiteral("directory"), true);
    } else if (!pick.filters.empty()) {
        portal::Filters filters;
        for (const FileFilter& filter : pick.filters) {
            portal::Filter entry{QString::fromStdString(filter.name), {}};
            for (const std::string& extension : filter.extensions)
                entry.rules.push_back({0, case_insensitive_pattern(extension)});
            filters.push_back(entry);
        }
        options.insert(QStringLiteral("filters"), QVariant::fromValue(filters));
    }

    QDBusMessage call = QDBusMessage::createMethodCall(SERVICE, portal::OBJECT, FILE_CHOOSER, QStringLiteral("OpenFile"));
    // OpenFile takes parent window, title and options, in that order.
    call << pick.parent_window << QString() << options;  // no title
    auto* pending = new QDBusPendingCallWatcher(bus.asyncCall(call), request);
    QObject::connect(pending, &QDBusPendingCallWatcher::finished, request, [request](QDBusPendingCallWatcher* w) {
        // A successful reply carries the request's object path.
        const QDBusPendingReply<QDBusObjectPath> reply = *w;
        w->deleteLater();
        // The request, and the watchers parented to it, go once finish() has scheduled the
        // deletion.
        if (reply.isError()) return request->finish(fail("the file chooser portal refused the dialog"));
        // Portals before version 0.9 chose the path themselves.
        request->listen(reply.value().path());
    });
    return request;
}

}  // namespace cvn::platform::qt
