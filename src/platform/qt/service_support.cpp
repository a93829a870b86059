/*
 * Validates the JSON arguments of a platform service command and answers the call with an error
 * the first time a key is missing or has the wrong type. Each reader goes through find or reads
 * args directly. Once one read refuses, failed_ stays set, so later reads return nothing and the
 * call is answered once. Error messages name the key, the command and the offending value's type.
 */
#include <cmath>

#include "platform/qt/services.h"

namespace cvn::platform::qt {
namespace {

// Describes a value for error text: scalars carry their dumped value, where a string keeps its
// quotes, while arrays get only a kind name and anything else is reported as a map.
std::string type_name(const Json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    if (v.is_number_integer()) return "integer `" + v.dump() + "`";
    if (v.is_number_float()) return "floating point `" + v.dump() + "`";
    if (v.is_string()) return "string " + v.dump();
    if (v.is_array()) return "sequence";
    return "map";
}

}  // namespace

// This is the required-key lookup: it refuses when the call carried a bytes payload instead of
// JSON args or when the key is absent, and the returned pointer points into call_.args.
const Json* ArgReader::find(const std::string& key) {
    if (failed_) return nullptr;
    if (call_.bytes_payload) {
        refuse(key, "command " + command_ + " expected a value for key " + key + " but the IPC call used a bytes payload");
        return nullptr;
    }
    const auto it = call_.args.find(key);
    if (it == call_.args.end()) {
        refuse(key, "command " + command_ + " missing required key " + key);
        return nullptr;
    }
    return &*it;
}

void ArgReader::refuse(const std::string& key, const std::string& reason) {
    failed_ = true;
    call_.respond(Answer::error("invalid args `" + key + "` for command `" + command_ + "`: " + reason));
}

std::optional<bool> ArgReader::boolean(const std::string& key) {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) {
        refuse(key, "invalid type: " + type_name(*v) + ", expected a boolean");
        return std::nullopt;
    }
    return v->get<bool>();
}

std::optional<double> ArgReader::number(const std::string& key) {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_number()) {
        refuse(key, "invalid type: " + type_name(*v) + ", expected f64");
        return std::nullopt;
    }
    return v->get<double>();
}

std::optional<long long> ArgReader::integer(const std::string& key, long long min, long long max) {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_number_integer()) {
        refuse(key, "invalid type: " + type_name(*v) + ", expected an integer");
        return std::nullopt;
    }
    // Unsigned values are compared against max before conversion to long long, so one too large
    // for signed reading is refused here instead of being converted.
    if (v->is_number_unsigned() && v->get<unsigned long long>() > static_cast<unsigned long long>(max)) {
        refuse(key, "invalid value: integer `" + v->dump() + "`, out of range");
        return std::nullopt;
    }
    // The range check includes both min and max.
    const long long n = v->get<long long>();
    if (n < min || n > max) {
        refuse(key, "invalid value: integer `" + v->dump() + "`, out of range");
        return std::nullopt;
    }
    return n;
}

std::optional<std::string> ArgReader::string(const std::string& key) {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) {
        refuse(key, "invalid type: " + type_name(*v) + ", expected a string");
        return std::nullopt;
    }
    return v->get<std::string>();
}

// An absent key and a null value both yield nullopt with present false and cause no refusal. A
// bytes payload or an earlier refusal also return nothing silently, and only a non-string value
// refuses.
std::optional<std::string> ArgReader::optional_string(const std::string& key, bool& present) {
    present = false;
    if (failed_ || call_.bytes_payload) return std::nullopt;
    const auto it = call_.args.find(key);
    if (it == call_.args.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        refuse(key, "invalid type: " + type_name(*it) + ", expected a string");
        return std::nullopt;
    }
    present = true;
    return it->get<std::string>();
}

// Returns JSON null without refusing when the key is absent, the call carried bytes, or an earlier
// read failed, so a stored null cannot be told apart from absence.
Json ArgReader::any(const std::string& key) {
    if (failed_ || call_.bytes_payload) return nullptr;
    const auto it = call_.args.find(key);
    return it == call_.args.end() ? Json(nullptr) : *it;
}

}  // namespace cvn::platform::qt
