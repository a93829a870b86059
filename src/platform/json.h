// JSON types of the whole back end. `Json` sorts keys; `OrderedJson` keeps
// insertion order and is used wherever key order is part of a wire contract.
#pragma once

#include <nlohmann/json.hpp>

namespace cvn {
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
}  // namespace cvn
