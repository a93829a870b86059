// The desktop portal's file chooser (org.freedesktop.portal.FileChooser on
// the session bus). Where the desktop provides one, file dialogs are the
// desktop's own through it; elsewhere Qt's widget dialog serves
// (file_dialogs_qt.h).
#pragma once

#include <functional>
#include <stop_token>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariantMap>

#include "platform/file_dialogs.h"

namespace cvn::platform::qt {

struct PortalPick {
    bool folder = false;
    QString parent_window;  // "x11:<window id in hex>", or empty for none
    std::vector<FileFilter> filters;
};

// Blocks up to `timeout_ms`, or until `stop`; any thread but the main one.
// Whether the session's portal offers a file chooser that can serve the pick
// (choosing a folder needs version 3 of the interface).
inline constexpr int FILE_CHOOSER_CHECK_MS = 3000;
bool portal_file_chooser_available(bool folder, int timeout_ms = FILE_CHOOSER_CHECK_MS, std::stop_token stop = {});

// Main thread. Opens the chooser; `done` runs once, on the main thread, with
// the picked locations (none: cancelled) or the failure. The returned object
// lives until then; deleting it earlier closes the chooser without calling
// `done`.
QObject* open_portal_file_chooser(const PortalPick& pick, std::function<void(PickOutcome)> done);

// One OpenFile interaction, answered by the Response signal of the portal's
// request object (an implementation detail of open_portal_file_chooser).
class PortalRequest : public QObject {
    Q_OBJECT
public:
    explicit PortalRequest(std::function<void(PickOutcome)> done);
    ~PortalRequest() override;
    // Listens to the request object at `handle`.
    void listen(const QString& handle);
    // Answers once and deletes itself later.
    void finish(PickOutcome outcome);

public Q_SLOTS:
    void response(uint code, const QVariantMap& results);

private:
    std::function<void(PickOutcome)> done_;
    QString handle_;
};

}  // namespace cvn::platform::qt
