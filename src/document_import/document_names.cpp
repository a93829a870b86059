#include "document_import/document_names.h"

#include <cstdint>

namespace cvn::document_import {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes the UTF-8 sequence at `i` and moves past it. An ill-formed one
// yields none and moves past its maximal subpart (at least one byte), the
// replacement practice of the Unicode standard.
std::optional<char32_t> decode(std::string_view text, std::size_t& i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = at(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        ++i;
        return std::nullopt;
    }
    char32_t c = lead & (0x7F >> length);
    std::size_t k = 1;
    for (; k < length; ++k) {
        if (i + k >= text.size()) break;
        const unsigned char byte = at(i + k);
        if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) break;
        c = (c << 6) | (byte & 0x3F);
    }
    i += k;
    if (k < length) return std::nullopt;
    return c;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The Unicode lower case of `text` as far as a comparison with ASCII names
// needs it: ASCII letters fold, and so do the only two code points outside
// ASCII whose lower case holds ASCII letters, U+212A KELVIN SIGN ("k") and
// U+0130 ("i" with U+0307). Any other code point lower-cases to code points
// outside ASCII, so it is kept as it is: the text then matches no ASCII name,
// exactly as its full lower case would not. None when `text` is not UTF-8.
std::optional<std::string> lower_for_ascii_comparison(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = decode(text, i);
        if (!c) return std::nullopt;
        if (*c >= 'A' && *c <= 'Z') out += static_cast<char>(*c - 'A' + 'a');
        else if (*c == 0x212A) out += 'k';
        else if (*c == 0x0130) append_utf8(out += 'i', 0x0307);
        else append_utf8(out, *c);
    }
    return out;
}

}  // namespace

std::optional<std::string_view> last_component(std::string_view path) {
    std::optional<std::string_view> last;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        // "." is no component of its own ("/x/b/." names b).
        if (!part.empty() && part != ".") last = part;
        start = end + 1;
    }
    if (last && *last == "..") return std::nullopt;
    return last;
}

std::optional<std::string_view> extension(std::string_view path) {
    const auto name = last_component(path);
    if (!name) return std::nullopt;
    const std::size_t dot = name->rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name->substr(dot + 1);
}

bool is_supported_document(std::string_view path) {
    const auto ext = extension(path);
    if (!ext) return false;
    const auto lower = lower_for_ascii_comparison(*ext);
    if (!lower) return false;
    for (std::string_view supported : SUPPORTED_EXTENSIONS)
        if (*lower == supported) return true;
    return false;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t start = i;
        if (decode(bytes, i)) out.append(bytes.substr(start, i - start));
        else append_utf8(out, REPLACEMENT);
    }
    return out;
}

std::string document_name(std::string_view path) {
    const auto name = last_component(path);
    return name ? lossy_utf8(*name) : std::string();
}

}  // namespace cvn::document_import
