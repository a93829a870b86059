// The sign-in commands as the page calls them: argument specs through the
// command layer, and the window check.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "auth/commands.h"
#include "loopback_server.h"
#include "platform/fake/fake_platform.h"

namespace cvn::auth {
namespace {

using test::LoopbackServer;
using test::Recorded;
using test::Reply;

TEST(AuthCommands, ArgumentsAndWindows) {
    LoopbackServer server([](const Recorded&) { return Reply{200, R"(["dc","UC","https://x/v",600,5])"}; });
    AuthSettings settings;
    settings.default_api_origin = server.origin();
    settings.allow_local_origins = true;
    settings.credential_prefix = "cvn_desktop_";
    auto auth = std::make_shared<DesktopAuth>(settings, platform::make_credential_store(),
                                              [](const platform::HttpClientOptions& o) {
                                                  return platform::make_http_client(o);
                                              });
    lib::CommandTable table;
    ASSERT_TRUE(register_auth_commands_with(table, auth).ok());

    platform::fake::FakeApp app;
    app.add_window("main");
    app.add_window("capture-region");
    struct Case {
        const char* name;
        Json args;
        const char* window;
        std::string expected;  // the value's dump, or "error: " + text
    };
    const std::string record =
        R"({"deviceCode":"dc","userCode":"UC","verificationUri":"https://x/v","expiresIn":600,"interval":5})";
    const std::vector<Case> cases = {
        {"begin_desktop_auth", Json::object(), "main", record},
        {"begin_desktop_auth", Json{{"apiOrigin", nullptr}}, "main", record},
        {"begin_desktop_auth", Json{{"apiOrigin", ""}}, "main", "error: unsupported API origin"},
        {"begin_desktop_auth", Json{{"apiOrigin", 5}}, "main",
         "error: invalid args `apiOrigin` for command `begin_desktop_auth`: "},
        {"poll_desktop_auth", Json{{"apiOrigin", "x"}}, "main",
         "error: invalid args `deviceCode` for command `poll_desktop_auth`: command poll_desktop_auth missing "
         "required key deviceCode"},
        {"begin_desktop_auth", Json::object(), "capture-region",
         "error: desktop sign-in is only available in the main window"},
        {"clear_desktop_session", Json::object(), "capture-region",
         "error: desktop sign-in is only available in the main window"},
        {"clear_desktop_session", Json::object(), "main", "null"},
        {"refresh_desktop_session", Json{{"apiOrigin", nullptr}}, "main",
         R"({"authenticated":false,"accessToken":null,"accessTokenExpiresAt":null,"sessionExpiresAt":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args.dump() + " from " + c.window);
        auto call = platform::fake::make_call(c.name, c.args, c.window);
        ASSERT_TRUE(lib::dispatch(table, app, call.call));
        app.tasks_fake().run_pending();
        ASSERT_TRUE(call.log->wait());
        const auto answer = *call.log->last();
        const std::string got = answer.is_error() ? "error: " + answer.error_text() : answer.json().dump();
        if (c.expected.ends_with(": ")) EXPECT_TRUE(got.starts_with(c.expected)) << got;
        else EXPECT_EQ(got, c.expected);
    }
    // Every call that reached its body ran as a blocking task (two stopped at
    // their arguments): none holds a thread of the task pool while it waits.
    EXPECT_EQ(app.tasks_fake().spawned_blocking.load(), 7);
}

// The application's shutdown: a poll the service holds open ends at once as
// a request that could not be sent (the pool's stop aborts it), long before
// its time-out; a sign-in asked for afterwards sends nothing.
TEST(AuthCommands, ShutdownEndsARequestTheServiceHolds) {
    std::mutex mutex;
    std::condition_variable arrived;
    bool held = false;
    LoopbackServer server([&](const Recorded&) {
        std::lock_guard<std::mutex> lock(mutex);
        held = true;
        arrived.notify_all();
        return Reply{200, "", {}, Reply::Mode::Stall};
    });
    AuthSettings settings;
    settings.default_api_origin = server.origin();
    settings.allow_local_origins = true;
    settings.credential_prefix = "cvn_desktop_";
    settings.http.total_timeout = std::chrono::minutes(2);
    auto auth = std::make_shared<DesktopAuth>(settings, platform::make_credential_store(),
                                              [](const platform::HttpClientOptions& o) {
                                                  return platform::make_http_client(o);
                                              });
    lib::CommandTable table;
    ASSERT_TRUE(register_auth_commands_with(table, auth).ok());
    platform::fake::FakeApp app(platform::fake::FakeTaskPool::Mode::Threads);
    app.add_window("main");

    auto poll = platform::fake::make_call("poll_desktop_auth", Json{{"deviceCode", "dc"}});
    ASSERT_TRUE(lib::dispatch(table, app, poll.call));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return held; }));
    }
    app.shut_down();
    ASSERT_TRUE(poll.log->wait(std::chrono::seconds(30))) << "the held request outlived the shutdown";
    EXPECT_EQ(poll.log->last()->error_text(),
              "error sending request for url (" + server.origin() + "/api/desktop/auth/token)");

    EXPECT_EQ(begin_desktop_auth(*auth, "main", std::nullopt, app.tasks().stopping()).error(),
              "error sending request for url (" + server.origin() + "/api/desktop/auth/device)");
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace cvn::auth
