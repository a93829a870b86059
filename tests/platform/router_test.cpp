// Routing of command calls: permission check before any service, the exact
// refusal and not-found texts, and one answer even when a service throws.
#include <gtest/gtest.h>

#include <stdexcept>

#include "config/permissions.h"
#include "platform/qt/bridge/command_router.h"
#include "platform/qt/services/services.h"

using namespace cvn;
using namespace cvn::platform;
using namespace cvn::platform::qt;

namespace {

// Builds calls whose responder counts answers and keeps the last one, so a test can check that
// exactly one answer arrived and read its error.
struct Recorder {
    int answers = 0;
    std::optional<Answer> last;
    CommandCall call(const std::string& name, const std::string& label = "main", Json args = Json::object()) {
        CommandCall c;
        c.name = name;
        c.window_label = label;
        c.args = std::move(args);
        // The responder captures this, so the Recorder must outlive the answer to any call it
        // built.
        c.responder = std::make_shared<Responder>([this](Answer a) {
            ++answers;
            last = std::move(a);
        });
        return c;
    }
    // Yields "<no error>" when no answer arrived or the answer was not an error, so a comparison
    // with an expected error text fails with a readable value.
    std::string error() const { return last && last->is_error() ? last->error_text() : "<no error>"; }
};

// Counts every handle through the shared counter; "throw" throws, "unknown_here" declines by
// returning false, and any other command answers with its own name.
class FakeService : public PlatformService {
public:
    FakeService(std::string group, int* calls) : group_(std::move(group)), calls_(calls) {}
    std::string group() const override { return group_; }
    bool handle(const std::string& command, const CommandCall& call) override {
        ++*calls_;
        if (command == "throw") throw std::runtime_error("boom");
        if (command == "unknown_here") return false;
        call.respond(Answer::value(command));
        return true;
    }

private:
    std::string group_;
    int* calls_;
};

}  // namespace

TEST(Router, PlatformCommandsPassThePermissionCheckFirst) {
    // The cases rely on the permissions resolved for this origin allowing plugin:window|set_focus
    // on window main, and none of the other names or windows tried.
    platform::PermissionSet set = config::resolve_permissions("http://127.0.0.1:3000");
    int service_calls = 0;
    CommandRouter router(&set);
    // Both services share one counter, so a call that reaches either of them shows up.
    router.add_service(std::make_unique<FakeService>("window", &service_calls));
    router.add_service(std::make_unique<FakeService>("app", &service_calls));

    struct Case {
        const char* name;
        const char* label;
        const char* error;  // empty: reaches the service
    } cases[] = {
        {"plugin:window|set_focus", "main", ""},
        {"plugin:window|close", "main", "plugin:window|close not allowed on window \"main\""},
        {"plugin:window|set_focus", "capture-region", "plugin:window|set_focus not allowed on window \"capture-region\""},
        {"plugin:dialog|open", "main", "plugin:dialog|open not allowed on window \"main\""},
        {"plugin:window|set_focus ", "main", "plugin:window|set_focus  not allowed on window \"main\""},
        {"plugin:window", "main", "plugin:window not allowed on window \"main\""},
    };
    // Names are checked exactly: a trailing space or a missing command part is refused with the
    // name quoted as given, before any service sees the call.
    for (const auto& c : cases) {
        Recorder r;
        const int before = service_calls;
        router.route(r.call(c.name, c.label));
        // Each routed call gets exactly one answer, whether it was refused or allowed.
        EXPECT_EQ(r.answers, 1) << c.name;
        if (*c.error) {
            EXPECT_EQ(r.error(), c.error);
            // The refusal must come before the service, so the counter stays where it was.
            EXPECT_EQ(service_calls, before) << "a refused call reached its service: " << c.name;
        } else {
            EXPECT_FALSE(r.last->is_error()) << c.name;
        }
    }
}

