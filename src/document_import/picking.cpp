// The pick: dialog, folder walk, limits and opening; and the read of one
// document.
#include <optional>
#include <utility>

#include "document_import/document_import.h"
#include "document_import/document_names.h"

namespace cvn::document_import {
namespace {

// A path to open: relative to `folder` when the walk found it, else as the
// dialog gave it.
struct Candidate {
    std::shared_ptr<platform::Folder> folder;
    std::string path;
};

Result<std::vector<Candidate>> picked_paths(platform::FileDialogs& dialogs, const std::string& owner, bool folder) {
    platform::FileDialogRequest request;
    request.owner = owner;
    if (folder) {
        request.kind = platform::FileDialogRequest::Kind::Folder;
    } else {
        request.kind = platform::FileDialogRequest::Kind::Files;
        request.filters = {document_filter()};
    }
    platform::PickOutcome outcome = dialogs.pick(request);
    // The dialog's own reason never reaches the page.
    if (!outcome) return fail(IMPORT_READ_FAILED);
    if (!outcome.value()) return std::vector<Candidate>{};  // cancelled
    const std::vector<platform::PickedLocation>& picked = *outcome.value();

    std::vector<Candidate> candidates;
    for (const auto& location : picked) {
        if (!location.local_path) return fail(IMPORT_READ_FAILED);
        candidates.push_back({nullptr, *location.local_path});
    }
    if (!folder) {
        // Every picked path counts, also those that are skipped below.
        if (candidates.size() > MAX_IMPORT_FILES) return fail(IMPORT_TOO_MANY_FILES);
        return candidates;
    }
    if (candidates.empty()) return candidates;

    // The picked folder itself may be reached through a link: the user chose it.
    auto root = platform::open_folder(candidates.front().path);
    if (!root) return fail(IMPORT_READ_FAILED);
    std::vector<FoundDocument> found;
    std::size_t counter = 0;
    if (auto walked = collect_folder_documents(std::shared_ptr<platform::Folder>(std::move(root).value()), found,
                                               counter, 0);
        !walked)
        return fail(walked.error());
    std::vector<Candidate> documents;
    for (auto& document : found) documents.push_back({std::move(document.folder), std::move(document.name)});
    return documents;
}

}  // namespace

platform::FileFilter document_filter() {
    return {DOCUMENT_FILTER_NAME, {"pdf", "docx", "txt", "md", "html", "json"}};
}

OrderedJson to_json(const ImportedDocument& document) {
    OrderedJson out = OrderedJson::object();
    out["id"] = document.id;
    out["name"] = document.name;
    return out;
}

Status collect_folder_documents(const std::shared_ptr<platform::Folder>& folder, std::vector<FoundDocument>& found,
                                std::size_t& counter, int depth) {
    if (depth > MAX_FOLDER_DEPTH) return fail(IMPORT_FOLDER_TOO_LARGE);
    for (;;) {
        auto next = folder->next_entry();
        // A listing that breaks off counts as an item that cannot be read.
        if (next && !next.value()) return {};
        if (++counter > MAX_FOLDER_ENTRIES) return fail(IMPORT_FOLDER_TOO_LARGE);
        if (!next) return fail(IMPORT_READ_FAILED);
        const platform::FolderEntry& entry = *next.value();
        switch (entry.kind) {
        case platform::EntryKind::Link: break;  // never followed
        case platform::EntryKind::Folder: {
            auto child = folder->open_folder(entry.name);
            if (!child) return fail(IMPORT_READ_FAILED);
            if (auto walked = collect_folder_documents(std::shared_ptr<platform::Folder>(std::move(child).value()),
                                                       found, counter, depth + 1);
                !walked)
                return walked;
            break;
        }
        case platform::EntryKind::RegularFile:
            if (!is_supported_document(entry.name)) break;
            found.push_back({folder, entry.name});
            if (found.size() > MAX_IMPORT_FILES) return fail(IMPORT_TOO_MANY_FILES);
            break;
        case platform::EntryKind::Other: break;  // FIFOs, sockets and devices are no documents
        }
    }
}

Result<OrderedJson> pick_documents_blocking(platform::FileDialogs& dialogs, const std::string& owner, bool folder,
                                            ImportSelection& selection) {
    auto candidates = picked_paths(dialogs, owner, folder);
    if (!candidates) return fail(candidates.error());

    // On any failure below, `fresh` closes what this pick opened; the ids it
    // took stay used.
    ImportedFiles fresh;
    OrderedJson answer = OrderedJson::array();
    for (const Candidate& candidate : candidates.value()) {
        if (!is_supported_document(candidate.path)) continue;
        platform::OpenedFile opened =
            candidate.folder ? candidate.folder->open_file(candidate.path) : platform::open_file(candidate.path);
        if (opened.status == platform::OpenedFile::Status::Failed) return fail(IMPORT_READ_FAILED);
        if (opened.status == platform::OpenedFile::Status::NotRegular) return fail(IMPORT_FILE_TOO_LARGE);
        if (opened.file->size() > MAX_IMPORT_FILE_BYTES) return fail(IMPORT_FILE_TOO_LARGE);
        const std::string id = std::to_string(selection.NEXT_IMPORT_ID.fetch_add(1));
        answer.push_back(to_json(ImportedDocument{id, document_name(candidate.path)}));
        fresh.emplace(id, std::move(opened.file));
    }

    {
        auto documents = selection.documents.lock();
        if (!documents) return fail(IMPORT_READ_FAILED);
        std::swap(**documents, fresh);
    }
    // `fresh` now holds the previous selection: its files close here, outside the lock.
    return answer;
}

Result<platform::Bytes> read_document_blocking(std::unique_ptr<platform::ReadOnlyFile> file) {
    auto bytes = file->read_from_start(static_cast<std::size_t>(MAX_IMPORT_FILE_BYTES) + 1);
    file.reset();
    if (!bytes) return fail(IMPORT_READ_FAILED);
    // The file grew past the limit after it was picked.
    if (bytes.value().size() > MAX_IMPORT_FILE_BYTES) return fail(IMPORT_FILE_TOO_LARGE);
    return bytes;
}

}  // namespace cvn::document_import
