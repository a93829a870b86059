// start_capture / stop_capture on the fake platform and the scripted device
// host, with the real processor unless a case needs a stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "support.h"

namespace cvn::capture::testing {
namespace {

using Capture = CaptureFixture;

// Each blank id must be refused before any device is opened, including ids made only of Unicode
// spaces such as the ideographic space, no-break space and paragraph separator. The later " a1 "
// start shows that the trim serves only this check.
TEST_F(Capture, BlankSessionIdIsRefusedAndTheUntrimmedIdIsCarried) {
    for (const std::string blank : {"", "   ", "\t\n", "\u3000\u00a0 \u2029"}) {
        EXPECT_EQ(outcome(start(blank, 1)), "missing session id") << '"' << blank << '"';
        // A refused start must give back its starting claim; while it is held, further starts are
        // answered "audio_device_initializing".
        EXPECT_FALSE(starting());
        EXPECT_EQ(host->fake.record().config, std::nullopt) << "no device was opened";
    }

    // The id is carried as given: every pcm message on channel 2 names " a1 " with its spaces.
    auto c = start(" a1 ", 2);
    ASSERT_EQ(outcome(c), "null");
    // Waiting for six pcm messages lets the processor send several, and "ready" must still be the
    // first message.
    ASSERT_TRUE(eventually([&] { return count_kind(2, "pcm") >= 6; }));
    ASSERT_EQ(kinds(2).front(), "ready");
    for (const auto& m : messages(2))
        if (m["kind"] == "pcm") EXPECT_EQ(m["sessionId"], " a1 ");
    EXPECT_FALSE(starting());
    EXPECT_TRUE(has_session());
}

TEST_F(Capture, SecondStartWhileTheDeviceStartRunsIsRefused) {
    // Closing input_gate holds the fake host's microphone start. wait_arrived(1) confirms that one
    // caller is held there before the second start is tried.
    host->input_gate.close();
    auto first = start("s1", 1);
    ASSERT_TRUE(host->input_gate.wait_arrived(1));

    EXPECT_EQ(outcome(start("s2", 2)), "audio_device_initializing");
    // A zero count means the first call has not resolved, so refusing the second start does not
    // disturb the first.
    EXPECT_EQ(first.log->count(), 0u) << "the first start goes on";

    host->input_gate.open();
    EXPECT_EQ(outcome(first), "null");
    EXPECT_TRUE(eventually([&] { return count_kind(1, "ready") == 1; }));
    // The refused start created no processor, so channel 2 gets nothing.
    EXPECT_TRUE(channels[2]->messages().empty());
}

// A start while a session runs is not refused. The old session gets exactly one "stopped" as its
// last message before the new start resolves, and only the new session's two streams stay live.
TEST_F(Capture, StartWhileRunningStopsTheOldSessionFirst) {
    ASSERT_EQ(outcome(start("old", 1)), "null");
    ASSERT_TRUE(eventually([&] { return count_kind(1, "ready") == 1; }));

    ASSERT_EQ(outcome(start("new", 2)), "null");
    EXPECT_EQ(kinds(1).back(), "stopped");
    EXPECT_EQ(count_kind(1, "stopped"), 1u);
    EXPECT_TRUE(eventually([&] { return count_kind(2, "pcm") >= 2; }));
    EXPECT_EQ(live_streams(), 2) << "only the new session's streams run";
    EXPECT_TRUE(has_session());
}

// Stop resolves null at once while the device start is held. The cancel takes effect only after
// the gate opens, when the device thread reaches its next check, so the pending start resolves
// "capture_cancelled" and leaves no stream.
TEST_F(Capture, StopDuringDeviceStartCancelsItAtTheDeviceThreadsNextCheck) {
    host->input_gate.close();
    auto pending = start("s1", 1);
    ASSERT_TRUE(host->input_gate.wait_arrived(1));

    EXPECT_EQ(outcome(stop()), "null");
    EXPECT_EQ(pending.log->count(), 0u);
    host->input_gate.open();

    EXPECT_EQ(outcome(pending), "capture_cancelled");
    EXPECT_TRUE(eventually([&] { return !starting() && live_streams() == 0; }));
    EXPECT_FALSE(has_session());
    EXPECT_TRUE(channels[1]->messages().empty()) << "no processor was started";
}

// The device thread is past its last check when the start is superseded:
// the session comes back, is refused by flag identity and stopped.
TEST_F(Capture, SessionOfASupersededStartIsStoppedWhenItComesBack) {
    // Either intervention supersedes a start whose device thread is already past its last check.
    // The returning session is then compared with the slot by flag identity, refused and stopped.
    const std::vector<std::pair<const char*, std::function<void(CaptureFixture&)>>> interventions = {
        {"stop_capture", [](CaptureFixture& f) { EXPECT_EQ(outcome(f.stop()), "null"); }},
        // What a newer start does in its step under the lock: its own flag,
        // still false, in place of this start's.
        {"a newer start's flag",
         [](CaptureFixture& f) {
             // The replacing flag is still false, so only the identity of the flag, not its value,
             // can tell that this start was superseded.
             auto slot = f.state->slot.lock();
             (*slot)->pending_cancel = new_shared_flag();
         }},
    };
    for (const auto& [name, intervene] : interventions) {
        SCOPED_TRACE(name);
        // Each case builds its own fixture, with an empty TestBody, so nothing from the first
        // intervention carries into the second.
        struct One : CaptureFixture {
            void TestBody() override {}
        } f;
        // The processor start comes after the device thread's last cancel check. Holding it at
        // processor_gate puts this start beyond that check.
        f.processor_starter = f.gated_processor();
        f.processor_gate.close();
        auto pending = f.start("s1", 1);
        ASSERT_TRUE(f.processor_gate.wait_arrived(1));  // past the device thread's last check

        intervene(f);
        f.processor_gate.open();

        EXPECT_EQ(outcome(pending), "capture_cancelled");
        // The processor did start, so channel 1 sees "ready" first and "stopped" last when the
        // refused session is dropped.
        EXPECT_EQ(f.kinds(1).front(), "ready");
        EXPECT_EQ(f.kinds(1).back(), "stopped");
        EXPECT_EQ(f.live_streams(), 0);
        EXPECT_FALSE(f.has_session());
        EXPECT_FALSE(f.starting());
    }
}

// With no session and no start under way, stop resolves null every time and changes no state.
TEST_F(Capture, StopWithNothingRunningResolvesNull) {
    EXPECT_EQ(outcome(stop()), "null");
    EXPECT_EQ(outcome(stop()), "null");
    EXPECT_FALSE(starting());
    EXPECT_FALSE(has_session());
}

TEST_F(Capture, StopReturnsAfterStoppedHasBeenSent) {
    ASSERT_EQ(outcome(start("s1", 1)), "null");
    // Two pcm messages show the processor is running before the stop.
    ASSERT_TRUE(eventually([&] { return count_kind(1, "pcm") >= 2; }));

    ASSERT_EQ(outcome(stop()), "null");
    // No waiting: the drop joined the processor after it sent "stopped".
    EXPECT_EQ(kinds(1).back(), "stopped");
    EXPECT_EQ(live_streams(), 0);
    EXPECT_FALSE(has_session());
}

// The time-out answers the caller while the device thread keeps running. starting() stays true
// until that thread ends, and new starts are refused until then. Which gate is held decides where
// the thread stands when the time-out fires, and so what channel 1 finally holds.
TEST_F(Capture, DeviceStartTimeoutKeepsStartsRefusedUntilTheDeviceThreadEnds) {
    struct Case {
        const char* held_in;
        std::vector<std::string> first_channel;  // once the device thread has finished
    };
    const std::vector<Case> cases = {
        // The time-out set the cancel flag: the thread gives up at its next check.
        {"the microphone start", {}},
        // Past the last check: the session arrives late and is stopped at once.
        {"the processor start", {"ready", "stopped"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held_in);
        struct One : CaptureFixture {
            void TestBody() override {}
        } f;
        // 150ms is far shorter than the gate is held, so the time-out always fires first.
        f.timeout = 150ms;
        f.processor_starter = f.gated_processor();
        // An empty expected channel selects the microphone gate; the other case holds the
        // processor gate.
        Gate& gate = c.first_channel.empty() ? f.host->input_gate : f.processor_gate;
        gate.close();

        EXPECT_EQ(outcome(f.start("slow", 1)), "audio_device_start_timeout");
        EXPECT_TRUE(f.starting()) << "the device thread still runs";
        EXPECT_EQ(outcome(f.start("next", 2)), "audio_device_initializing");

        gate.open();
        ASSERT_TRUE(eventually([&] { return !f.starting() && f.live_streams() == 0; }));
        // A processor that should not exist would have said "ready" by now.
        if (c.first_channel.empty()) std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(eventually([&] { return f.kinds(1) == c.first_channel; }, 500ms));
        EXPECT_FALSE(f.has_session());

        // Once the device thread has ended, the claim is free again and a new start installs a
        // session.
        EXPECT_EQ(outcome(f.start("later", 3)), "null");
        EXPECT_TRUE(f.has_session());
    }
}

// A poisoned slot gives both commands the same error. The start must still release its claim and
// must never open a device.
TEST_F(Capture, PoisonedStateAnswersUnavailable) {
    state->slot.poison();
    EXPECT_EQ(outcome(start("s1", 1)), "capture state is unavailable");
    EXPECT_FALSE(starting()) << "the claim is given back";
    EXPECT_EQ(outcome(stop()), "capture state is unavailable");
    EXPECT_EQ(host->fake.record().config, std::nullopt);
}

// The session comes back to a slot that can no longer be locked. It is dropped, so the processor
// that already said "ready" sends "stopped" and no stream stays live.
TEST_F(Capture, StateThatIsPoisonedDuringTheDeviceStartDropsTheNewSession) {
    processor_starter = gated_processor();
    processor_gate.close();
    auto pending = start("s1", 1);
    ASSERT_TRUE(processor_gate.wait_arrived(1));
    state->slot.poison();
    processor_gate.open();

    EXPECT_EQ(outcome(pending), "capture state is unavailable");
    EXPECT_EQ(kinds(1).back(), "stopped");
    EXPECT_EQ(live_streams(), 0);
    EXPECT_FALSE(starting());
}

// Each case breaks one step of the start. Device failures carry the prefix of the failing source,
// while a processor thread that cannot be made passes its message unchanged.
TEST_F(Capture, DeviceStartErrorsCarryTheSourcePrefix) {
    struct Case {
        const char* name;
        std::function<void(CaptureFixture&)> script;
        std::string error;
    };
    // The empty detail means the busy description in the expected text must come from the
    // DeviceBusy kind alone.
    const audio::DeviceError busy{audio::DeviceErrorKind::DeviceBusy, ""};
    const std::vector<Case> cases = {
        {"no microphone", [](CaptureFixture& f) { f.host->fake.input.present = false; },
         "麦克风启动失败：No microphone input device is available"},
        {"microphone busy", [&](CaptureFixture& f) { f.host->fake.input.play_error = busy; },
         "麦克风启动失败：无法启动麦克风：The requested device is temporarily busy. Another application or stream may "
         "be using it."},
        {"no output", [](CaptureFixture& f) { f.host->fake.output.present = false; },
         "系统音频启动失败：No default system output device is available"},
        {"output f64", [](CaptureFixture& f) { f.host->fake.output.format = audio::StreamFormat{2, 48000, "f64"}; },
         "系统音频启动失败：Unsupported system audio sample format: f64"},
        {"no processor thread",
         [](CaptureFixture& f) {
             f.processor_starter = [](std::string, audio::AudioReceiver, platform::ChannelPtr, audio::StopFlag) {
                 return Result<std::thread>(fail("Resource temporarily unavailable"));
             };
         },
         "Resource temporarily unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct One : CaptureFixture {
            void TestBody() override {}
        } f;
        c.script(f);
        EXPECT_EQ(outcome(f.start("s1", 1)), c.error);
        EXPECT_TRUE(eventually([&] { return !f.starting() && f.live_streams() == 0; }))
            << "the streams already started are dropped";
        EXPECT_FALSE(f.has_session());
        // In no case does channel 1 get a message, not even "ready".
        EXPECT_TRUE(f.channels[1]->messages().empty());
    }
}

TEST_F(Capture, DroppingASessionStopsThenClosesMicrophoneSystemAndJoinsTheProcessor) {
    auto journal = host->journal;
    auto processor_ended = std::make_shared<std::atomic<bool>>(false);
    auto fake_host = host;
    // Stands in for the processor: after the stop it waits for both streams
    // to be gone before it says "stopped", so a join ahead of the stream
    // drops would show in the journal.
    processor_starter = [journal, processor_ended, fake_host](std::string, audio::AudioReceiver receiver,
                                                              platform::ChannelPtr channel, audio::StopFlag stop) {
        journal->stop = stop;
        return Result<std::thread>(std::thread([=, receiver = std::move(receiver)]() mutable {
            while (!stop->load()) std::this_thread::sleep_for(1ms);
            eventually([&] { return fake_host->fake.record().live_streams == 0; }, 2000ms);
            receiver.close();
            journal->add("processor sends stopped");
            channel->send(OrderedJson{{"kind", "stopped"}});
            processor_ended->store(true);
        }));
    };

    ASSERT_EQ(outcome(start("s1", 1)), "null");
    ASSERT_EQ(outcome(stop()), "null");
    // Because stop resolves only after the join, the flag is already true without any waiting.
    EXPECT_TRUE(processor_ended->load()) << "joined before stop_capture returned";
    // The expected order is the microphone, then the system stream, each dropped after the stop,
    // then the processor's "stopped".
    EXPECT_EQ(journal->entries(), (std::vector<std::string>{"drop microphone after stop", "drop system after stop",
                                                            "processor sends stopped"}));
}

// Arguments are parsed before any command logic runs. Each error names the argument and the
// command, and sessionId is read before onEvent.
TEST_F(Capture, ArgumentsAreReadBeforeTheBody) {
    // This is the reference to channel 9, which is opened so that a valid onEvent would resolve.
    const Json channel = fake::ChannelBook::reference(9);
    app.channels.open(9);
    const std::string key = "invalid args `sessionId` for command `start_capture`: ";
    const std::string on_event = "invalid args `onEvent` for command `start_capture`: ";
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json::object(), key + "command start_capture missing required key sessionId"},
        {{{"sessionId", 5}, {"onEvent", channel}}, key + "invalid type: integer `5`, expected a string"},
        {{{"sessionId", nullptr}, {"onEvent", channel}}, key + "invalid type: null, expected a string"},
        // The missing channel decides before the blank id is looked at.
        {{{"sessionId", "   "}}, on_event + "command start_capture missing required key onEvent"},
        {{{"sessionId", "s1"}, {"onEvent", "x"}}, on_event + "invalid type: string \"x\", expected a message channel"},
    };
    for (const auto& [args, error] : cases) {
        EXPECT_EQ(outcome(call("start_capture", args)), error) << args.dump();
        // No parse failure may leave the starting claim held.
        EXPECT_FALSE(starting());
    }
    // stop_capture is given a raw byte payload. It reads no argument, so the bytes are ignored and
    // the call resolves null.
    auto bytes = fake::make_bytes_call("stop_capture", platform::Bytes{1, 2});
    ASSERT_TRUE(lib::dispatch(table(), app, bytes.call));
    EXPECT_EQ(outcome(bytes), "null") << "stop_capture reads no argument";
    // None of these calls opened a device.
    EXPECT_EQ(host->fake.record().config, std::nullopt);
}

}  // namespace
}  // namespace cvn::capture::testing
