// JSON types of the whole back end. `Json` sorts keys; `OrderedJson` keeps
// insertion order and is used wherever key order is part of a wire contract.
#pragma once

#include <nlohmann/json.hpp>

namespace cvn {
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The deepest nesting of arrays and objects taken in JSON from a remote host
// (the outermost value is level 1). Copying, printing and destroying a value
// recurse once per level, so deeper text is refused while it is read, before
// any value is built from it.
inline constexpr int MAX_REMOTE_JSON_DEPTH = 128;
}  // namespace cvn
