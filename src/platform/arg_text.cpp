/*
 * Builds the text of argument errors for commands. describe_unexpected renders a JSON value by its
 * kind, using format_float for doubles and quoted for strings. invalid_type, invalid_value,
 * arg_error and the two reason helpers wrap those pieces in fixed sentences. json_pointer_token
 * escapes a key for use as a JSON Pointer segment. Every function is pure string building.
 */
#include "platform/arg_text.h"

#include <charconv>
#include <cstdint>
#include <cstdio>

namespace cvn::platform {
namespace {

// A string as the reader quotes it: in double quotes, with the escapes of a
// debug form (control characters as \u{..}).
std::string quoted(const std::string& text) {
    std::string out = "\"";
    // Each byte is handled on its own, so UTF-8 sequences above 0x7f pass through unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string format_float(double value) {
    char buf[64];
    // Scientific form with no precision yields the shortest digits that round-trip; for example,
    // 1234.5 becomes "1.2345e+03".
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    std::string sign;
    if (!sci.empty() && sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    const auto e_pos = sci.find('e');
    std::string digits;
    // Removing the point leaves the significant digits, for example "12345" with exponent 3.
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits += c;
    const int exponent = std::stoi(sci.substr(e_pos + 1));
    const int length = static_cast<int>(digits.size());
    // Continuing the example 1234.5: length 5, k = 3 - 4 = -1, kk = 4. Zero comes out as digits
    // "0", k 0, kk 1.
    const int k = exponent - (length - 1);  // value = digits * 10^k
    const int kk = length + k;              // 10^(kk-1) <= value < 10^kk
    std::string out;
    // Whole numbers up to 16 digits print plainly with ".0". For example, 1e3 has digits "1" and k
    // 3, giving "1000.0"; zero gives "0.0".
    if (k >= 0 && kk <= 16) {
        out = digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
    } else if (kk > 0 && kk <= 16) {
        out = digits.substr(0, kk) + "." + digits.substr(kk);
    } else if (kk > -5 && kk <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
    } else if (length == 1) {
        out = digits + "e" + std::to_string(kk - 1);
    } else {
        out = digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
    }
    return sign + out;
}

std::string describe_unexpected(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        // Signed and unsigned integers read the same, for example "integer `5`".
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case Json::value_t::number_float: return "floating point `" + format_float(value.get<double>()) + "`";
        case Json::value_t::string: return "string " + quoted(value.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary: return "byte array";
        case Json::value_t::discarded: break;
    }
    return "unknown value";
}

// For example, true checked against "a string" gives: invalid type: boolean `true`, expected a
// string.
std::string invalid_type(const Json& value, std::string_view expected) {
    return "invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
    return "invalid value: " + describe_unexpected(value) + ", expected " + std::string(expected);
}

// Both characters are escaped in one pass, so a produced "~1" is never escaped again; "a/b~c"
// becomes "a~1b~0c".
std::string json_pointer_token(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
    }
    return out;
}

// For example, key permission of open_permission_settings gives "invalid args `permission` for
// command `open_permission_settings`: " followed by the reason.
std::string arg_error(std::string_view command, std::string_view key, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

// This reason is for a call whose payload was raw bytes, with no keyed values to read.
std::string bytes_payload_reason(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " expected a value for key " + std::string(key) +
           " but the IPC call used a bytes payload";
}

}  // namespace cvn::platform
