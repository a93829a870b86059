// Read-only access to the user's own files, as document import needs it:
// folders walked through open handles, and files opened only once they are
// known to be regular files, so that a FIFO, a socket or a device named like
// a document is never opened and a name swapped for a link while a walk runs
// cannot lead outside the walked folder.
//
// Names are the file system's bytes, not necessarily UTF-8. Every failure is
// the system's error text. Implemented in platform/linux/files_posix.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace cvn::platform {

using Bytes = std::vector<std::uint8_t>;

// One regular file, opened read-only. Other programs may still change,
// rename or delete it while it is held. Destroying it closes the file.
class ReadOnlyFile {
public:
    virtual ~ReadOnlyFile() = default;
    // The size when it was opened.
    virtual std::uint64_t size() const = 0;
    // Reads from the start of the file up to its end, at most `limit` bytes.
    virtual Result<Bytes> read_from_start(std::size_t limit) = 0;
};

struct OpenedFile {
    enum class Status {
        Opened,      // `file` is set
        NotRegular,  // a folder, link, FIFO, socket or device: left unopened
        Failed,      // `error` says why
    };
    Status status = Status::Failed;
    std::unique_ptr<ReadOnlyFile> file;
    std::string error;
};

enum class EntryKind { RegularFile, Folder, Link, Other };  // Other: FIFO, socket, device

struct FolderEntry {
    std::string name;
    EntryKind kind = EntryKind::Other;  // the entry itself: a link is never followed
};

// One open folder.
class Folder {
public:
    virtual ~Folder() = default;
    // The next item of the listing, in the order the system lists them
    // ("." and ".." left out); none at the end. An item whose kind cannot be
    // read is an error.
    virtual Result<std::optional<FolderEntry>> next_entry() = 0;
    // The item `name` of this folder; a link in its place is never followed.
    virtual Result<std::unique_ptr<Folder>> open_folder(const std::string& name) = 0;
    virtual OpenedFile open_file(const std::string& name) = 0;
};

// By path; links on the way and at the end are followed (the user chose the
// path). The file must still be a regular file.
Result<std::unique_ptr<Folder>> open_folder(const std::string& path);
OpenedFile open_file(const std::string& path);

}  // namespace cvn::platform
