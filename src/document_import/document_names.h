// What a picked path is called and whether it is a document the importer
// takes: pure functions on the path's bytes (POSIX paths, "/" separated, not
// necessarily UTF-8).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cvn::document_import {

// The extensions of supported documents, lower case.
inline constexpr std::string_view SUPPORTED_EXTENSIONS[] = {"md", "txt", "pdf", "docx", "html", "json"};

// The path's last component ("a.md" of "/x/a.md", "b" of "/x/b/"); none for
// "/", "" and a path ending in "..".
std::optional<std::string_view> last_component(std::string_view path);

// The text after the last "." of the last component; none when there is no
// dot, and for a name that begins with "." and has no other (".bashrc").
std::optional<std::string_view> extension(std::string_view path);

// Whether the extension is valid UTF-8 and, lower-cased by Unicode rules, one
// of SUPPORTED_EXTENSIONS.
bool is_supported_document(std::string_view path);

// The document's name as the page sees it: the last component as UTF-8, each
// ill-formed sequence replaced by U+FFFD; empty when there is none.
std::string document_name(std::string_view path);

// `bytes` as UTF-8, each maximal ill-formed subpart replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace cvn::document_import
