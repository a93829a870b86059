// Test fixture of the capture commands: the fake platform (task pool on
// threads), a CaptureState, the command table with start_capture and
// stop_capture, and a device host that forwards to the scripted fake host but
// can hold a device start inside the "OS" (a gate) and logs stream drops.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/fake/fake_device_host.h"
#include "audio/processor.h"
#include "capture_commands/capture_commands.h"
#include "lib/command_table.h"
#include "platform/fake/fake_platform.h"
#include "platform/json.h"
#include "../support/gate.h"

namespace cvn::capture::testing {

using namespace std::chrono_literals;
namespace fake = platform::fake;

// Polls `done` until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5000ms) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

using cvn::testing::Gate;

// What happened to the streams, in order.
class Journal {
public:
    void add(std::string entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> entries() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    // Set by a stand-in processor: the session's stop flag.
    SharedFlag stop;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

// Forwards to the fake host; the microphone's device lookup first passes
// `input_gate`, and every stream's drop is journalled.
class GatedHost : public audio::DeviceHost {
public:
    audio::FakeDeviceHost fake;
    Gate input_gate;
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();

    Result<std::unique_ptr<audio::AudioDevice>> default_input_device() override {
        input_gate.pass();
        return wrap(fake.default_input_device(), "microphone");
    }
    Result<std::unique_ptr<audio::AudioDevice>> default_output_device() override {
        return wrap(fake.default_output_device(), "system");
    }

private:
    class LoggedStream : public audio::DeviceStream {
    public:
        LoggedStream(std::unique_ptr<audio::DeviceStream> inner, std::string name, std::shared_ptr<Journal> journal)
            : inner_(std::move(inner)), name_(std::move(name)), journal_(std::move(journal)) {}
        ~LoggedStream() override {
            const bool stopped = journal_->stop && journal_->stop->load();
            journal_->add("drop " + name_ + (stopped ? " after stop" : ""));
            inner_.reset();
        }
        Status play() override { return inner_->play(); }

    private:
        std::unique_ptr<audio::DeviceStream> inner_;
        std::string name_;
        std::shared_ptr<Journal> journal_;
    };

    class LoggedDevice : public audio::AudioDevice {
    public:
        LoggedDevice(std::unique_ptr<audio::AudioDevice> inner, std::string name, std::shared_ptr<Journal> journal)
            : inner_(std::move(inner)), name_(std::move(name)), journal_(std::move(journal)) {}
        Result<audio::StreamFormat> default_input_format() override { return inner_->default_input_format(); }
        Result<audio::StreamFormat> default_output_format() override { return inner_->default_output_format(); }
        Result<std::unique_ptr<audio::DeviceStream>> build_input_stream(const audio::StreamConfig& config,
                                                                        audio::InputDataCallback data,
                                                                        audio::StreamErrorCallback error) override {
            auto built = inner_->build_input_stream(config, std::move(data), std::move(error));
            if (!built) return fail(built.error());
            return std::unique_ptr<audio::DeviceStream>(
                std::make_unique<LoggedStream>(std::move(built).value(), name_, journal_));
        }

    private:
        std::unique_ptr<audio::AudioDevice> inner_;
        std::string name_;
        std::shared_ptr<Journal> journal_;
    };

    Result<std::unique_ptr<audio::AudioDevice>> wrap(Result<std::unique_ptr<audio::AudioDevice>> device,
                                                     const std::string& name) {
        if (!device || !device.value()) return device;
        return std::unique_ptr<audio::AudioDevice>(
            std::make_unique<LoggedDevice>(std::move(device).value(), name, journal));
    }
};

// 10 ms of a 48 kHz stereo f32 tone.
inline audio::FakeBuffer tone_buffer(float amplitude) {
    std::vector<float> samples(960);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = amplitude * static_cast<float>((i / 2) % 48 < 24 ? 1 : -1);
    return samples;
}

inline std::vector<audio::FakeEvent> tone_events(int buffers, float amplitude) {
    return std::vector<audio::FakeEvent>(static_cast<std::size_t>(buffers), tone_buffer(amplitude));
}

class CaptureFixture : public ::testing::Test {
public:
    CaptureFixture() {
        app.states().manage(state);
        // Both sources deliver 300 ms of sound, then nothing.
        host->fake.input.events = tone_events(30, 0.3f);
        host->fake.output.events = tone_events(30, 0.2f);
    }

    // The devices of the table: the gated host, the real processor unless a
    // test puts its own starter in, and the start time-out.
    CaptureDevices devices() {
        CaptureDevices d;
        d.host = host;
        d.start_processor = processor_starter;
        d.device_start_timeout = timeout;
        return d;
    }

    // The real processor, started once `processor_gate` lets the device thread through.
    ProcessorStarter gated_processor() {
        return [this](std::string id, audio::AudioReceiver receiver, platform::ChannelPtr channel, audio::StopFlag stop) {
            processor_gate.pass();
            return audio::start_audio_processor(std::move(id), std::move(receiver), std::move(channel), std::move(stop));
        };
    }

    lib::CommandTable& table() {
        if (!table_) {
            table_ = std::make_unique<lib::CommandTable>();
            EXPECT_TRUE(register_capture_commands_with(*table_, devices()).ok());
        }
        return *table_;
    }

    fake::FakeCall call(const std::string& name, Json args) {
        fake::FakeCall c = app.call(name, std::move(args));
        EXPECT_TRUE(lib::dispatch(table(), app, c.call));
        return c;
    }

    fake::FakeCall start(const std::string& session_id, std::uint64_t channel_id) {
        channels[channel_id] = app.channels.open(channel_id);
        return call("start_capture", {{"sessionId", session_id}, {"onEvent", fake::ChannelBook::reference(channel_id)}});
    }

    fake::FakeCall stop() { return call("stop_capture", Json::object()); }

    // The error text of an answered call; "null" for a null success.
    static std::string outcome(const fake::FakeCall& c, std::chrono::milliseconds timeout = 5000ms) {
        if (!c.log->wait(timeout)) return "<no answer>";
        auto answer = *c.log->last();
        if (answer.is_error()) return answer.error_text();
        return answer.json().dump();
    }

    std::vector<Json> messages(std::uint64_t channel_id) {
        std::vector<Json> out;
        for (const auto& text : channels.at(channel_id)->messages()) out.push_back(Json::parse(text));
        return out;
    }
    std::vector<std::string> kinds(std::uint64_t channel_id) {
        std::vector<std::string> out;
        for (const auto& m : messages(channel_id)) out.push_back(m.at("kind").get<std::string>());
        return out;
    }
    std::size_t count_kind(std::uint64_t channel_id, const std::string& kind) {
        std::size_t n = 0;
        for (const auto& k : kinds(channel_id)) n += k == kind;
        return n;
    }

    bool starting() const { return state->starting->load(); }
    bool has_session() {
        auto slot = state->slot.lock();
        return slot && (*slot)->session != nullptr;
    }
    int live_streams() const { return host ? host->fake.record().live_streams : 0; }

    fake::FakeApp app{fake::FakeTaskPool::Mode::Threads};
    std::shared_ptr<CaptureState> state = std::make_shared<CaptureState>();
    std::shared_ptr<GatedHost> host = std::make_shared<GatedHost>();
    ProcessorStarter processor_starter;
    std::chrono::milliseconds timeout = DEVICE_START_TIMEOUT;
    Gate processor_gate;  // passed by gated_processor() before the real processor starts
    std::map<std::uint64_t, std::shared_ptr<fake::FakeChannel>> channels;

    ~CaptureFixture() override {
        // Whatever still runs is stopped before the host goes away.
        if (!state->slot.is_poisoned()) (void)stop_capture(*state);
        if (host) host->input_gate.open();
        processor_gate.open();
        eventually([&] { return !starting(); });
        app.tasks_fake().join_all();
        eventually([&] { return live_streams() == 0; });
    }

private:
    std::unique_ptr<lib::CommandTable> table_;
};

}  // namespace cvn::capture::testing
