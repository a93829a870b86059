// FileDialogs: the native dialogs in which the user picks files or one
// folder for the back end (document import). The page has no dialog of its
// own: its "dialog" service keeps refusing.
//
// A dialog has no title and no starting folder; the platform decides its look.
// It is owned by the window `owner` when that window and its native handle
// exist. pick() blocks its caller until the user has answered: call it from a
// blocking thread of the task pool, never from the main thread, where the
// platform opens the dialog.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace cvn::platform {

// One filter of a file dialog: its name as shown and the extensions it
// admits, without dots ("pdf"); matched in any letter case.
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct FileDialogRequest {
    enum class Kind { Files, Folder };
    Kind kind = Kind::Files;  // Files: any number of existing files; Folder: one folder
    std::string owner;        // label of the owning window
    std::vector<FileFilter> filters;  // Files only
};

// One picked location: its local path (bytes as the file system spells
// them), or none when the dialog gave a location that is no local file (a
// remote URL); `location` is what the dialog gave, for messages.
struct PickedLocation {
    std::optional<std::string> local_path;
    std::string location;
};

// The picked locations in the dialog's order, none when the user cancelled,
// or an error when the dialog could not be shown or failed.
using PickOutcome = Result<std::optional<std::vector<PickedLocation>>>;

class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    virtual PickOutcome pick(const FileDialogRequest& request) = 0;
};

}  // namespace cvn::platform
