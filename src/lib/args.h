// Typed readers of command arguments.
//
// A command body never sees the JSON of its call: the dispatcher reads each
// argument with ArgReader<T> in the order the command lists them, and the
// first argument that cannot be read answers the whole call with
//   invalid args `{key}` for command `{command}`: {reason}
// in the framework's one vocabulary of argument errors (platform/arg_text.h).
//
// Readable types here: std::string, bool, double, std::uint32_t,
// std::optional<T> (absent or null = none), std::vector<T>,
// platform::ChannelPtr and SystemPermission. A module's own type gets its
// specialisation of ArgReader in that module, with `static Result<T>
// read(const Json&, const ArgContext&, const std::string& pointer)`;
// read_rect serves the rectangle types (HitRect, Region).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arg_text.h"
#include "platform/command.h"
#include "platform/json.h"
#include "platform/result.h"

namespace cvn::lib {

// The permissions onboarding asks about.
enum class SystemPermission { ScreenRecording, Microphone, SystemAudio };
std::string_view to_string(SystemPermission permission);  // "screenRecording", ...

// What a reader may need of the call beyond the value itself.
class ArgContext {
public:
    explicit ArgContext(const platform::CommandCall& call) : call_(call) {}

    const platform::CommandCall& call() const { return call_; }
    platform::ChannelPtr resolve_channel(const Json& reference) const;
    // The first of `fields` that the object at `pointer` (a JSON pointer into
    // the arguments, "" for the object itself) repeated in the text the page
    // sent. Repeats of other keys do not count: a reader skips those keys.
    std::optional<std::string> repeated_key(const std::string& pointer,
                                            const std::vector<std::string_view>& fields) const;

private:
    const platform::CommandCall& call_;
    mutable bool scanned_ = false;  // the text is scanned on first need only
    // Per object, every key it repeated, in the order of their repeats.
    mutable std::map<std::string, std::vector<std::string>> repeated_;
};

template <class T>
struct ArgReader;

using platform::arg_error;
using platform::bytes_payload_reason;
using platform::describe_unexpected;
using platform::format_float;
using platform::invalid_type;
using platform::invalid_value;
using platform::json_pointer_token;
using platform::missing_key_reason;

template <>
struct ArgReader<std::string> {
    static Result<std::string> read(const Json& value, const ArgContext&, const std::string&);
};
template <>
struct ArgReader<bool> {
    static Result<bool> read(const Json& value, const ArgContext&, const std::string&);
};
template <>
struct ArgReader<double> {
    static Result<double> read(const Json& value, const ArgContext&, const std::string&);
};
template <>
struct ArgReader<std::uint32_t> {
    static Result<std::uint32_t> read(const Json& value, const ArgContext&, const std::string&);
};
template <>
struct ArgReader<platform::ChannelPtr> {
    static Result<platform::ChannelPtr> read(const Json& value, const ArgContext& ctx, const std::string&);
};
template <>
struct ArgReader<SystemPermission> {
    static Result<SystemPermission> read(const Json& value, const ArgContext&, const std::string&);
};

template <class T>
struct ArgReader<std::vector<T>> {
    static Result<std::vector<T>> read(const Json& value, const ArgContext& ctx, const std::string& pointer) {
        if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
        std::vector<T> items;
        items.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            auto item = ArgReader<T>::read(value[i], ctx, pointer + "/" + std::to_string(i));
            if (!item) return fail(item.error());
            items.push_back(std::move(item).value());
        }
        return items;
    }
};

template <class T>
struct ArgReader<std::optional<T>> {
    static Result<std::optional<T>> read(const Json& value, const ArgContext& ctx, const std::string& pointer) {
        if (value.is_null()) return std::optional<T>{};
        auto inner = ArgReader<T>::read(value, ctx, pointer);
        if (!inner) return fail(inner.error());
        return std::optional<T>(std::move(inner).value());
    }
};

// A rectangle {x, y, width, height} of 64-bit floats, as a JSON object (each
// field once; other keys are skipped) or a four-element array. `name` is the
// type's name in the reasons ("struct HitRect").
template <class Rect>
Result<Rect> read_rect(const Json& value, const ArgContext& ctx, const std::string& pointer, std::string_view name) {
    static constexpr const char* FIELDS[4] = {"x", "y", "width", "height"};
    Rect rect{};
    double* slots[4] = {&rect.x, &rect.y, &rect.width, &rect.height};
    if (value.is_object()) {
        if (auto key = ctx.repeated_key(pointer, {FIELDS[0], FIELDS[1], FIELDS[2], FIELDS[3]}))
            return fail("duplicate field `" + *key + "`");
        bool seen[4] = {false, false, false, false};
        for (auto it = value.begin(); it != value.end(); ++it) {
            for (int f = 0; f < 4; ++f) {
                if (it.key() != FIELDS[f]) continue;
                if (!it.value().is_number()) return fail(invalid_type(it.value(), "f64"));
                *slots[f] = it.value().template get<double>();
                seen[f] = true;
            }
        }
        for (int f = 0; f < 4; ++f)
            if (!seen[f]) return fail(std::string("missing field `") + FIELDS[f] + "`");
        return rect;
    }
    if (value.is_array()) {
        const std::size_t n = value.size();
        for (std::size_t i = 0; i < n && i < 4; ++i) {
            if (!value[i].is_number()) return fail(invalid_type(value[i], "f64"));
            *slots[i] = value[i].template get<double>();
        }
        if (n < 4)
            return fail("invalid length " + std::to_string(n) + ", expected struct " + std::string(name) +
                        " with 4 elements");
        if (n > 4) return fail("invalid length " + std::to_string(n) + ", expected fewer elements in array");
        return rect;
    }
    return fail(invalid_type(value, "struct " + std::string(name)));
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Reads the argument `key` of the call for `command`; the error is the whole
// error string of the call.
template <class T>
Result<T> read_arg(const ArgContext& ctx, std::string_view command, std::string_view key) {
    const platform::CommandCall& call = ctx.call();
    if (call.bytes_payload) return fail(arg_error(command, key, bytes_payload_reason(command, key)));
    const std::string name(key);
    const Json* value = nullptr;
    if (call.args.is_object()) {
        auto it = call.args.find(name);
        if (it != call.args.end()) value = &*it;
    }
    if (!value) {
        if constexpr (IsOptional<T>::value) return T{};
        else return fail(arg_error(command, key, missing_key_reason(command, key)));
    }
    auto result = ArgReader<T>::read(*value, ctx, "/" + json_pointer_token(key));
    if (!result) return fail(arg_error(command, key, result.error()));
    return result;
}

}  // namespace cvn::lib
