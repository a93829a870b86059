// The command contract: names, where each command runs, exactly-once answers.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include "lib/command_table.h"
#include "platform/fake/fake_platform.h"
#include "platform/poisonable.h"

namespace cvn::lib {
namespace {

using platform::fake::FakeApp;
using platform::fake::FakeCall;
using platform::fake::FakeTaskPool;

// A table in which every contract command has a body that counts its runs.
struct ProbeTable {
    CommandTable table;
    // The counter sits behind a shared pointer that each body copies into its capture, so every
    // registered body bumps the same count and the tests can read it to see whether any body ran
    // at all.
    std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
    ProbeTable() {
        // Each contract entry gets a body; a failing add, such as a second entry with the same
        // name, marks the test failed right here.
        for (const CommandContract& c : command_contract())
            EXPECT_TRUE(table.add(c.name, [runs = runs] {
                ++*runs;
                return Status{};
            }));
    }
};

// Both the length bounds and the main-thread set are checked against the contract itself, so
// adding, renaming or moving a command between threads must change this test too.
TEST(CommandContract, HasTheTwentyFourNamesWithNineOnTheMainThread) {
    std::set<std::string_view> main_thread;
    std::set<std::string_view> names;
    for (const CommandContract& c : command_contract()) {
        names.insert(c.name);
        // Names run from 12 to 31 bytes; "stop_capture" is exactly 12, the lower bound.
        EXPECT_GE(c.name.size(), 12u) << c.name;
        EXPECT_LE(c.name.size(), 31u) << c.name;
        if (c.runs_on == RunsOn::MainThread) main_thread.insert(c.name);
        // Comparing addresses means lookup lands on this very entry; if two entries shared a name,
        // the second would find the first and fail here.
        EXPECT_EQ(find_command(c.name), &c);
    }
    // Duplicates collapse in the set, so 24 here also means 24 distinct names.
    EXPECT_EQ(names.size(), 24u);
    EXPECT_EQ(main_thread, (std::set<std::string_view>{"run_preflight", "open_permission_settings",
                                                       "set_interface_language", "set_mouse_passthrough",
                                                       "set_mouse_regions", "save_text_download", "stop_capture",
                                                       "clear_desktop_session", "finish_region_capture"}));
}

// Each near miss differs from a real name by case, padding, spelling style, truncation or a
// trailing NUL byte. "start_capture\0" is 14 bytes, the 13-byte name plus NUL. "stop_captur\0" is
// 12 bytes, as long as "stop_capture" but with a different last byte. A lookup that stopped at the
// NUL, or compared only lengths, would wrongly match.
TEST(CommandContract, NamesMatchByExactBytesOnly) {
    ProbeTable probe;
    FakeApp app;
    const std::string near_misses[] = {
        "Set_interface_language", "set_interface_language ", " set_interface_language", "setInterfaceLanguage",
        "SET_INTERFACE_LANGUAGE", "set_interface_languag",   "startCapture",            std::string("start_capture\0", 14),
        "",                       "plugin:window|show",      "stop_capture_",           std::string("stop_captur\0", 12),
    };
    for (const auto& name : near_misses) {
        FakeCall call = app.call(name);
        // An unmatched name is not handled, and dispatch leaves the call unanswered for its caller
        // to deal with.
        EXPECT_FALSE(dispatch(probe.table, app, call.call)) << name;
        EXPECT_EQ(call.log->count(), 0u) << name;
    }
    // No probe body ran for any near miss.
    EXPECT_EQ(probe.runs->load(), 0);
}

// A contract name alone is not enough: with no registered body, dispatch does not handle it. add
// rejects a name outside the contract and a second body for the same name.
TEST(CommandContract, ACommandWithoutBodyIsNotHandled) {
    CommandTable empty;
    FakeApp app;
    FakeCall call = app.call("stop_capture");
    EXPECT_FALSE(dispatch(empty, app, call.call));
    EXPECT_EQ(call.log->count(), 0u);
    EXPECT_FALSE(empty.add("stopCapture", [] { return Status{}; }).ok());
    EXPECT_TRUE(empty.add("stop_capture", [] { return Status{}; }).ok());
    EXPECT_FALSE(empty.add("stop_capture", [] { return Status{}; }).ok());
}

// Queued mode holds spawned tasks until run_pending. Main-thread commands must therefore answer
// during dispatch itself, while the rest must stay silent until their task runs.
TEST(Dispatch, MainThreadRunsInlineAndTasksAnswerWhenTheirTaskRuns) {
    ProbeTable probe;
    FakeApp app(FakeTaskPool::Mode::Queued);
    std::vector<FakeCall> task_calls;
    for (const CommandContract& c : command_contract()) {
        FakeCall call = app.call(std::string(c.name));
        ASSERT_TRUE(dispatch(probe.table, app, call.call)) << c.name;
        if (c.runs_on == RunsOn::MainThread) {
            EXPECT_EQ(call.log->count(), 1u) << c.name;
        } else {
            EXPECT_EQ(call.log->count(), 0u) << c.name << " answered before its task ran";
            task_calls.push_back(call);
        }
    }
    // 24 contract names minus the 9 main-thread ones leave 15 task commands.
    EXPECT_EQ(task_calls.size(), 15u);
    EXPECT_EQ(app.tasks_fake().run_pending(), 15u);
    for (const FakeCall& call : task_calls) {
        ASSERT_EQ(call.log->count(), 1u) << call.call.name;
        // A body returning an empty Status answers with a value whose JSON is null.
        EXPECT_EQ(call.log->last()->kind(), platform::Answer::Kind::Value);
        EXPECT_TRUE(call.log->last()->json().is_null());
    }
    EXPECT_EQ(probe.runs->load(), 24);
}

// Each way a body can end is tried with stop_capture, a main-thread command, and start_capture, a
// task command. A throw becomes "command X failed: <what>". A dropped Reply becomes "ended without
// an answer". A second finish is ignored, so the first success stands. A finish from a later task
// is the one answer.
TEST(Dispatch, EveryWayOfEndingABodyAnswersOnce) {
    struct Case {
        const char* command;  // one main-thread and one task command per way
        std::function<Status(CommandTable&)> add;
        std::string expected;  // "" = null value
    };
    auto thrower = [](CommandTable& t, const char* name) {
        return t.add(name, []() -> Status { throw std::runtime_error("boom"); });
    };
    // The body receives the Reply and returns without finishing it; the dispatcher must notice
    // that nothing was sent.
    auto dropper = [](CommandTable& t, const char* name) { return t.add(name, [](const Reply&) {}); };
    auto twice = [](CommandTable& t, const char* name) {
        return t.add(name, [](const Reply& reply) {
            reply.finish(Status{});
            reply.finish(Status(fail("second")));
        });
    };
    // The body hands a copy of the Reply to a spawned task and returns first. Because that copy
    // stays live, the return alone does not trigger the "ended without an answer" case.
    auto later = [](CommandTable& t, const char* name) {
        return t.add(name, [](const Reply& reply, platform::App& app) {
            app.tasks().spawn_blocking([reply] { reply.finish(Status(fail("done later"))); });
        }, injected_app());
    };
    const Case cases[] = {
        {"stop_capture", [&](CommandTable& t) { return thrower(t, "stop_capture"); }, "command stop_capture failed: boom"},
        {"start_capture", [&](CommandTable& t) { return thrower(t, "start_capture"); }, "command start_capture failed: boom"},
        {"stop_capture", [&](CommandTable& t) { return dropper(t, "stop_capture"); },
         "command stop_capture ended without an answer"},
        {"start_capture", [&](CommandTable& t) { return dropper(t, "start_capture"); },
         "command start_capture ended without an answer"},
        {"stop_capture", [&](CommandTable& t) { return twice(t, "stop_capture"); }, ""},
        {"start_capture", [&](CommandTable& t) { return twice(t, "start_capture"); }, ""},
        {"stop_capture", [&](CommandTable& t) { return later(t, "stop_capture"); }, "done later"},
        {"start_capture", [&](CommandTable& t) { return later(t, "start_capture"); }, "done later"},
    };
    for (const Case& c : cases) {
        // A fresh table and app per case are needed, since add rejects a second body for a name
        // already present.
        CommandTable table;
        ASSERT_TRUE(c.add(table).ok());
        FakeApp app(FakeTaskPool::Mode::Threads);
        FakeCall call = app.call(c.command);
        EXPECT_TRUE(dispatch(table, app, call.call));
        // join_all waits for pool threads, so task answers and the late finish have arrived before
        // the count is checked.
        app.tasks_fake().join_all();
        ASSERT_EQ(call.log->count(), 1u) << c.command << " / " << c.expected;
        const auto answer = *call.log->last();
        if (c.expected.empty()) EXPECT_FALSE(answer.is_error()) << answer.error_text();
        else EXPECT_EQ(answer.error_text(), c.expected);
        // No exception escaped into the pool; the throw from the task command was turned into its
        // answer.
        EXPECT_TRUE(app.tasks_fake().task_errors().empty());
    }
}

// Counter is state registered by type through states().manage and handed to bodies through
// injected_state.
struct Counter {
    Poisonable<int> value;
};

// finish_region_capture runs on the main thread, so each answer is there right after dispatch. The
// window and state are resolved before the body. A missing one answers with an "invalid args"
// error naming the parameter, and runs stays 0.
TEST(Dispatch, InjectedParametersAreCheckedBeforeTheBodyRuns) {
    CommandTable table;
    std::atomic<int> runs{0};
    ASSERT_TRUE(table
                    .add("finish_region_capture",
                         [&](const CallingWindow& window, Counter& counter) {
                             ++runs;
                             auto guard = counter.value.lock();
                             // With a new Counter the int is 0, giving "capture-region:0".
                             return Result<OrderedJson>(OrderedJson(window.label() + ":" + std::to_string(**guard)));
                         },
                         injected_window(), injected_state<Counter>())
                    .ok());
    FakeApp app;
    app.add_window("capture-region");

    // The call comes from window "gone", which was never added, with empty arguments.
    FakeCall no_window = app.call("finish_region_capture", Json::object(), "gone");
    EXPECT_TRUE(dispatch(table, app, no_window.call));
    EXPECT_EQ(no_window.log->last()->error_text(),
              "invalid args `window` for command `finish_region_capture`: the calling window `gone` does not exist");

    FakeCall no_state = app.call("finish_region_capture", Json::object(), "capture-region");
    EXPECT_TRUE(dispatch(table, app, no_state.call));
    EXPECT_EQ(no_state.log->last()->error_text(),
              "invalid args `state` for command `finish_region_capture`: the state object is not registered");
    EXPECT_EQ(runs.load(), 0);

    app.states().manage(std::make_shared<Counter>());
    FakeCall ok = app.call("finish_region_capture", Json::object(), "capture-region");
    EXPECT_TRUE(dispatch(table, app, ok.call));
    EXPECT_EQ(ok.log->last()->json(), "capture-region:0");
}

// set_floating_visibility is not a main-thread command, so its body runs on a pool thread.
// window.with carries the change to the window. The call names no window and the change lands on
// "main".
TEST(Dispatch, TaskBodiesReachTheirWindowThroughTheMainThread) {
    CommandTable table;
    ASSERT_TRUE(table
                    .add("set_floating_visibility",
                         [](const CallingWindow& window, bool enabled) {
                             return window.with([&](platform::Window& w) { return w.set_always_on_top(enabled); });
                         },
                         injected_window(), arg<bool>("enabled"))
                    .ok());
    FakeApp app(FakeTaskPool::Mode::Threads);
    auto& main = app.add_window("main");
    FakeCall call = app.call("set_floating_visibility", {{"enabled", true}});
    EXPECT_TRUE(dispatch(table, app, call.call));
    app.tasks_fake().join_all();
    ASSERT_EQ(call.log->count(), 1u);
    EXPECT_FALSE(call.log->last()->is_error());
    // The flag set by the body is visible on the fake window once the task has been joined.
    EXPECT_TRUE(main.always_on_top);

    // The loop has ended: the window operation fails instead of hanging.
    app.loop_running = false;
    FakeCall late = app.call("set_floating_visibility", {{"enabled", false}});
    EXPECT_TRUE(dispatch(table, app, late.call));
    app.tasks_fake().join_all();
    ASSERT_EQ(late.log->count(), 1u);
    EXPECT_TRUE(late.log->last()->is_error());
}

// The first call throws while holding the Counter lock. That throw is answered as "command
// stop_capture failed: holder failed" and leaves the lock poisoned. The second call's lock() then
// gives an empty guard, so its body answers with its own failure instead of throwing again.
TEST(Dispatch, AThrowingBodyPoisonsTheLockItHeldAndTheProgramGoesOn) {
    CommandTable table;
    ASSERT_TRUE(table
                    .add("stop_capture",
                         [](Counter& counter) -> Status {
                             auto guard = counter.value.lock();
                             if (!guard) return fail("capture state is unavailable");
                             throw std::runtime_error("holder failed");
                         },
                         injected_state<Counter>())
                    .ok());
    FakeApp app;
    app.states().manage(std::make_shared<Counter>());
    FakeCall first = app.call("stop_capture");
    FakeCall second = app.call("stop_capture");
    EXPECT_TRUE(dispatch(table, app, first.call));
    EXPECT_TRUE(dispatch(table, app, second.call));
    EXPECT_EQ(first.log->last()->error_text(), "command stop_capture failed: holder failed");
    EXPECT_EQ(second.log->last()->error_text(), "capture state is unavailable");
}

}  // namespace
}  // namespace cvn::lib
