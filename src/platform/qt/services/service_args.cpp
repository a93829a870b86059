// ServiceArgs: the platform services' argument readers, in the framework's
// one vocabulary of argument errors (platform/arg_text.h).
#include "platform/arg_text.h"
#include "platform/qt/services/services.h"

namespace cvn::platform::qt {

// Null reads as an empty list. Any other non-array, or any element that is not exactly two
// strings, rejects the whole value rather than skipping the bad pair: [["a","b"],["c"]] gives
// nullopt.
std::optional<HeaderPairs> header_pairs(const Json& value) {
    HeaderPairs out;
    if (value.is_null()) return out;
    if (!value.is_array()) return std::nullopt;
    for (const auto& pair : value) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return std::nullopt;
        out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    return out;
}

// Whole seconds print in seconds, anything else in milliseconds: 3000 gives "3 s", 1500 gives
// "1500 ms", and 0 gives "0 s".
std::string duration_text(int ms) {
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// The lookup shared by the typed readers. Once any read has failed it returns null without
// responding again, so the readers answer a call at most once. A bytes payload carries no keyed
// arguments, so every key is refused with its own reason.
const Json* ServiceArgs::find(const std::string& key) {
    if (failed_) return nullptr;
    if (call_.bytes_payload) {
        refuse(key, bytes_payload_reason(command_, key));
        return nullptr;
    }
    const auto it = call_.args.find(key);
    if (it == call_.args.end()) {
        refuse(key, missing_key_reason(command_, key));
        return nullptr;
    }
    return &*it;
}

// failed_ is set before responding, so every later read on this call stops quietly.
void ServiceArgs::refuse(const std::string& key, const std::string& reason) {
    failed_ = true;
    call_.respond(Answer::error(arg_error(command_, key, reason)));
}

std::optional<bool> ServiceArgs::boolean(const std::string& key) {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) {
        refuse(key, invalid_type(*v, "a boolean"));
        return std::nullopt;
    }
    return v->get<bool>();
}

std::optional<double> ServiceArgs::number(const std::string& key) {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_number()) {
        refuse(key, invalid_type(*v, "f64"));
        return std::nullopt;
    }
    return v->get<double>();
}

// The value must be a JSON integer within [min, max]. expected names the accepted range in both
// the type error and the range error.
std::optional<long long> ServiceArgs::integer(const std::string& key, long long min, long long max,
                                              std::string_view expected) {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_number_integer()) {
        refuse(key, invalid_type(*v, expected));
        return std::nullopt;
    }
    // A large unsigned JSON number would wrap to a negative value under get<long long> and could
    // pass the min/max test, so it is compared as unsigned first. For example, 2^64-1 against a
    // max of INT64_MAX counts as above.
    const bool above = v->is_number_unsigned() && v->get<unsigned long long>() > static_cast<unsigned long long>(max);
    if (above || v->get<long long>() < min || v->get<long long>() > max) {
        refuse(key, invalid_value(*v, expected));
        return std::nullopt;
    }
    return v->get<long long>();
}

std::optional<std::string> ServiceArgs::string(const std::string& key) {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) {
        refuse(key, invalid_type(*v, "a string"));
        return std::nullopt;
    }
    return v->get<std::string>();
}

// An absent or null key leaves present false and does not answer the call; only a non-string value
// refuses. present is true for any given string, the empty one included.
std::optional<std::string> ServiceArgs::optional_string(const std::string& key, bool& present) {
    present = false;
    if (failed_ || call_.bytes_payload) return std::nullopt;
    const auto it = call_.args.find(key);
    if (it == call_.args.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        refuse(key, invalid_type(*it, "a string"));
        return std::nullopt;
    }
    present = true;
    return it->get<std::string>();
}

// Never refuses. An absent key, an earlier failure and a bytes payload all give JSON null, so a
// caller cannot tell an explicit null from a missing key.
Json ServiceArgs::any(const std::string& key) {
    if (failed_ || call_.bytes_payload) return nullptr;
    const auto it = call_.args.find(key);
    return it == call_.args.end() ? Json(nullptr) : *it;
}

}  // namespace cvn::platform::qt
