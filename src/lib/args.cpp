/*
 * Implements the argument readers declared in lib/args.h and the duplicate-key lookup that
 * read_rect relies on. A parsed JSON object keeps only one value per key, so
 * ArgContext::repeated_key scans the raw text the page sent with a SAX handler. It does this once
 * per context and caches, per object pointer, the keys that appeared again. The scalar readers
 * check the JSON kind and range. The channel reader also asks the call's resolver, and the
 * permission reader matches the exact names from to_string.
 */
#include "lib/args.h"

#include <limits>
#include <set>

namespace cvn::lib {
namespace {

// Finds, for every object of a JSON text, the first key it repeats.
class RepeatedKeyFinder : public nlohmann::json_sax<Json> {
public:
    // Keyed by the object's JSON pointer, with one entry per repeat, so a key that occurs three
    // times is listed twice.
    std::map<std::string, std::vector<std::string>> repeated;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override {
        frames_.push_back(Frame{true, next_path(), {}, {}, 0});
        return true;
    }
    bool key(string_t& key) override {
        Frame& frame = frames_.back();
        // Only second and later occurrences are recorded; pending_key is still updated so the
        // value gets its path.
        if (!frame.keys.insert(key).second) repeated[frame.path].push_back(key);
        frame.pending_key = key;
        return true;
    }
    bool end_object() override {
        frames_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        frames_.push_back(Frame{false, next_path(), {}, {}, 0});
        return true;
    }
    bool end_array() override {
        frames_.pop_back();
        return true;
    }
    // Returning false stops the parse; repeats found before the error stay in `repeated`.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct Frame {
        bool object;
        std::string path;
        std::set<std::string> keys;
        std::string pending_key;
        std::size_t index;
    };
    // Scalars push no frame but must still advance the enclosing array's index so later siblings
    // get the right position.
    bool value() {
        next_path();
        return true;
    }
    // Paths use the same "/" + json_pointer_token form as read_arg, so they match what readers
    // pass to repeated_key. For {"a":[1,{"x":1,"x":2}]} the array is "/a", the 1 moves its index
    // to 1, the object becomes "/a/1", and the second "x" is recorded there.
    std::string next_path() {
        if (frames_.empty()) return "";
        Frame& frame = frames_.back();
        if (frame.object) return frame.path + "/" + json_pointer_token(frame.pending_key);
        return frame.path + "/" + std::to_string(frame.index++);
    }
    std::vector<Frame> frames_;
};

}  // namespace

std::string_view to_string(SystemPermission permission) {
    switch (permission) {
        case SystemPermission::ScreenRecording: return "screenRecording";
        case SystemPermission::Microphone: return "microphone";
        case SystemPermission::SystemAudio: return "systemAudio";
    }
    // Reached only for a value outside the three enumerators.
    return "";
}

platform::ChannelPtr ArgContext::resolve_channel(const Json& reference) const {
    // A missing or throwing resolver both read as "no such channel", which the channel reader
    // reports as an invalid value.
    if (!call_.resolve_channel) return nullptr;
    try {
        return call_.resolve_channel(reference);
    } catch (...) {
        return nullptr;
    }
}

std::optional<std::string> ArgContext::repeated_key(const std::string& pointer,
                                                    const std::vector<std::string_view>& fields) const {
    if (!scanned_) {
        // Set before parsing, so text that fails to parse is not rescanned on later calls.
        scanned_ = true;
        RepeatedKeyFinder finder;
        if (!call_.args_text.empty()) {
            try {
                (void)Json::sax_parse(call_.args_text, &finder);
            } catch (...) {
                // Text the bridge could not have parsed either: nothing to add.
            }
        }
        repeated_ = std::move(finder.repeated);
    }
    auto it = repeated_.find(pointer);
    if (it == repeated_.end()) return std::nullopt;
    // Repeat order decides, not the order of `fields`: with repeats "y" then "x", asking for x and
    // y yields "y".
    for (const std::string& key : it->second)
        for (std::string_view field : fields)
            if (key == field) return key;
    return std::nullopt;
}

Result<std::string> ArgReader<std::string>::read(const Json& value, const ArgContext&, const std::string&) {
    if (!value.is_string()) return fail(invalid_type(value, "a string"));
    return value.get<std::string>();
}

Result<bool> ArgReader<bool>::read(const Json& value, const ArgContext&, const std::string&) {
    if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

Result<double> ArgReader<double>::read(const Json& value, const ArgContext&, const std::string&) {
    if (!value.is_number()) return fail(invalid_type(value, "f64"));
    return value.get<double>();
}

Result<std::uint32_t> ArgReader<std::uint32_t>::read(const Json& value, const ArgContext&, const std::string&) {
    constexpr auto U32_MAX = std::numeric_limits<std::uint32_t>::max();
    // Either integer kind may arrive. 4294967296 exceeds U32_MAX and -1 is negative, so both are
    // invalid values, while a float such as 1.0 is an invalid type.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > U32_MAX) return fail(invalid_value(value, "u32"));
        return static_cast<std::uint32_t>(n);
    }
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n < 0 || static_cast<std::uint64_t>(n) > U32_MAX) return fail(invalid_value(value, "u32"));
        return static_cast<std::uint32_t>(n);
    }
    return fail(invalid_type(value, "u32"));
}

Result<platform::ChannelPtr> ArgReader<platform::ChannelPtr>::read(const Json& value, const ArgContext& ctx,
                                                                   const std::string&) {
    // A non-object, or a reference that is missing, non-integer or negative, is a type error. A
    // well-formed reference the resolver rejects is a value error, and its id can be read as
    // unsigned because negatives were ruled out.
    const auto id = value.is_object() ? value.find(platform::CHANNEL_REFERENCE_KEY) : value.end();
    if (!value.is_object() || id == value.end() || !id->is_number_integer() || id->get<std::int64_t>() < 0)
        return fail(invalid_type(value, "a message channel"));
    platform::ChannelPtr channel = ctx.resolve_channel(value);
    if (!channel)
        return fail("invalid value: channel `" + std::to_string(id->get<std::uint64_t>()) +
                    "`, expected a channel of the calling page");
    return channel;
}

Result<SystemPermission> ArgReader<SystemPermission>::read(const Json& value, const ArgContext&, const std::string&) {
    if (!value.is_string()) return fail(invalid_type(value, "a permission name"));
    const auto& text = value.get_ref<const std::string&>();
    // The match is exact and case-sensitive, so "Microphone" is rejected as unknown.
    for (auto p : {SystemPermission::ScreenRecording, SystemPermission::Microphone, SystemPermission::SystemAudio})
        if (text == to_string(p)) return p;
    return fail("unknown variant `" + text + "`, expected one of `screenRecording`, `microphone`, `systemAudio`");
}

}  // namespace cvn::lib
