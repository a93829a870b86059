// The onboarding snapshot, the preflight report and the six commands on
// the fake platform with scripted backends.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "lib/command_table.h"
#include "onboarding_permissions/onboarding_commands.h"
#include "onboarding_permissions/permissions.h"
#include "platform/fake/fake_platform.h"

namespace cvn::onboarding_permissions {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeApp;

// The expected report at checkedAt 1234 ms: four fixed rows, with canStart true.
const char* REPORT_AT_1234 =
    R"({"platform":"linux","checkedAt":1234,"items":[)"
    R"({"id":"microphone","label":"麦克风","detail":"开始面试时授权","status":"attention"},)"
    R"({"id":"systemAudio","label":"系统音频","detail":"可用","status":"ready"},)"
    R"({"id":"network","label":"网络","detail":"启动会话时检查","status":"attention"},)"
    R"({"id":"asr","label":"实时服务","detail":"启动会话时检查","status":"attention"}],"canStart":true})";

// A system_clock time point the given number of milliseconds after the epoch.
std::chrono::system_clock::time_point at(std::chrono::milliseconds ms) {
    return std::chrono::system_clock::time_point(ms);
}

TEST(Preflight, FourFixedRowsStampedInMilliseconds) {
    // The 999 µs past 1234 ms are dropped, so checkedAt is 1234. A time 5000 ms before the epoch
    // is clamped to 0.
    EXPECT_EQ(to_json(build_preflight_report([] { return at(1234ms) + 999us; })).dump(), REPORT_AT_1234);
    EXPECT_EQ(to_json(build_preflight_report([] { return at(-5000ms); })).at("checkedAt"), 0);
    // Two reports a second apart differ only in checkedAt.
    auto first = to_json(build_preflight_report([] { return at(1'700'000'000'000ms); }));
    // Second - first = 1000 ms. With checkedAt made equal, the reports match, so the clock affects
    // nothing else.
    auto second = to_json(build_preflight_report([] { return at(1'700'000'001'000ms); }));
    EXPECT_EQ(second["checkedAt"].get<std::uint64_t>() - first["checkedAt"].get<std::uint64_t>(), 1000u);
    second["checkedAt"] = first["checkedAt"];
    EXPECT_EQ(first, second);
}

TEST(Snapshot, TheMicrophoneFollowsTheSoundServer) {
    // The microphone state follows the probe: Connected gives granted, Refused gives missing,
    // Unreachable gives unknown. The other two permissions are notRequired.
    const std::pair<SoundServerAccess, const char*> cases[] = {
        {SoundServerAccess::Connected, "granted"},
        {SoundServerAccess::Refused, "missing"},
        {SoundServerAccess::Unreachable, "unknown"},
    };
    for (const auto& [access, state] : cases) {
        std::chrono::milliseconds asked{0};
        auto snapshot = probe_onboarding_permissions(
            [&, access = access](std::chrono::milliseconds limit) {
                asked = limit;
                return access;
            },
            1500ms);
        // The probe receives the limit that was passed in.
        EXPECT_EQ(asked, 1500ms);
        EXPECT_EQ(to_json(snapshot).dump(), std::string(R"({"platform":"linux","microphone":")") + state +
                                                R"(","systemAudio":"notRequired","screenRecording":"notRequired"})");
    }
    // A probe that throws yields Unknown and does not propagate the exception. Here no limit is
    // passed.
    auto thrown = probe_onboarding_permissions([](std::chrono::milliseconds) -> SoundServerAccess {
        throw std::runtime_error("no library");
    });
    EXPECT_EQ(thrown.microphone, PermissionState::Unknown);
}

// Scripted backends count probes and launches. The launcher returns `launch_result`, which starts
// as a default Status, under which requests succeed.
struct Commands : ::testing::Test {
    lib::CommandTable table;
    FakeApp app;
    int probes = 0;
    int launches = 0;
    Status launch_result;