TEST(Router, UnhandledCallsAnswerNotFoundAndThrowsBecomeErrors) {
    platform::PermissionSet set = config::resolve_permissions("http://127.0.0.1:3000");
    // These grants let throw and unknown_here on main past the permission check, so the cases
    // exercise what the service does with them.
    set.allowed["plugin:window|throw"] = {{"main", std::nullopt}};
    set.allowed["plugin:window|unknown_here"] = {{"main", std::nullopt}};
    int service_calls = 0;
    CommandRouter router(&set);
    // Only the window service is registered, so plugin:app|version is granted but has no service
    // to handle it.
    router.add_service(std::make_unique<FakeService>("window", &service_calls));
    std::vector<std::string> handled;
    // The handler receives calls that are not plugin calls; returning false means the call was not
    // handled, which the router answers with "not found".
    router.set_invoke_handler([&](CommandCall call) {
        if (call.name == "throws") throw std::runtime_error("bad body");
        if (call.name != "known") return false;
        handled.push_back(call.window_label);
        call.respond(Answer::null());
        return true;
    });

    struct Case {
        const char* name;
        const char* error;
    } cases[] = {
        {"Set_interface_language", "Command Set_interface_language not found"},
        {"known", ""},
        {"throws", "command throws failed: bad body"},
        {"plugin:window|unknown_here", "Command plugin:window|unknown_here not found"},
        {"plugin:window|throw", "command plugin:window|throw failed: boom"},
        {"plugin:app|version", "Command plugin:app|version not found"},  // granted, but no service
    };
    // Every call is first routed from capture-region; names starting with plugin: are then routed
    // again from main with a fresh Recorder, since only main holds their grants, and only that
    // second answer is checked.
    for (const auto& c : cases) {
        Recorder r;
        router.route(r.call(c.name, "capture-region"));
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        if (std::string(c.name).rfind("plugin:", 0) == 0) {
            r = Recorder();
            router.route(r.call(c.name, "main"));
        }
        // A throw in the handler or in a service still produces one answer, worded "command NAME
        // failed: MESSAGE".
        EXPECT_EQ(r.answers, 1) << c.name;
        if (*c.error)
            EXPECT_EQ(r.error(), c.error);
        else
            EXPECT_FALSE(r.last->is_error());
    }
    // Only "known" reached the handler, and it came from capture-region, so app commands are not
    // limited to a window.
    EXPECT_EQ(handled, std::vector<std::string>{"capture-region"});  // app commands from any window
}

// A valid name is "plugin:", a non-empty group, one bar and a non-empty command; an empty part, a
// missing or an extra bar, or a missing prefix is refused.
TEST(Router, PlatformNamesSplitIntoGroupAndCommand) {
    PlatformCommandName n;
    ASSERT_TRUE(parse_platform_command("plugin:global-shortcut|register", n));
    EXPECT_EQ(n.group, "global-shortcut");
    EXPECT_EQ(n.command, "register");
    for (const char* bad : {"plugin:|x", "plugin:x|", "plugin:x", "plugin:a|b|c", "window|show", "plugin"})
        EXPECT_FALSE(parse_platform_command(bad, n)) << bad;
}

TEST(ServiceArgs, ReaderTextsFollowTheFrameworkForm) {
    Recorder r;
    // ServiceArgs takes the command name used in its messages separately from call.name, which is
    // why the texts say set_always_on_top and not set_focus.
    CommandCall call = r.call("plugin:window|set_focus", "main", Json{{"value", "yes"}, {"code", 1.5}});
    {
        ServiceArgs args("set_always_on_top", call);
        // A reader that fails returns an empty result and answers the call with the error itself,
        // which the Recorder then holds.
        EXPECT_FALSE(args.boolean("value"));
        // Every text follows one pattern: invalid args `KEY` for command `CMD`: REASON.
        EXPECT_EQ(r.error(), "invalid args `value` for command `set_always_on_top`: invalid type: string \"yes\", expected a boolean");
    }
    {
        Recorder r2;
        CommandCall c2 = r2.call("x", "main", Json::object());
        ServiceArgs args("exit", c2);
        // The range and the type name are arguments, and the type name shows up in the reason; a
        // missing key is reported as a missing required key.
        EXPECT_FALSE(args.integer("code", 0, 10, "i32"));
        EXPECT_EQ(r2.error(), "invalid args `code` for command `exit`: command exit missing required key code");
    }
    {
        // The dispatcher's readers word floats and control characters the same way.
        Recorder r4;
        // 1e20 is a float and is written back as `1e20` in the reason.
        CommandCall c4 = r4.call("x", "main", Json{{"value", 1e20}});
        ServiceArgs args("set_focus", c4);
        EXPECT_FALSE(args.boolean("value"));
        EXPECT_EQ(r4.error(), "invalid args `value` for command `set_focus`: invalid type: floating point `1e20`, expected a boolean");
        Recorder r5;
        CommandCall c5 = r5.call("x", "main", Json{{"label", "a\u0001\n"}});
        ServiceArgs labels("show", c5);
        EXPECT_FALSE(labels.boolean("label"));
        EXPECT_EQ(r5.error(), "invalid args `label` for command `show`: invalid type: string \"a\\u{1}\\n\", expected a boolean");
        Recorder r6;
        // 1.5 is not an integer, so the reason names the expected type i32.
        CommandCall c6 = r6.call("x", "main", Json{{"code", 1.5}});
        ServiceArgs codes("exit", c6);
        EXPECT_FALSE(codes.integer("code", 0, 10, "i32"));
        EXPECT_EQ(r6.error(), "invalid args `code` for command `exit`: invalid type: floating point `1.5`, expected i32");
    }
    {
        Recorder r3;
        CommandCall c3 = r3.call("x");
        // With a bytes payload set, a keyed reader refuses, and the reason says the call used a
        // bytes payload.
        c3.bytes_payload = Bytes{1};
        ServiceArgs args("open_url", c3);
        EXPECT_FALSE(args.string("url"));
        EXPECT_EQ(r3.error(),
                  "invalid args `url` for command `open_url`: command open_url expected a value for key url but the IPC "
                  "call used a bytes payload");
    }
}
