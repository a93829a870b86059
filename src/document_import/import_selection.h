// ImportSelection: the shared state of document import (registered second at
// start-up): the documents of the last successful pick, held open by id until
// each is read once, and the counter their ids come from. Only the import
// commands change it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/files.h"
#include "platform/poisonable.h"

namespace cvn::document_import {

// Document id ("1", "2", ...) -> open file. Removing or replacing an entry
// closes its file.
using ImportedFiles = std::unordered_map<std::string, std::unique_ptr<platform::ReadOnlyFile>>;

struct ImportSelection {
    Poisonable<ImportedFiles> documents;
    // The next document id; every accepted document takes one, and none is
    // given out twice. The selection lives as long as the process, so ids
    // are unique within it and a new process starts again at 1. Atomic and
    // outside the lock: concurrent picks never share an id.
    std::atomic<std::uint64_t> NEXT_IMPORT_ID{1};
};

}  // namespace cvn::document_import
