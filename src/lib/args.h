// Typed readers of command arguments.
//
// A command body never sees the JSON of its call: the dispatcher reads each
// argument with ArgReader<T> in the order the command lists them, and the
// first argument that cannot be read answers the whole call with
//   invalid args `{key}` for command `{command}`: {reason}
// The reasons are the JSON reader's messages (`invalid type: string "x",
// expected a boolean`, `invalid value: integer `-1`, expected u32`, ...), the
// missing-key text and the bytes-payload text.
//
// Readable types: std::string, bool, double, std::uint32_t, std::optional<T>
// (absent or null = none), platform::ChannelPtr, SystemPermission,
// HitRect and std::vector<HitRect>, Region. A new type gets a specialisation
// of ArgReader with `static Result<T> read(const Json&, const ArgContext&,
// const std::string& pointer)`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mouse_interaction/mouse_interaction.h"
#include "platform/command.h"
#include "platform/json.h"
#include "platform/result.h"
#include "region_capture/region_selection.h"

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

// Texts of the JSON reader.
std::string describe_unexpected(const Json& value);  // `string "x"`, `integer `5``, `null`, ...
std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(const Json& value, std::string_view expected);
std::string format_float(double value);  // shortest round-trip form, "1.0", "1e20"
std::string json_pointer_token(std::string_view key);

// The framework's texts.
std::string arg_error(std::string_view command, std::string_view key, std::string_view reason);
std::string missing_key_reason(std::string_view command, std::string_view key);
std::string bytes_payload_reason(std::string_view command, std::string_view key);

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
template <>
struct ArgReader<mouse_interaction::HitRect> {
    static Result<mouse_interaction::HitRect> read(const Json& value, const ArgContext& ctx, const std::string& pointer);
};
template <>
struct ArgReader<region_capture::Region> {
    static Result<region_capture::Region> read(const Json& value, const ArgContext& ctx, const std::string& pointer);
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
