// The one vocabulary of argument errors. Every reader of command arguments,
// the dispatcher's typed readers (lib/args.h) and the platform services'
// readers (platform/qt/services/services.h) alike, words its failures with these:
//
//   invalid args `{key}` for command `{command}`: {reason}
//
// where the reason is the JSON reader's message (`invalid type: string "x",
// expected a boolean`, `invalid value: integer `-1`, expected u32`, ...), the
// missing-key text or the bytes-payload text.
#pragma once

#include <string>
#include <string_view>

#include "platform/json.h"

namespace cvn::platform {

// How a value shows in a reason: `string "x"` (control characters as
// \u{..}), `integer `5``, `floating point `1.5``, `boolean `true``, `null`,
// `sequence`, `map`.
std::string describe_unexpected(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(const Json& value, std::string_view expected);
// The shortest form that reads back as the same double: "1.0", "0.1", "1e20".
std::string format_float(double value);
// A key as one token of a JSON pointer ("~" and "/" escaped).
std::string json_pointer_token(std::string_view key);

std::string arg_error(std::string_view command, std::string_view key, std::string_view reason);
std::string missing_key_reason(std::string_view command, std::string_view key);
std::string bytes_payload_reason(std::string_view command, std::string_view key);

}  // namespace cvn::platform
