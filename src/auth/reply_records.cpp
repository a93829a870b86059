/*
 * Reads the service's sign-in replies into fixed records by driving the JSON parser's event
 * interface with RecordReader, which checks each event against a table of fields as it arrives and
 * refuses the whole reply at the first event that does not fit. read() turns away a byte-order
 * mark, runs one strict parse and hands back one Value per field in table order. Each public
 * reader supplies its own table and converts those Values into its struct by position.
 * RecordReader tracks the record's own container, the member whose value comes next, and how deep
 * it is inside containers it skips.
 */
#include "auth/reply_records.h"

#include <array>
#include <span>
#include <variant>
#include <vector>

#include "platform/json.h"

namespace cvn::auth {
namespace {

// Decides which Value alternative a field accepts; only OptionalString also accepts null.
enum class Kind { String, U64, OptionalString };

// In an object reply, name must match a key exactly; in an array reply, only the field's position
// in the table counts.
struct Field {
    std::string_view name;
    Kind kind;
};

// Null = absent or JSON null.
using Value = std::variant<std::monostate, std::string, std::uint64_t>;

// Reads the record straight from the parser's events: no document is built,
// skipped members cost nothing, and duplicates and number forms are visible
// (the DOM parser lets the last duplicate win and turns 1.0 into 1).
class RecordReader {
public:
    // fields_ is a span over the caller's table, so that table must outlive the reader; the static
    // tables below do. values_ and seen_ use the same indexes as the table.
    explicit RecordReader(std::span<const Field> fields)
        : fields_(fields), values_(fields.size()), seen_(fields.size(), false) {}

    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // Null passes only at an OptionalString field or as the value of an unknown member, and leaves
    // the slot empty.
    bool null() { return scalar(Value{}, true); }
    bool boolean(bool) { return scalar(std::nullopt); }
    bool number_integer(number_integer_t) { return scalar(std::nullopt); }  // only negatives arrive here
    // Only plain non-negative integers arrive here: 30 fills a U64 field, while 30.0 and 3e1
    // arrive through number_float and -1 through number_integer, and all three are refused at a
    // known field.
    bool number_unsigned(number_unsigned_t v) { return scalar(Value{std::uint64_t{v}}); }
    bool number_float(number_float_t, const string_t&) { return scalar(std::nullopt); }
    bool string(string_t& v) { return scalar(Value{std::move(v)}); }
    bool binary(binary_t&) { return false; }

    bool start_object(std::size_t) { return open(false); }
    bool start_array(std::size_t) { return open(true); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // Resetting current_ first keeps an unknown key that follows a known one from inheriting its
    // index. Keys inside skipped containers return early, so they can neither match nor count as
    // duplicates.
    bool key(string_t& name) {
        if (skip_ > 0) return true;
        current_ = -1;
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (fields_[i].name != name) continue;
            // Example: {"token":"a","token":"b"} fails at the second key, so the last duplicate
            // can never quietly win.
            if (seen_[i]) return false;  // named twice
            seen_[i] = true;
            current_ = static_cast<int>(i);
        }
        return true;
    }

    // Returning false ends the parse, so sax_parse reports failure and read() answers nullopt.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    // Valid only after a successful parse.
    bool complete() const {
        // done_ is set only when the record's own container closes.
        if (!done_) return false;
        // An array reply needs exactly one value per field: three values against the four-field
        // refresh table fail here, and a fifth is already refused in scalar().
        if (is_array_) return count_ == fields_.size();
        // An object reply needs every String and U64 field filled; a missing or null
        // OptionalString stays monostate.
        for (std::size_t i = 0; i < fields_.size(); ++i)
            if (fields_[i].kind != Kind::OptionalString && std::holds_alternative<std::monostate>(values_[i]))
                return false;
        return true;
    }
    std::vector<Value>& values() { return values_; }

private:
    // A scalar event; nullopt marks a value no record member can take.
    bool scalar(std::optional<Value> value, bool is_null = false) {
        // A bare scalar reply such as "x" or 42 fails here.
        if (depth_ == 0) return false;  // the reply itself must be an object or an array
        if (skip_ > 0) return true;
        int index = current_;
        if (is_array_) {
            if (count_ >= fields_.size()) return false;
            index = static_cast<int>(count_++);
        } else if (index < 0) {
            // The value of an unknown member passes whatever its type, before the type checks
            // below.
            return true;  // a member the record does not have
        }
        // A boolean, a negative or a fractional number at a known field or position is refused.
        if (!value) return false;
        const Field& field = fields_[static_cast<std::size_t>(index)];
        if (is_null) return field.kind == Kind::OptionalString;
        const bool fits = (field.kind == Kind::U64) ? std::holds_alternative<std::uint64_t>(*value)
                                                    : std::holds_alternative<std::string>(*value);
        if (!fits) return false;
        values_[static_cast<std::size_t>(index)] = std::move(*value);
        return true;
    }

