// Argument readers through the dispatcher: the exact error strings of the
// call, as the page receives them.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

#include "lib/command_table.h"
#include "mouse_interaction/hit_rect_arg.h"
#include "platform/fake/fake_platform.h"
#include "region_capture/region_arg.h"

namespace cvn::lib {
namespace {

using platform::fake::FakeApp;
using platform::fake::FakeCall;

// Only the last answer counts: "<no answer>" if none came, the bare error text for an error,
// otherwise "ok " followed by the JSON.
std::string answer_text(const FakeCall& call) {
    auto answer = call.log->last();
    if (!answer) return "<no answer>";
    if (answer->is_error()) return answer->error_text();
    return "ok " + answer->json().dump();
}

// Dispatches `call` to a main-thread command whose body reads one argument
// of type T under the key "v" and answers what it read.
template <class T>
void read_one(const platform::CommandCall& call) {
    // A fresh app and table for each call. The body turns each T into JSON the cases can compare:
    // empty optionals as "none", permissions through to_string, rectangles and regions as
    // four-number arrays, channels by their id.
    FakeApp app;
    CommandTable table;
    EXPECT_TRUE(table.add(
        "run_preflight",
        [](const T& value) -> Result<OrderedJson> {
            if constexpr (std::is_same_v<T, std::optional<bool>>) return value ? OrderedJson(*value) : OrderedJson("none");
            else if constexpr (std::is_same_v<T, SystemPermission>) return OrderedJson(std::string(to_string(value)));
            else if constexpr (std::is_same_v<T, std::vector<mouse_interaction::HitRect>>) {
                OrderedJson out = OrderedJson::array();
                for (const auto& r : value) out.push_back({r.x, r.y, r.width, r.height});
                return out;
            } else if constexpr (std::is_same_v<T, std::optional<region_capture::Region>>) {
                if (!value) return OrderedJson("none");
                return OrderedJson{value->x, value->y, value->width, value->height};
            } else if constexpr (std::is_same_v<T, platform::ChannelPtr>) return OrderedJson(value->id());
            else return OrderedJson(value);
        },
        arg<T>("v")));
    // dispatch returns true even when an argument is bad; the argument error comes back as the
    // call's answer.
    EXPECT_TRUE(dispatch(table, app, call));
}

template <class T>
std::string read_value(const Json& args) {
    FakeApp app;
    // Channel 7 is the id the channel cases expect back; every call must give exactly one answer.
    app.channels.open(7);
    FakeCall call = app.call("run_preflight", args);
    read_one<T>(call.call);
    EXPECT_EQ(call.log->count(), 1u);
    return answer_text(call);
}

// For example, err("x") gives "invalid args `v` for command `run_preflight`: x".
std::string err(const std::string& reason) { return "invalid args `v` for command `run_preflight`: " + reason; }

struct Case {
    const char* name;
    std::function<std::string()> run;
    std::string expected;
};

// gtest prints a parameter through PrintTo; printing only the name avoids dumping the
// std::function member.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Parameterised test names may hold only letters, digits and underscores, so every other character
// becomes '_'; "u32 max" becomes "u32_max".
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string out;
    for (const char* p = info.param.name; *p; ++p) out += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return out;
}

class ReaderCases : public ::testing::TestWithParam<Case> {};

TEST_P(ReaderCases, AnswersExactly) { EXPECT_EQ(GetParam().run(), GetParam().expected) << GetParam().name; }

const Json RECT = {{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}};

INSTANTIATE_TEST_SUITE_P(
    Scalars, ReaderCases,
    ::testing::Values(
        Case{"string ok", [] { return read_value<std::string>({{"v", "a b"}}); }, "ok \"a b\""},
        Case{"string from int", [] { return read_value<std::string>({{"v", 5}}); },
             err("invalid type: integer `5`, expected a string")},
        Case{"missing key", [] { return read_value<bool>(Json::object()); },
             err("command run_preflight missing required key v")},
        Case{"bool from string", [] { return read_value<bool>({{"v", "x"}}); },
             err("invalid type: string \"x\", expected a boolean")},
        Case{"bool from null", [] { return read_value<bool>({{"v", nullptr}}); },
             err("invalid type: null, expected a boolean")},
        Case{"bool from escaped string", [] { return read_value<bool>({{"v", "q\"\n\\"}}); },
             err("invalid type: string \"q\\\"\\n\\\\\", expected a boolean")},
        Case{"f64 widens integers", [] { return read_value<double>({{"v", 3}}); }, "ok 3.0"},
        Case{"f64 from bool", [] { return read_value<double>({{"v", true}}); },
             err("invalid type: boolean `true`, expected f64")},
        Case{"u32 max", [] { return read_value<std::uint32_t>({{"v", 4294967295u}}); }, "ok 4294967295"},
        Case{"u32 negative", [] { return read_value<std::uint32_t>(Json::parse(R"({"v":-1})")); },
             err("invalid value: integer `-1`, expected u32")},
        Case{"u32 too large", [] { return read_value<std::uint32_t>(Json::parse(R"({"v":4294967296})")); },
             err("invalid value: integer `4294967296`, expected u32")},
        Case{"u32 refuses 1.0", [] { return read_value<std::uint32_t>(Json::parse(R"({"v":1.0})")); },
             err("invalid type: floating point `1.0`, expected u32")},
        Case{"u32 from string", [] { return read_value<std::uint32_t>({{"v", "7"}}); },
             err("invalid type: string \"7\", expected u32")},
        Case{"optional absent", [] { return read_value<std::optional<bool>>(Json::object()); }, "ok \"none\""},
        Case{"optional null", [] { return read_value<std::optional<bool>>({{"v", nullptr}}); }, "ok \"none\""},
        Case{"optional wrong inner", [] { return read_value<std::optional<bool>>({{"v", "x"}}); },
             err("invalid type: string \"x\", expected a boolean")},
        Case{"permission", [] { return read_value<SystemPermission>({{"v", "systemAudio"}}); }, "ok \"systemAudio\""},
        Case{"permission case", [] { return read_value<SystemPermission>({{"v", "Microphone"}}); },
             err("unknown variant `Microphone`, expected one of `screenRecording`, `microphone`, `systemAudio`")},
        Case{"channel", [] { return read_value<platform::ChannelPtr>({{"v", {{"__cvnChannel", 7}}}}); }, "ok 7"},
        Case{"channel unknown", [] { return read_value<platform::ChannelPtr>({{"v", {{"__cvnChannel", 8}}}}); },
             err("invalid value: channel `8`, expected a channel of the calling page")},
        Case{"channel from string", [] { return read_value<platform::ChannelPtr>({{"v", "__CHANNEL__:7"}}); },
             err("invalid type: string \"__CHANNEL__:7\", expected a message channel")}),
    case_name);

using Rects = std::vector<mouse_interaction::HitRect>;
using OptRegion = std::optional<region_capture::Region>;

// A rectangle or region is read either as an object with x, y, width and height, ignoring other
// keys, or as an array of four numbers. Numbers come back as floats, so 1 is written 1.0.
INSTANTIATE_TEST_SUITE_P(
    Rectangles, ReaderCases,
    ::testing::Values(
        Case{"mixed forms, extra keys skipped",
             [] {
                 Json obj = RECT;
                 obj["id"] = "toolbar";
                 return read_value<Rects>({{"v", {obj, {5, 6.5, 7, 8}}}});
             },
             "ok [[1.0,2.0,3.0,4.0],[5.0,6.5,7.0,8.0]]"},
        Case{"empty list", [] { return read_value<Rects>({{"v", Json::array()}}); }, "ok []"},
        Case{"not a list", [] { return read_value<Rects>({{"v", RECT}}); },
             err("invalid type: map, expected a sequence")},
        Case{"three numbers", [] { return read_value<Rects>({{"v", {{1, 2, 3}}}}); },
             err("invalid length 3, expected struct HitRect with 4 elements")},
        Case{"five numbers", [] { return read_value<Rects>({{"v", {{1, 2, 3, 4, 5}}}}); },
             err("invalid length 5, expected fewer elements in array")},
        Case{"string element", [] { return read_value<Rects>({{"v", {"x"}}}); },
             err("invalid type: string \"x\", expected struct HitRect")},
        Case{"array with a string", [] { return read_value<Rects>({{"v", {{1, "2", 3, 4}}}}); },
             err("invalid type: string \"2\", expected f64")},
        Case{"missing field",
             [] {
                 Json obj = RECT;
                 obj.erase("height");
                 return read_value<Rects>({{"v", {obj}}});
             },
             err("missing field `height`")},
        Case{"null field",
             [] {
                 Json obj = RECT;
                 obj["x"] = nullptr;
                 return read_value<Rects>({{"v", {obj}}});
             },
             err("invalid type: null, expected f64")},
        Case{"region null", [] { return read_value<OptRegion>({{"v", nullptr}}); }, "ok \"none\""},
        Case{"region object", [] { return read_value<OptRegion>({{"v", RECT}}); }, "ok [1.0,2.0,3.0,4.0]"},
        Case{"region three numbers", [] { return read_value<OptRegion>({{"v", {1, 2, 3}}}); },
             err("invalid length 3, expected struct Region with 4 elements")},
        Case{"region five numbers", [] { return read_value<OptRegion>({{"v", {1, 2, 3, 4, 5}}}); },
             err("invalid length 5, expected fewer elements in array")},
        Case{"region boolean", [] { return read_value<OptRegion>({{"v", true}}); },
             err("invalid type: boolean `true`, expected struct Region")}),
    case_name);

// The duplicate check needs args_text, the raw JSON, because the parsed Json cannot show a
// repeated key; the test sets args_text to the very text it parsed.
TEST(ArgReaders, RepeatedRectangleKeyIsRefusedWhereItWasSent) {
    auto with_text = [](const std::string& text) {
        FakeApp app;
        FakeCall call = app.call("run_preflight", Json::parse(text));
        call.call.args_text = text;
        read_one<Rects>(call.call);
        return answer_text(call);
    };
    EXPECT_EQ(with_text(R"({"v":[{"x":1,"y":2,"width":3,"height":4},{"x":1,"x":9,"y":2,"width":3,"height":4}]})"),
              err("duplicate field `x`"));
    // A repeated key elsewhere in the arguments is not the rectangle's business.
    EXPECT_EQ(with_text(R"({"w":1,"w":2,"v":[{"x":1,"y":2,"width":3,"height":4}]})"), "ok [[1.0,2.0,3.0,4.0]]");
    // Keys a rectangle skips may repeat; a repeat of its own field after one still counts.
    EXPECT_EQ(with_text(R"({"v":[{"x":1,"y":2,"id":"a","id":"b","width":3,"height":4}]})"), "ok [[1.0,2.0,3.0,4.0]]");
    // The repeated id is skipped, but y given twice is still reported.
    EXPECT_EQ(with_text(R"({"v":[{"id":1,"id":2,"x":1,"y":2,"y":5,"width":3,"height":4}]})"),
              err("duplicate field `y`"));
}

// A call with a bytes payload has no keys at all, and the error names v, the first key the command
// asks for.
TEST(ArgReaders, BytesPayloadNamesTheFirstKey) {
    FakeApp app;
    FakeCall call = platform::fake::make_bytes_call("run_preflight", {1, 2, 3});
    read_one<bool>(call.call);
    EXPECT_EQ(answer_text(call),
              err("command run_preflight expected a value for key v but the IPC call used a bytes payload"));
}

TEST(ArgReaders, FirstBadArgumentDecidesAndExtraKeysAreIgnored) {
    // Arguments are read in the order they are declared, and the first failure is the answer: with
    // both wrong, filename is reported. Keys the command does not read are ignored.
    auto run = [](const Json& args) {
        FakeApp app;
        CommandTable table;
        EXPECT_TRUE(table.add(
            "save_text_download",
            [](const std::string& filename, const std::string& content) {
                return Result<OrderedJson>(OrderedJson(filename + "|" + content));
            },
            arg<std::string>("filename"), arg<std::string>("content")));
        FakeCall call = app.call("save_text_download", args);
        EXPECT_TRUE(dispatch(table, app, call.call));
        return answer_text(call);
    };
    const std::string prefix = "invalid args `";
    EXPECT_EQ(run({{"filename", 1}, {"content", 2}}),
              "invalid args `filename` for command `save_text_download`: invalid type: integer `1`, expected a string");
    EXPECT_EQ(run({{"filename", "a"}, {"content", 2}}),
              "invalid args `content` for command `save_text_download`: invalid type: integer `2`, expected a string");
    EXPECT_EQ(run({{"content", 2}}),
              "invalid args `filename` for command `save_text_download`: command save_text_download missing required "
              "key filename");
    EXPECT_EQ(run({{"filename", "a"}, {"content", "b"}, {"other", true}}), "ok \"a|b\"");
}

// Integral values get ".0". Exponent form starts at 1e16, while 1e15 is written in full; 1e-7 also
// takes the exponent, while 0.001 does not.
TEST(ArgReaders, FloatsAreWrittenInTheirShortestForm) {
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"},   {1.5, "1.5"},         {-2.25, "-2.25"}, {0.0, "0.0"},
        {1e20, "1e20"}, {1e16, "1e16"},       {1e15, "1000000000000000.0"},
        {0.001, "0.001"}, {1e-7, "1e-7"},     {1.2345678901234568e20, "1.2345678901234568e20"},
        {123.456, "123.456"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(format_float(value), text) << value;
}

}  // namespace
}  // namespace cvn::lib
