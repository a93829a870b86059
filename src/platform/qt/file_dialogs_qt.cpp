/*
 * Runs a file pick from a worker thread. pick first checks for the desktop portal's file chooser,
 * then has the main thread open either that chooser or a Qt widget dialog, and blocks on a shared
 * Pending until something calls finish. Pending keeps only the first outcome, so a later answer,
 * the dialog's destruction or a shutdown is ignored once a result exists. open_ holds the picks on
 * the main thread so that shutdown can fail them and delete their dialogs.
 */
#include "platform/qt/file_dialogs_qt.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QPointer>
#include <QThread>
#include <QUrl>

#include "platform/qt/portal/portal_bus.h"
#include "platform/qt/portal/portal_file_chooser.h"
#include "platform/qt/qt_window.h"
#include "platform/qt/services/services.h"

namespace cvn::platform::qt {

// One pick: its waiting thread and the dialog that will answer it.
struct QtFileDialogs::Pending {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<PickOutcome> outcome;
    QPointer<QObject> dialog;  // main thread

    void finish(PickOutcome result) {
        std::lock_guard<std::mutex> lock(mutex);
        // Only the first outcome counts: finish can be reached from the dialog's answer, its
        // destroyed signal and shutdown, in any order.
        if (outcome) return;
        outcome.emplace(std::move(result));
        cv.notify_all();
    }
    bool finished() {
        std::lock_guard<std::mutex> lock(mutex);
        return outcome.has_value();
    }
    PickOutcome wait() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return outcome.has_value(); });
        return std::move(*outcome);
    }
};

namespace {

constexpr const char* SHUTTING_DOWN = "the application is shutting down";

// An empty optional means a cancel, as distinct from a fail with text or an accepted pick.
PickOutcome cancelled() { return std::optional<std::vector<PickedLocation>>{}; }

QFileDialog* open_widget_dialog(QWidget* parent, const FileDialogRequest& request,
                                const std::shared_ptr<QtFileDialogs::Pending>& pending) {
    auto* dialog = new QFileDialog(parent);
    // The dialog deletes itself after answering; the destroyed handler below then still runs, but
    // finish ignores it.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    // Modal only to its owner window when there is one; without an owner it blocks the whole
    // application.
    dialog->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    if (request.kind == FileDialogRequest::Kind::Folder) {
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
    } else {
        dialog->setFileMode(QFileDialog::ExistingFiles);
        QStringList filters;
        for (const FileFilter& filter : request.filters) filters << qt_name_filter(filter);
        if (!filters.isEmpty()) dialog->setNameFilters(filters);
    }
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, pending](int result) {
        if (result != QDialog::Accepted) return pending->finish(cancelled());
        std::vector<PickedLocation> picked;
        for (const QUrl& url : dialog->selectedUrls()) {
            PickedLocation location;
            location.location = url.toString().toStdString();
            // Only file URLs get a local_path, converted to the file system's encoding by
            // QFile::encodeName; other URLs keep just their location.
            if (url.isLocalFile()) location.local_path = QFile::encodeName(url.toLocalFile()).toStdString();
            picked.push_back(std::move(location));
        }
        pending->finish(std::optional<std::vector<PickedLocation>>(std::move(picked)));
    });
    // Its window went first (a no-op once the dialog has answered).
    QObject::connect(dialog, &QObject::destroyed,
                     [pending]() { pending->finish(fail("the file dialog was closed with its window")); });
    dialog->open();
    return dialog;
}

}  // namespace

QString case_insensitive_pattern(const std::string& extension) {
    QString pattern = QStringLiteral("*.");
    for (const QChar c : QString::fromStdString(extension)) {
        const QChar lower = c.toLower(), upper = c.toUpper();
        // Characters without case, such as digits, go in unchanged, so "mp3" becomes
        // "*.[mM][pP]3".
        if (lower == upper) pattern += c;
        else pattern += QLatin1Char('[') + lower + upper + QLatin1Char(']');
    }
    return pattern;
}

QString qt_name_filter(const FileFilter& filter) {
    QStringList patterns;
    for (const std::string& extension : filter.extensions) patterns << case_insensitive_pattern(extension);
    return QString::fromStdString(filter.name) + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) +
           QLatin1Char(')');
}

QtFileDialogs::QtFileDialogs(ServiceHost& host) : host_(host) {}

QtFileDialogs::~QtFileDialogs() = default;

PickOutcome QtFileDialogs::pick(const FileDialogRequest& request) {
    // The dialog answers through the main thread's event loop.
    const QCoreApplication* application = QCoreApplication::instance();
    if (!application) return fail("file dialogs need the application");
    // Waiting here would block the event loop that the dialog needs in order to answer, so the
    // pick would never return.
    if (QThread::currentThread() == application->thread()) return fail("a file dialog cannot wait on the main thread");

    // Asked here, where a slow bus blocks no one; the shutdown cuts it short.
    const std::stop_token stop = host_.app().tasks().stopping();
    const bool portal = portal_file_chooser_available(request.kind == FileDialogRequest::Kind::Folder,
                                                        FILE_CHOOSER_CHECK_MS, stop);
    // A stop during the portal check ends the pick before any dialog opens.
    if (stop.stop_requested()) return fail(SHUTTING_DOWN);
    auto pending = std::make_shared<Pending>();
    // A false result from run_on_main is treated as shutdown; otherwise this thread blocks until
    // the dialog's outcome arrives.
    if (!host_.app().run_on_main([&] { open_on_main(pending, request, portal); })) return fail(SHUTTING_DOWN);
    return pending->wait();
}

void QtFileDialogs::open_on_main(const std::shared_ptr<Pending>& pending, const FileDialogRequest& request,
                                 bool portal) {
    if (shut_down_) return pending->finish(fail(SHUTTING_DOWN));
    // Answered picks are pruned on each open, so open_ does not keep every past pick.
    open_.erase(std::remove_if(open_.begin(), open_.end(), [](const auto& p) { return p->finished(); }), open_.end());
    open_.push_back(pending);

    QtWindow* owner = host_.qt_window(request.owner);
    QWidget* parent = owner ? owner->widget() : nullptr;
    if (portal) {
        PortalPick pick;
        pick.folder = request.kind == FileDialogRequest::Kind::Folder;
        pick.parent_window = portal::parent_window(parent);
        pick.filters = request.filters;
        // The portal's callback feeds the same Pending as the widget dialog's signals.
        pending->dialog = open_portal_file_chooser(pick, [pending](PickOutcome outcome) {
            pending->finish(std::move(outcome));
        });
    } else {
        pending->dialog = open_widget_dialog(parent, request, pending);
    }
}

void QtFileDialogs::shutdown() {
    shut_down_ = true;
    for (const auto& pending : open_) {
        pending->finish(fail(SHUTTING_DOWN));
        // Deleting a widget dialog also fires its destroyed handler, whose fail comes second and
        // is ignored. A dialog that is already gone reads as null here.
        delete pending->dialog.data();
    }
    open_.clear();
}

}  // namespace cvn::platform::qt