    bool open(bool array) {
        // The first container opened is the record itself, at level 1; depth_ only marks whether
        // it is open.
        if (depth_ == 0) {
            depth_ = 1;
            is_array_ = array;
            return true;
        }
        if (skip_ > 0) {
            // The record is level 1, a skipped container at skip_ = 1 level 2.
            if (skip_ + 2 > MAX_REMOTE_JSON_DEPTH) return false;
            ++skip_;
            return true;
        }
        // Every record member is a scalar: a container is skippable only as
        // the value of an unknown member.
        if (is_array_ || current_ >= 0) return false;
        // Example: {"extra":{"a":[1]}} starts skipping at the inner object; inside it, neither the
        // array nor the key "a" touches the record.
        skip_ = 1;
        return true;
    }

    bool close() {
        if (skip_ > 0) {
            --skip_;
            return true;
        }
        // With skip_ at 0 the close can only be the record's own; the strict parse refuses
        // anything that follows it.
        depth_ = 0;
        done_ = true;
        return true;
    }

    std::span<const Field> fields_;
    std::vector<Value> values_;
    std::vector<bool> seen_;
    int depth_ = 0;
    bool is_array_ = false;
    bool done_ = false;
    // Number of skipped containers currently open; 0 while reading the record's own members.
    int skip_ = 0;
    // Index of the field whose value comes next in an object reply, or -1 for an unknown member.
    int current_ = -1;
    // Next position in an array reply, and after the parse the number of values read.
    std::size_t count_ = 0;
};

std::optional<std::vector<Value>> read(std::string_view body, std::span<const Field> fields) {
    // The parser would skip a byte-order mark silently; a reply is JSON text only.
    if (body.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
    RecordReader reader(fields);
    bool parsed = false;
    try {
        // The final true makes the parse strict: any text after the one JSON value makes it fail.
        parsed = Json::sax_parse(body.begin(), body.end(), &reader, nlohmann::json::input_format_t::json, true);
    } catch (...) {
        // Any exception thrown during the parse also becomes a refusal.
        return std::nullopt;
    }
    if (!parsed || !reader.complete()) return std::nullopt;
    return std::move(reader.values());
}

// The fallbacks of an empty string and 0 apply only to an absent or null OptionalString, since
// complete() has already required every other field.
std::string take_string(Value& v) { return std::holds_alternative<std::string>(v) ? std::get<std::string>(std::move(v)) : std::string(); }
std::uint64_t take_u64(const Value& v) { return std::holds_alternative<std::uint64_t>(v) ? std::get<std::uint64_t>(v) : 0; }

}  // namespace

std::optional<DeviceAuthorization> read_device_authorization(std::string_view body) {
    // The indexes 0 to 4 used below follow this order; a reordered table must reorder them too.
    static constexpr std::array<Field, 5> fields{{{"deviceCode", Kind::String},
                                                  {"userCode", Kind::String},
                                                  {"verificationUri", Kind::String},
                                                  {"expiresIn", Kind::U64},
                                                  {"interval", Kind::U64}}};
    auto values = read(body, fields);
    if (!values) return std::nullopt;
    auto& v = *values;
    return DeviceAuthorization{take_string(v[0]), take_string(v[1]), take_string(v[2]), take_u64(v[3]),
                               take_u64(v[4])};
}

std::optional<TokenExchange> read_token_exchange(std::string_view body) {
    static constexpr std::array<Field, 3> fields{
        {{"status", Kind::String}, {"token", Kind::String}, {"expiresAt", Kind::U64}}};
    auto values = read(body, fields);
    if (!values) return std::nullopt;
    auto& v = *values;
    return TokenExchange{take_string(v[0]), take_string(v[1]), take_u64(v[2])};
}

std::optional<SessionRefresh> read_session_refresh(std::string_view body) {
    static constexpr std::array<Field, 4> fields{{{"accessToken", Kind::String},
                                                  {"accessTokenExpiresAt", Kind::U64},
                                                  {"rotatedToken", Kind::OptionalString},
                                                  {"sessionExpiresAt", Kind::U64}}};
    auto values = read(body, fields);
    if (!values) return std::nullopt;
    auto& v = *values;
    SessionRefresh out;
    out.access_token = take_string(v[0]);
    out.access_token_expires_at = take_u64(v[1]);
    // A null or missing rotatedToken leaves rotated_token unset, meaning the service kept the
    // credential that was sent.
    if (std::holds_alternative<std::string>(v[2])) out.rotated_token = take_string(v[2]);
    out.session_expires_at = take_u64(v[3]);
    return out;
}

}  // namespace cvn::auth
