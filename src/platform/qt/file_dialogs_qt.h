// QtFileDialogs: FileDialogs on Qt. A pick waits on its (blocking) thread
// while the dialog runs on the main thread, opened there without a nested
// event loop: the desktop portal's file chooser where the session has one
// (portal_file_chooser.h), else Qt's own widget dialog. Both are owned by the
// calling window when it exists.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include "platform/file_dialogs.h"

namespace cvn::platform::qt {

class ServiceHost;

class QtFileDialogs : public FileDialogs {
public:
    explicit QtFileDialogs(ServiceHost& host);
    ~QtFileDialogs() override;

    // Any thread but the main one.
    PickOutcome pick(const FileDialogRequest& request) override;
    // Main thread, before the windows go: closes every open dialog, whose
    // picks then fail, as do all later ones.
    void shutdown();

    struct Pending;

private:
    void open_on_main(const std::shared_ptr<Pending>& pending, const FileDialogRequest& request, bool portal);

    ServiceHost& host_;
    // Main thread only.
    std::vector<std::shared_ptr<Pending>> open_;
    bool shut_down_ = false;
};

// "*.[pP][dD][fF]" for "pdf": some dialogs match patterns by letter case.
QString case_insensitive_pattern(const std::string& extension);
// The filter as Qt's dialogs take it: "PDF, DOCX (*.[pP][dD][fF] *.[dD][oO][cC][xX])".
QString qt_name_filter(const FileFilter& filter);

}  // namespace cvn::platform::qt
