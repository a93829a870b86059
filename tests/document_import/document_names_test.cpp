// Which picked paths are documents, and what the page calls them.
#include <gtest/gtest.h>

#include <string>

#include "document_import/document_names.h"

namespace cvn::document_import {
namespace {

TEST(DocumentNames, SupportedDocumentsByExtension) {
    const struct {
        std::string path;
        bool supported;
    } cases[] = {
        {"/d/notes.md", true},
        {"/d/NOTES.MD", true},
        {"/d/cv.Pdf", true},
        {"/d/data.JSON", true},
        {"/d/a.docx", true},
        {"/d/page.HtMl", true},
        {"/d/a.txt", true},
        {"/d/a.md.txt", true},
        {"/d/..md", true},  // a leading dot and one more: the extension is "md"
        {"/d/\xFF\xFE.md", true},  // the stem need not be UTF-8
        {"/d/.md", false},  // a leading dot alone: no extension
        {"/d/.bashrc", false},
        {"/d/a.tar.gz", false},
        {"/d/a.markdown", false},
        {"/d/a.htm", false},
        {"/d/a.doc", false},
        {"/d/a.", false},
        {"/d/README", false},
        {"/d/a.txt.bak", false},
        {"/d/a.m\xFF", false},  // not UTF-8
        {"/d/a.\xEF\xBD\x8D\xEF\xBD\x84", false},  // fullwidth "ｍｄ" lower-cases to itself
        {"/d/x.md/", true},  // the last component, as a path names it
        {"/d/x.md/..", false},
        {"/", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_supported_document(c.path), c.supported) << c.path;
}

TEST(DocumentNames, NameIsTheLastComponentWithIllFormedSequencesReplaced) {
    const std::string R = "\xEF\xBF\xBD";  // U+FFFD
    const struct {
        std::string path;
        std::string name;
    } cases[] = {
        {"/home/u/Lebenslauf – Müller.pdf", "Lebenslauf – Müller.pdf"},
        {"/home/u/简历.docx", "简历.docx"},
        {"/home/u/b/", "b"},
        {"/home/u/b/.", "b"},
        {"relative.md", "relative.md"},
        {"/", ""},
        {"/home/..", ""},
        {"/d/\xFF.md", R + ".md"},
        // Maximal subparts: E0 80 is two (80 cannot follow E0), a cut-off
        // four-byte sequence one, an encoded surrogate three.
        {"/d/\xE0\x80.md", R + R + ".md"},
        {"/d/\xF0\x9F\x98.md", R + ".md"},
        {"/d/\xED\xA0\x80.md", R + R + R + ".md"},
        {"/d/\xC0\xAF.md", R + R + ".md"},  // overlong "/"
        {"/d/\xF4\x90\x80\x80.md", R + R + R + R + ".md"},  // above U+10FFFF
        {"/d/\xF0\x9F\x98\x80.md", "\xF0\x9F\x98\x80.md"},
    };
    for (const auto& c : cases) EXPECT_EQ(document_name(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace cvn::document_import
