// ImportSelection: the shared state of document import (registered second at
// start-up): the documents of the last successful pick, held open by id until
// each is read once. Only the import commands change it.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "platform/poisonable.h"

namespace cvn::document_import {

// One picked document, opened read-only. The import module derives the real
// handle; destroying it closes the file.
class ImportedFile {
public:
    virtual ~ImportedFile() = default;
};

// Document id ("1", "2", ...) -> open file. Removing or replacing an entry
// closes its file.
using ImportedFiles = std::unordered_map<std::string, std::unique_ptr<ImportedFile>>;

struct ImportSelection {
    Poisonable<ImportedFiles> documents;
};

}  // namespace cvn::document_import
