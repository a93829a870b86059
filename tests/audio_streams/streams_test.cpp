#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "audio/fake/fake_device_host.h"
#include "audio/input_stream.h"
#include "audio/microphone_stream.h"
#include "audio/system_loopback_stream.h"

namespace cvn::audio {
namespace {

using namespace std::chrono_literals;
constexpr auto LONG = 5s;

struct Source {
    std::string name;
    bool system;
    std::string tag;
    AudioSource source;
    std::string prefix;
    std::string unsupported;
    std::string no_device;
};

const Source MIC{"microphone",
                 false,
                 "microphone",
                 AudioSource::Microphone,
                 "无法启动麦克风：",
                 "Unsupported microphone sample format: ",
                 "No microphone input device is available"};
const Source SYS{"system",
                 true,
                 "systemAudio",
                 AudioSource::System,
                 "无法启动系统音频：",
                 "Unsupported system audio sample format: ",
                 "No default system output device is available"};

Result<InputStream> start(const Source& s, FakeDeviceHost& host, AudioSender sender) {
    return s.system ? start_system_audio_stream(host, std::move(sender))
                    : start_microphone_stream(host, std::move(sender));
}
FakeDeviceScript& script(const Source& s, FakeDeviceHost& host) { return s.system ? host.output : host.input; }

TEST(InputStreams, StartErrorTexts) {
    const std::string busy = std::string(device_error_kind_text(DeviceErrorKind::DeviceBusy));
    struct Case {
        std::string name;
        std::function<void(FakeDeviceScript&)> arrange;
        std::function<std::string(const Source&)> expected;
    };
    const std::vector<Case> cases = {
        {"no default device", [](auto& d) { d.present = false; }, [](const Source& s) { return s.no_device; }},
        {"host unreachable",
         [](auto& d) {
             d.host_error = DeviceError{DeviceErrorKind::HostNotAvailable, {}};
         },
         [](const Source& s) {
             return s.prefix + std::string(device_error_kind_text(DeviceErrorKind::HostNotAvailable));
         }},
        {"format error: the kind's text",
         [](auto& d) {
             d.format = DeviceError{DeviceErrorKind::DeviceBusy, {}};
         },
         [&](const Source& s) { return s.prefix + busy; }},
        {"format error: an attached message wins",
         [](auto& d) {
             d.format = DeviceError{DeviceErrorKind::DeviceBusy, "held by another program"};
         },
         [](const Source& s) { return s.prefix + "held by another program"; }},
        {"no channels",
         [](auto& d) {
             d.format = StreamFormat{0, 48000, "f32"};
         },
         [](const Source& s) { return s.prefix + "The device's default stream format has no channels."; }},
        {"build failed",
         [](auto& d) {
             d.build_error = DeviceError{DeviceErrorKind::ConfigNotSupported, {}};
         },
         [](const Source& s) {
             return s.prefix + std::string(device_error_kind_text(DeviceErrorKind::ConfigNotSupported));
         }},
        {"play failed",
         [](auto& d) {
             d.play_error = DeviceError{DeviceErrorKind::Other, {}};
         },
         [](const Source& s) { return s.prefix + "An error occurred."; }},
    };
    for (const Source& s : {MIC, SYS}) {
        for (const Case& c : cases) {
            FakeDeviceHost host;
            c.arrange(script(s, host));
            auto [tx, rx] = make_bounded_channel<AudioMessage>(AUDIO_CHANNEL_CAPACITY);
            auto started = start(s, host, tx);
            ASSERT_FALSE(started.ok()) << s.name << ": " << c.name;
            EXPECT_EQ(started.error(), c.expected(s)) << s.name << ": " << c.name;
            EXPECT_EQ(host.record().live_streams, 0) << s.name << ": " << c.name << " leaves no stream behind";
        }
    }
}

TEST(InputStreams, UnsupportedSampleFormatsAreNamed) {
    for (const Source& s : {MIC, SYS}) {
        for (const char* format : {"i24", "i64", "u24", "u64", "f64", "dsdu8", "dsdu16", "dsdu32", "alaw"}) {
            FakeDeviceHost host;
            script(s, host).format = StreamFormat{2, 48000, format};
            auto [tx, rx] = make_bounded_channel<AudioMessage>(AUDIO_CHANNEL_CAPACITY);
            auto started = start(s, host, tx);
            ASSERT_FALSE(started.ok());
            EXPECT_EQ(started.error(), s.unsupported + format);
            EXPECT_FALSE(host.record().config.has_value()) << "refused before any stream is built";
        }
    }
}

// Receives one message or fails the test.
AudioMessage next(AudioReceiver& rx) {
    AudioMessage out;
    EXPECT_EQ(rx.recv_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(LONG), out), RecvStatus::Received);
    return out;
}

TEST(InputStreams, EverySampleTypeReachesTheChannelAsMonoChunks) {
    // One buffer per type, stereo, whose first frame is (top, bottom) and whose
    // last frame is short: 0 and -0.5 after the mix.
    struct Case {
        const char* format;
        FakeBuffer buffer;
        int type_index;
    };
    const std::vector<Case> cases = {
        {"i8", std::vector<std::int8_t>{64, 64, -128}, 0},
        {"i16", std::vector<std::int16_t>{16384, 16384, -32768}, 1},
        {"i32", std::vector<std::int32_t>{1073741824, 1073741824, INT32_MIN}, 2},
        {"u8", std::vector<std::uint8_t>{192, 192, 0}, 3},
        {"u16", std::vector<std::uint16_t>{49152, 49152, 0}, 4},
        {"u32", std::vector<std::uint32_t>{3221225472u, 3221225472u, 0u}, 5},
        {"f32", std::vector<float>{0.5f, 0.5f, -1.0f}, 6},
    };
    for (const Source& s : {MIC, SYS}) {
        for (const Case& c : cases) {
            FakeDeviceHost host;
            script(s, host).format = StreamFormat{2, 44100, c.format};
            script(s, host).events = {c.buffer};
            auto [tx, rx] = make_bounded_channel<AudioMessage>(AUDIO_CHANNEL_CAPACITY);
            const std::uint64_t before = wall_clock_ms();
            auto started = start(s, host, tx);
            ASSERT_TRUE(started.ok()) << started.error();
            AudioMessage m = next(rx);
            const std::uint64_t after = wall_clock_ms();
            ASSERT_TRUE(std::holds_alternative<AudioChunk>(m)) << s.name << " " << c.format;
            const auto& chunk = std::get<AudioChunk>(m);
            EXPECT_EQ(chunk.samples, (std::vector<float>{0.5f, -0.5f})) << s.name << " " << c.format;
            EXPECT_EQ(chunk.sample_rate, 44100u);
            EXPECT_EQ(chunk.source, s.source);
            EXPECT_GE(chunk.captured_at_ms, before);
            EXPECT_LE(chunk.captured_at_ms, after);
            const FakeDeviceRecord record = host.record();
            EXPECT_EQ(record.sample_type_index, c.type_index) << c.format;
            EXPECT_FALSE(record.type_mismatch);
            ASSERT_TRUE(record.config.has_value());
            EXPECT_EQ(record.config->channels, 2);
            EXPECT_EQ(record.config->sample_rate, 44100u);
        }
    }
}

TEST(InputStreams, EmptyBufferStillSendsAChunk) {
    FakeDeviceHost host;
    host.input.events = {FakeBuffer(std::vector<float>{})};
    auto [tx, rx] = make_bounded_channel<AudioMessage>(AUDIO_CHANNEL_CAPACITY);
    auto started = start_microphone_stream(host, tx);
    ASSERT_TRUE(started.ok());
    AudioMessage m = next(rx);
    ASSERT_TRUE(std::holds_alternative<AudioChunk>(m));
    EXPECT_TRUE(std::get<AudioChunk>(m).samples.empty());
    EXPECT_EQ(std::get<AudioChunk>(m).sample_rate, 48000u);
}

TEST(InputStreams, DeviceErrorsBecomeOneStreamErrorEachAndUnderrunsNothing) {
    for (const Source& s : {MIC, SYS}) {
        FakeDeviceHost host;
        script(s, host).events = {
            DeviceError{DeviceErrorKind::BufferUnderrunOrOverrun, {}},
            DeviceError{DeviceErrorKind::DeviceNotAvailable, {}},
            FakeBuffer(std::vector<float>{0.25f, 0.25f}),
            DeviceError{DeviceErrorKind::BufferUnderrunOrOverrun, "with a message, still an overrun"},
            DeviceError{DeviceErrorKind::BackendUnclassified, "the backend's own words"},
        };
        auto [tx, rx] = make_bounded_channel<AudioMessage>(AUDIO_CHANNEL_CAPACITY);
        auto started = start(s, host, tx);
        ASSERT_TRUE(started.ok());
        ASSERT_TRUE(host.wait_delivered(5, LONG));

        AudioMessage m = next(rx);
        ASSERT_TRUE(std::holds_alternative<StreamError>(m));
        EXPECT_EQ(std::get<StreamError>(m).source, s.tag);
        EXPECT_EQ(std::get<StreamError>(m).message,
                  "The requested audio device is not available. It may have been disconnected.");
        m = next(rx);
        ASSERT_TRUE(std::holds_alternative<AudioChunk>(m)) << "the stream keeps running after an error";
        m = next(rx);
        ASSERT_TRUE(std::holds_alternative<StreamError>(m));
        EXPECT_EQ(std::get<StreamError>(m).message, "the backend's own words");
        AudioMessage extra;
        EXPECT_EQ(rx.recv_timeout(20ms, extra), RecvStatus::Timeout) << s.name << ": nothing for the underruns";
    }
}

TEST(InputStreams, SilentLoopbackSendsNothingAndDropReleasesEverything) {
    FakeDeviceHost host;  // both scripts deliver no packet at all
    auto [tx, rx] = make_bounded_channel<AudioMessage>(AUDIO_CHANNEL_CAPACITY);
    std::optional<InputStream> mic(start_microphone_stream(host, tx).value());
    std::optional<InputStream> sys(start_system_audio_stream(host, std::move(tx)).value());
    EXPECT_EQ(host.record().live_streams, 2);
    AudioMessage m;
    EXPECT_EQ(rx.recv_timeout(30ms, m), RecvStatus::Timeout) << "live streams keep the channel connected";
    mic.reset();
    sys.reset();
    EXPECT_EQ(host.record().live_streams, 0);
    EXPECT_EQ(rx.recv_timeout(30ms, m), RecvStatus::Disconnected) << "the streams' sending sides are gone";
}

TEST(InputStreams, DropReturnsWhileTheCallbackWaitsOnAFullChannel) {
    // The processor has not started (or is gone from a failed start) but the
    // receiver lives: the device thread waits in send, and the drop must not.
    FakeDeviceHost host;
    host.output.events.assign(4, FakeBuffer(std::vector<float>{0.1f, 0.1f}));
    auto [tx, rx] = make_bounded_channel<AudioMessage>(1);
    auto started = start_system_audio_stream(host, tx);
    ASSERT_TRUE(started.ok());
    ASSERT_FALSE(host.wait_delivered(2, 100ms)) << "the second buffer waits for room";
    std::optional<InputStream> stream(std::move(started).value());
    auto dropped = std::async(std::launch::async, [&] { stream.reset(); });
    ASSERT_EQ(dropped.wait_for(LONG), std::future_status::ready);
    EXPECT_EQ(host.record().live_streams, 0);
    AudioMessage m;
    EXPECT_EQ(rx.recv_timeout(10ms, m), RecvStatus::Received);
    EXPECT_EQ(rx.recv_timeout(10ms, m), RecvStatus::Timeout) << "nothing is sent once the drop has begun";
}

}  // namespace
}  // namespace cvn::audio
