// Start-up order, the main window's return, window events.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <typeindex>

#include "capture_commands/capture_state.h"
#include "document_import/import_selection.h"
#include "lib/main_window.h"
#include "app_shell/app_shell_commands.h"
#include "lib/command_table.h"
#include "lib/startup.h"
#include "mouse_interaction/mouse_interaction.h"
#include "platform/fake/fake_platform.h"
#include "region_capture/region_selection.h"

namespace cvn::lib {
namespace {

using mouse_interaction::HitRect;
using mouse_interaction::MouseInteraction;
using platform::WindowEventKind;
using platform::fake::FakeApp;
using platform::fake::FakeAppBuilder;

// The context sets only the product name; it serves as the ContextBuilder for most start-up tests.
Result<platform::AppContext> test_context() {
    platform::AppContext context;
    context.product.name = "Corvane";
    return context;
}

// The dispatcher of the shell's own commands.
platform::InvokeHandler shell_dispatcher() {
    // The table lives on as long as the returned handler, which holds the shared pointer.
    auto table = std::make_shared<CommandTable>();
    EXPECT_TRUE(app_shell::register_app_shell_commands(*table).ok());
    return [table](platform::App& app, platform::CommandCall call) { return dispatch(*table, app, std::move(call)); };
}

// on_run returns 7, which run_with must pass out unchanged. The log fixes the assembly order:
// single instance, the services, the set-up hook, window events, states, the invoke handler,
// build, then run. on_run also records whether the tray already exists when the loop starts.
TEST(Startup, AssemblesInOrderThenCreatesWindowsBeforeTheSetupHook) {
    auto builder = std::make_unique<FakeAppBuilder>();
    bool tray_at_run = false;
    builder->on_run = [&](FakeApp& app) {
        tray_at_run = app.trays_fake().icon("main-tray") != nullptr;
        return 7;
    };
    EXPECT_EQ(run_with(*builder, test_context, shell_dispatcher()), 7);
    EXPECT_EQ(builder->log,
              (std::vector<std::string>{"single_instance", "service:HttpFetch", "service:Dialogs",
                                        "service:GlobalShortcuts", "service:Opener", "service:Process",
                                        "service:Updater", "service:WebSocket", "setup", "window_event_handler",
                                        "states", "invoke_handler", "build", "run"}));
    FakeApp& app = *builder->app();
    EXPECT_EQ(app.states().order(),
              (std::vector<std::type_index>{typeid(capture::CaptureState), typeid(document_import::ImportSelection),
                                            typeid(region_capture::RegionSelection), typeid(MouseInteraction)}));
    EXPECT_TRUE(tray_at_run);
    EXPECT_EQ(builder->context->product.name, "Corvane");

    // Each registered state starts idle: not starting, no session, no pending cancel,
    // click-through off with no rectangles, and no region waiting.
    auto capture = app.state<capture::CaptureState>();
    EXPECT_FALSE(capture->starting->load());
    auto slot = capture->slot.lock();
    EXPECT_FALSE((*slot)->session);
    EXPECT_FALSE((*slot)->pending_cancel);
    auto mouse = app.state<MouseInteraction>()->inner->lock();
    EXPECT_FALSE((*mouse)->enabled);
    EXPECT_TRUE((*mouse)->regions.empty());
    EXPECT_FALSE(*app.state<region_capture::RegionSelection>()->pending.lock().value());

    // The registered dispatcher answers the tray language and nothing else yet.
    auto known = app.invoke("set_interface_language", {{"language", "en"}});
    EXPECT_TRUE(known.handled);
    EXPECT_FALSE(known.call.log->last()->is_error());
    EXPECT_EQ(app.trays_fake().icon("main-tray")->tooltip, "Open window");
    auto later = app.invoke("stop_capture");
    // A command without a body in this table is not handled, and the fake app answers it with "not
    // found".
    EXPECT_FALSE(later.handled);
    EXPECT_EQ(later.call.log->last()->error_text(), "Command stop_capture not found");
}

// On Linux, /proc/self/task holds one entry per thread of this process.
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The cursor at 500,500 lies outside the one region 0,0,10,10, so with pass-through on the
// click-through thread makes "main" ignore the cursor. There is exactly one extra thread during
// run, and none after run_with returns.
TEST(Startup, TheClickThroughThreadRunsUntilShutdownAndIsJoinedThen) {
    FakeAppBuilder builder;
    const std::size_t before = thread_count();
    std::size_t during = 0;
    bool applied = false;
    builder.on_run = [&](FakeApp& app) {
        during = thread_count();
        app.fake_window("main")->cursor = {500, 500};
        auto mouse = app.state<MouseInteraction>();
        EXPECT_TRUE(mouse_interaction::set_mouse_regions({HitRect{0, 0, 10, 10}}, *mouse).ok());
        EXPECT_TRUE(mouse_interaction::set_mouse_passthrough(true, *mouse).ok());
        // The flag is polled up to 500 times 10 ms, about 5 s.
        for (int i = 0; i < 500 && !applied; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // The flag is read through run_on_main, the same route the window changes take.
            app.run_on_main([&] { applied = app.fake_window("main")->ignoring_cursor; });
        }
        return 0;
    };
    EXPECT_EQ(run_with(builder, test_context, shell_dispatcher()), 0);
    EXPECT_TRUE(applied);
    EXPECT_EQ(during, before + 1);
    EXPECT_EQ(thread_count(), before);  // joined at shutdown, not merely told to end
}

// Every failure before the loop ends with FATAL_EXIT_CODE, writes its text to stderr and never
// logs "run". A build error gets the "error while building Corvane Desktop: " prefix.
TEST(Startup, FailuresEndStartupWithTheirTexts) {
    struct Case {
        const char* name;
        std::function<void(FakeAppBuilder&)> arrange;
        ContextBuilder context;
        int exit_code;
        std::string stderr_has;
    };
    const Case cases[] = {
        {"configuration fails", [](FakeAppBuilder&) {}, [] { return Result<platform::AppContext>(fail("bad csp")); },
         FATAL_EXIT_CODE, "bad csp"},
        {"configuration throws", [](FakeAppBuilder&) {},
         []() -> Result<platform::AppContext> { throw std::runtime_error("thrown"); }, FATAL_EXIT_CODE, "thrown"},
        {"build fails", [](FakeAppBuilder& b) { b.build_error = "no display"; }, test_context, FATAL_EXIT_CODE,
         "error while building Corvane Desktop: no display"},
    };
    for (const Case& c : cases) {
        FakeAppBuilder builder;
        c.arrange(builder);
        ::testing::internal::CaptureStderr();
        const int code = run_with(builder, c.context, shell_dispatcher());
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, c.exit_code) << c.name;
        EXPECT_NE(err.find(c.stderr_has), std::string::npos) << c.name << ": " << err;
        EXPECT_EQ(std::count(builder.log.begin(), builder.log.end(), "run"), 0) << c.name;
    }
}

TEST(Startup, ATrayThatCannotBeBuiltFailsTheSetupHook) {
    FakeAppBuilder builder;
    // The tray error is armed only once windows exist, so the set-up hook is the step whose tray
    // creation fails.
    builder.on_windows_created = [](FakeApp& app) { app.trays_fake().create_error = "no system tray"; };
    bool ran = false;
    builder.on_run = [&](FakeApp&) {
        ran = true;
        return 0;
    };
    // The hook's failure ends start-up before on_run.
    EXPECT_EQ(run_with(builder, test_context, shell_dispatcher()), FATAL_EXIT_CODE);
    EXPECT_EQ(builder.setup_error, "no system tray");
    EXPECT_FALSE(ran);
}

// pthread_getattr_np reads the calling thread's stack size. The result is nested: the outer value
// says the thread ran and the inner one is the builder's own result.
TEST(Startup, ConfigurationIsBuiltOnAnEightMebibyteStack) {
    std::size_t stack = 0;
    auto built = build_context_on_large_stack([&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        return test_context();
    });
    ASSERT_TRUE(built.ok());
    ASSERT_TRUE(built.value().ok());
    EXPECT_GE(stack, CONFIG_THREAD_STACK_BYTES);
}

// Each test starts with click-through on and one rectangle, registered as the app's
// MouseInteraction state.
struct ShowFixture : ::testing::Test {
    FakeApp app;
    std::shared_ptr<MouseInteraction> mouse =
        std::make_shared<MouseInteraction>(mouse_interaction::new_mouse_interaction());
    void SetUp() override {
        app.states().manage(mouse);
        auto guard = mouse->inner->lock();
        (*guard)->enabled = true;
        (*guard)->regions = {HitRect{0, 0, 10, 10}};
    }
    // The flag is read under the state's lock.
    bool enabled() { return (*mouse->inner->lock())->enabled; }
};

// Click-through is switched off before the window is restored and focused. One
// "mouse-passthrough-reset" event with a null payload is emitted. The flag is cleared while the
// rectangles stay.
TEST_F(ShowFixture, RestoresFocusesAndResetsClickThroughInOrder) {
    auto& main = app.add_window("main");
    main.visible = false;
    main.minimized = true;
    main.ignoring_cursor = true;
    show_main_window(app);
    EXPECT_EQ(main.calls,
              (std::vector<std::string>{"set_ignore_cursor_events(false)", "unminimize", "show", "set_focus"}));
    EXPECT_TRUE(main.visible && !main.minimized && main.focused && !main.ignoring_cursor);
    ASSERT_EQ(app.emitted_all.size(), 1u);
    EXPECT_EQ(app.emitted_all[0].first, "mouse-passthrough-reset");
    EXPECT_TRUE(app.emitted_all[0].second.is_null());
    EXPECT_FALSE(enabled());
    EXPECT_EQ((*mouse->inner->lock())->regions.size(), 1u);  // rectangles are kept
}

// A failing window step, a failing emit and a poisoned lock do not stop later steps; all four
// calls are still made and focus is reached.
TEST_F(ShowFixture, EveryStepRunsWhateverFailsBeforeIt) {
    auto& main = app.add_window("main");
    main.failing = {"set_ignore_cursor_events", "unminimize", "show"};
    app.emit_error = "no web view";
    mouse->inner->poison();
    show_main_window(app);
    EXPECT_EQ(main.calls,
              (std::vector<std::string>{"set_ignore_cursor_events(false)", "unminimize", "show", "set_focus"}));
    EXPECT_TRUE(main.focused);
}

TEST_F(ShowFixture, PoisonedLockStillSendsTheEventAndShows) {
    auto& main = app.add_window("main");
    main.visible = false;
    mouse->inner->poison();
    show_main_window(app);
    EXPECT_EQ(app.emitted_all.size(), 1u);
    EXPECT_TRUE(main.visible);
}

// With no "main" window, the state is still switched off and the event is still sent.
TEST_F(ShowFixture, WithoutMainItStillSwitchesOffAndSendsTheEvent) {
    show_main_window(app);
    EXPECT_FALSE(enabled());
    EXPECT_EQ(app.emitted_all.size(), 1u);
}

TEST_F(ShowFixture, SecondLaunchShowsTheMainWindowOnce) {
    auto& main = app.add_window("main");
    main.visible = false;
    main.minimized = true;
    // The second launch's arguments and working directory have no bearing on the result; the
    // window is shown once.
    on_second_instance(app, {"--flag", "x"}, "/tmp");
    EXPECT_TRUE(main.visible && !main.minimized && main.focused);
    EXPECT_EQ(app.emitted_all.size(), 1u);
    EXPECT_FALSE(enabled());
}

// A close request on "main" is always prevented. With a tray whose host is shown, the window
// hides; if hiding fails, it stays visible and the app keeps running. With no tray, or one waiting
// for its host, the app exits with 0. "capture-region" closing or being destroyed with a selection
// pending sends the empty message and clears the slot; other events and windows change nothing.
TEST(WindowEvents, MainHidesInsteadOfClosingAndRegionWindowCancelsItsSelection) {
    enum class Tray { None, WaitingForHost, Shown };
    struct Case {
        const char* label;
        WindowEventKind kind;
        Tray tray;
        bool pending;        // a region selection waits
        bool hide_fails;
        bool prevented;      // expected
        bool hidden;         // expected
        bool exits;          // expected: the application ends with code 0
        bool cancelled;      // expected: the waiting capture got the empty message
    };
    const Case cases[] = {
        {"main", WindowEventKind::CloseRequested, Tray::Shown, false, false, true, true, false, false},
        {"main", WindowEventKind::CloseRequested, Tray::Shown, false, true, true, false, false, false},
        // Without an icon in a tray the window could not be brought back.
        {"main", WindowEventKind::CloseRequested, Tray::WaitingForHost, false, false, true, false, true, false},
        {"main", WindowEventKind::CloseRequested, Tray::None, false, false, true, false, true, false},
        {"main", WindowEventKind::Destroyed, Tray::None, false, false, false, false, false, false},
        {"main", WindowEventKind::Focused, Tray::Shown, true, false, false, false, false, false},
        {"capture-region", WindowEventKind::CloseRequested, Tray::None, true, false, false, false, false, true},
        {"capture-region", WindowEventKind::Destroyed, Tray::Shown, true, false, false, false, false, true},
        {"capture-region", WindowEventKind::CloseRequested, Tray::Shown, false, false, false, false, false, false},
        {"capture-region", WindowEventKind::Moved, Tray::Shown, true, false, false, false, false, false},
        {"other", WindowEventKind::CloseRequested, Tray::None, true, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        FakeApp app;
        app.window_event_handler = handle_window_event;
        if (c.tray != Tray::None) {
            // With WaitingForHost, the tray exists but has no host to show it.
            app.trays_fake().host_present = c.tray == Tray::Shown;
            platform::TraySpec spec;
            spec.id = "main-tray";
            ASSERT_TRUE(app.trays().create(std::move(spec)));
        }
        auto selection = std::make_shared<region_capture::RegionSelection>();
        app.states().manage(selection);
        auto [sender, receiver] = region_capture::make_region_channel();
        if (c.pending) **selection->pending.lock() = std::move(sender);
        auto& window = app.add_window(c.label);
        if (c.hide_fails) window.failing.insert("hide");

        const bool prevented = app.send_window_event(c.label, c.kind);
        const std::string what = std::string(c.label) + " event " + std::to_string(static_cast<int>(c.kind)) +
                                 " tray " + std::to_string(static_cast<int>(c.tray));
        EXPECT_EQ(prevented, c.prevented) << what;
        if (c.prevented) {
            EXPECT_EQ(!app.fake_window(c.label)->visible, c.hidden) << what;
        }
        EXPECT_EQ(app.exit_code, c.exits ? std::optional<int>(0) : std::nullopt) << what;

        // The message starts as a non-empty region so that a received empty message can be told
        // apart from no message at all.
        region_capture::RegionMessage message = region_capture::Region{1, 1, 1, 1};
        // A zero timeout only checks whether something was already sent.
        const auto outcome = receiver.recv_timeout(std::chrono::milliseconds(0), message);
        if (c.cancelled) {
            EXPECT_EQ(outcome, region_capture::RegionWait::Received) << what;
            EXPECT_FALSE(message.has_value()) << what;
            EXPECT_FALSE(selection->pending.lock().value()->has_value()) << what;
        } else {
            EXPECT_NE(outcome, region_capture::RegionWait::Received) << what;
            EXPECT_EQ(selection->pending.lock().value()->has_value(), c.pending) << what;
        }
    }
}

// With no RegionSelection state, a close request is not prevented and nothing fails. With a
// poisoned slot, cancel sends nothing, so the receiver times out rather than receiving.
TEST(WindowEvents, CancellingWithAPoisonedOrMissingSelectionDoesNothing) {
    FakeApp app;
    app.add_window("capture-region");
    app.window_event_handler = handle_window_event;
    EXPECT_FALSE(app.send_window_event("capture-region", WindowEventKind::CloseRequested));

    FakeApp poisoned;
    auto selection = std::make_shared<region_capture::RegionSelection>();
    auto [sender, receiver] = region_capture::make_region_channel();
    **selection->pending.lock() = std::move(sender);
    selection->pending.poison();
    poisoned.states().manage(selection);
    region_capture::cancel_region_selection(poisoned);
    region_capture::RegionMessage message;
    EXPECT_EQ(receiver.recv_timeout(std::chrono::milliseconds(0), message), region_capture::RegionWait::TimedOut);
}

}  // namespace
}  // namespace cvn::lib