    void SetUp() override {
        OnboardingBackends backends;
        backends.probe = [this](std::chrono::milliseconds) {
            ++probes;
            return SoundServerAccess::Connected;
        };
        backends.launcher = [this] {
            ++launches;
            return launch_result;
        };
        // The clock is fixed at 1234 ms, so every report equals REPORT_AT_1234.
        backends.now = [] { return at(1234ms); };
        ASSERT_TRUE(register_onboarding_permissions_commands_with(table, std::move(backends)).ok());
    }
    platform::Answer answer(const std::string& command, Json args = Json::object()) {
        auto call = app.call(command, std::move(args));
        EXPECT_TRUE(lib::dispatch(table, app, call.call)) << command;
        EXPECT_EQ(call.log->count(), 1u) << command;
        // Returns the single logged answer, or an error placeholder when none was logged.
        return call.log->last().value_or(platform::Answer::error("<no answer>"));
    }
};

TEST_F(Commands, TheSnapshotIsProbedOnABlockingThread) {
    auto snapshot = answer("get_onboarding_permissions");
    EXPECT_EQ(snapshot.json().dump(),
              R"({"platform":"linux","microphone":"granted","systemAudio":"notRequired","screenRecording":"notRequired"})");
    EXPECT_EQ(probes, 1);
    // The probe runs once, inside one spawned blocking task.
    EXPECT_EQ(app.tasks_fake().spawned_blocking.load(), 1);
}

TEST_F(Commands, TheReportCommandsAnswerTheReportAndRequestNothing) {
    for (const char* command : {"run_preflight", "request_system_audio_permission"})
        EXPECT_EQ(answer(command).json().dump(), REPORT_AT_1234) << command;
    // Neither command launches settings or probes the sound server.
    EXPECT_EQ(launches, 0);
    EXPECT_EQ(probes, 0);
}

// The device check's "allow" for the microphone opens the sound settings,
// as onboarding's does, and answers the report; or says why it could not.
TEST_F(Commands, TheMicrophoneRequestOpensTheSoundSettings) {
    EXPECT_EQ(answer("request_microphone_permission").json().dump(), REPORT_AT_1234);
    EXPECT_EQ(launches, 1);
    // A failing launch turns the launcher's text into the error, behind a fixed prefix.
    launch_result = fail("no sound settings application found");
    EXPECT_EQ(answer("request_microphone_permission").error_text(),
              "无法打开系统设置：no sound settings application found");
    EXPECT_EQ(launches, 2);
    EXPECT_EQ(probes, 0);
}

// Two commands times three permissions give 6 launches, each answering null.
TEST_F(Commands, SettingsOpenForEveryPermissionOrSayWhyNot) {
    for (const char* command : {"open_permission_settings", "request_onboarding_permission"}) {
        for (const char* permission : {"microphone", "systemAudio", "screenRecording"}) {
            auto opened = answer(command, {{"permission", permission}});
            EXPECT_FALSE(opened.is_error()) << command << " " << permission;
            EXPECT_TRUE(opened.json().is_null());
        }
    }
    EXPECT_EQ(launches, 6);

    launch_result = fail("no sound settings application found");
    EXPECT_EQ(answer("open_permission_settings", {{"permission", "microphone"}}).error_text(),
              "无法打开系统设置：no sound settings application found");
    // Permission names are case-sensitive: "Microphone" is refused with the list of valid names.
    EXPECT_EQ(answer("request_onboarding_permission", {{"permission", "Microphone"}}).error_text(),
              "invalid args `permission` for command `request_onboarding_permission`: unknown variant `Microphone`, "
              "expected one of `screenRecording`, `microphone`, `systemAudio`");
    EXPECT_EQ(answer("open_permission_settings").error_text(),
              "invalid args `permission` for command `open_permission_settings`: command open_permission_settings "
              "missing required key permission");
    // Only the failing open adds a launch (6 + 1 = 7). The two argument errors launch nothing.
    EXPECT_EQ(launches, 7);  // argument errors open nothing
}

}  // namespace
}  // namespace cvn::onboarding_permissions
