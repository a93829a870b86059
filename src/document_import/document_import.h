// Document import: the user picks files or one folder in a native dialog,
// the back end checks the pick against the limits below, opens every
// accepted document at once and holds it open in ImportSelection under an
// id, and later hands out each document's bytes once. The page extracts the
// text itself.
//
// Commands: pick_import_documents {folder} and read_import_document {id},
// both tasks whose dialog and disk work run on blocking threads of the pool.
// Touches the platform's file dialogs (platform/file_dialogs.h), the user's
// files read-only (platform/files.h) and ImportSelection, whose lock is held
// only to swap the map or take out one entry.
//
// Nothing is opened before it is known to be a regular file: the walk
// classifies every item without following links, FIFOs, sockets and devices
// are never documents, and a folder's documents are opened through the
// folder's own handle, so a name swapped for a link after the walk cannot
// lead outside the picked folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "document_import/import_selection.h"
#include "lib/command_table.h"
#include "platform/app.h"
#include "platform/file_dialogs.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/result.h"

namespace cvn::document_import {

inline constexpr std::size_t MAX_IMPORT_FILES = 30;
inline constexpr std::uint64_t MAX_IMPORT_FILE_BYTES = 52'428'800;  // 50 MiB
inline constexpr int MAX_FOLDER_DEPTH = 32;                          // levels below the picked folder
inline constexpr std::size_t MAX_FOLDER_ENTRIES = 2000;              // listing items of one walk

// The failure texts, each the whole answer.
inline constexpr const char* IMPORT_TOO_MANY_FILES = "import_too_many_files";
inline constexpr const char* IMPORT_FOLDER_TOO_LARGE = "import_folder_too_large";
inline constexpr const char* IMPORT_FILE_TOO_LARGE = "import_file_too_large";
inline constexpr const char* IMPORT_READ_FAILED = "import_read_failed";
inline constexpr const char* IMPORT_SELECTION_EXPIRED = "import_selection_expired";

// The one filter of the file dialog.
inline constexpr const char* DOCUMENT_FILTER_NAME = "PDF, DOCX, TXT, MD, HTML, JSON";
platform::FileFilter document_filter();  // pdf, docx, txt, md, html, json

// One picked document as the page gets it: {"id", "name"} in this order.
struct ImportedDocument {
    std::string id;
    std::string name;
};
OrderedJson to_json(const ImportedDocument& document);

// A document the walk found: its name inside the folder it was listed in,
// which stays open so that the document is opened through it.
struct FoundDocument {
    std::shared_ptr<platform::Folder> folder;
    std::string name;
};

// Walks `folder` (`depth` levels below the picked one) depth first, in
// listing order: every item counts toward MAX_FOLDER_ENTRIES on `counter`,
// links are skipped unfollowed, sub-folders are entered at once, and
// supported regular files are appended to `found`. Fails with one of the
// codes.
Status collect_folder_documents(const std::shared_ptr<platform::Folder>& folder, std::vector<FoundDocument>& found,
                                std::size_t& counter, int depth);

// The whole pick on the calling (blocking) thread: dialog, walk, limits,
// opening, and the swap of ImportSelection. Answers the JSON array of
// ImportedDocument or one of the codes.
Result<OrderedJson> pick_documents_blocking(platform::FileDialogs& dialogs, const std::string& owner, bool folder,
                                            ImportSelection& selection);

// Reads one taken-out document: at most MAX_IMPORT_FILE_BYTES + 1 bytes, then
// closes it.
Result<platform::Bytes> read_document_blocking(std::unique_ptr<platform::ReadOnlyFile> file);

// The command bodies: each answers through `reply` once, from a blocking
// thread of the pool.
void pick_import_documents(const lib::Reply& reply, platform::App& app, const std::string& owner, bool folder);
void read_import_document(const lib::Reply& reply, platform::App& app, const std::string& id,
                          const std::shared_ptr<ImportSelection>& selection);

Status register_document_import_commands(lib::CommandTable& table);

}  // namespace cvn::document_import
