#include "lib/args.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <set>

namespace cvn::lib {
namespace {

// A string as the reader quotes it: in double quotes, with the escapes of a
// debug form (control characters as \u{..}).
std::string quoted(const std::string& text) {
    std::string out = "\"";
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

// Finds, for every object of a JSON text, the first key it repeats.
class RepeatedKeyFinder : public nlohmann::json_sax<Json> {
public:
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
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct Frame {
        bool object;
        std::string path;
        std::set<std::string> keys;
        std::string pending_key;
        std::size_t index;
    };
    bool value() {
        next_path();
        return true;
    }
    std::string next_path() {
        if (frames_.empty()) return "";
        Frame& frame = frames_.back();
        if (frame.object) return frame.path + "/" + json_pointer_token(frame.pending_key);
        return frame.path + "/" + std::to_string(frame.index++);
    }
    std::vector<Frame> frames_;
};

template <class Rect>
Result<Rect> read_rect(const Json& value, const ArgContext& ctx, const std::string& pointer, std::string_view name) {
    static constexpr const char* kFields[4] = {"x", "y", "width", "height"};
    Rect rect{};
    double* slots[4] = {&rect.x, &rect.y, &rect.width, &rect.height};
    if (value.is_object()) {
        if (auto key = ctx.repeated_key(pointer, {kFields[0], kFields[1], kFields[2], kFields[3]}))
            return fail("duplicate field `" + *key + "`");
        bool seen[4] = {false, false, false, false};
        for (auto it = value.begin(); it != value.end(); ++it) {
            for (int f = 0; f < 4; ++f) {
                if (it.key() != kFields[f]) continue;
                if (!it.value().is_number()) return fail(invalid_type(it.value(), "f64"));
                *slots[f] = it.value().template get<double>();
                seen[f] = true;
            }
        }
        for (int f = 0; f < 4; ++f)
            if (!seen[f]) return fail(std::string("missing field `") + kFields[f] + "`");
        return rect;
    }
    if (value.is_array()) {
        const std::size_t n = value.size();
        for (std::size_t i = 0; i < n && i < 4; ++i) {
            if (!value[i].is_number()) return fail(invalid_type(value[i], "f64"));
            *slots[i] = value[i].get<double>();
        }
        if (n < 4)
            return fail("invalid length " + std::to_string(n) + ", expected struct " + std::string(name) +
                        " with 4 elements");
        if (n > 4) return fail("invalid length " + std::to_string(n) + ", expected fewer elements in array");
        return rect;
    }
    return fail(invalid_type(value, "struct " + std::string(name)));
}

}  // namespace

std::string_view to_string(SystemPermission permission) {
    switch (permission) {
        case SystemPermission::ScreenRecording: return "screenRecording";
        case SystemPermission::Microphone: return "microphone";
        case SystemPermission::SystemAudio: return "systemAudio";
    }
    return "";
}

platform::ChannelPtr ArgContext::resolve_channel(const Json& reference) const {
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
    for (const std::string& key : it->second)
        for (std::string_view field : fields)
            if (key == field) return key;
    return std::nullopt;
}

std::string format_float(double value) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    std::string sign;
    if (!sci.empty() && sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits += c;
    const int exponent = std::stoi(sci.substr(e_pos + 1));
    const int length = static_cast<int>(digits.size());
    const int k = exponent - (length - 1);  // value = digits * 10^k
    const int kk = length + k;              // 10^(kk-1) <= value < 10^kk
    std::string out;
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

std::string invalid_type(const Json& value, std::string_view expected) {
    return "invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
    return "invalid value: " + describe_unexpected(value) + ", expected " + std::string(expected);
}

std::string json_pointer_token(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
    }
    return out;
}

std::string arg_error(std::string_view command, std::string_view key, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " expected a value for key " + std::string(key) +
           " but the IPC call used a bytes payload";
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
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > kMax) return fail(invalid_value(value, "u32"));
        return static_cast<std::uint32_t>(n);
    }
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n < 0 || static_cast<std::uint64_t>(n) > kMax) return fail(invalid_value(value, "u32"));
        return static_cast<std::uint32_t>(n);
    }
    return fail(invalid_type(value, "u32"));
}

Result<platform::ChannelPtr> ArgReader<platform::ChannelPtr>::read(const Json& value, const ArgContext& ctx,
                                                                   const std::string&) {
    const auto id = value.is_object() ? value.find(platform::kChannelReferenceKey) : value.end();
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
    for (auto p : {SystemPermission::ScreenRecording, SystemPermission::Microphone, SystemPermission::SystemAudio})
        if (text == to_string(p)) return p;
    return fail("unknown variant `" + text + "`, expected one of `screenRecording`, `microphone`, `systemAudio`");
}

Result<mouse_interaction::HitRect> ArgReader<mouse_interaction::HitRect>::read(const Json& value, const ArgContext& ctx,
                                                                               const std::string& pointer) {
    return read_rect<mouse_interaction::HitRect>(value, ctx, pointer, "HitRect");
}

Result<region_capture::Region> ArgReader<region_capture::Region>::read(const Json& value, const ArgContext& ctx,
                                                                       const std::string& pointer) {
    return read_rect<region_capture::Region>(value, ctx, pointer, "Region");
}

}  // namespace cvn::lib
