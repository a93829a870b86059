#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "audio/capture_events.h"
#include "audio/processor.h"
#include "audio/resampler.h"
#include "support.h"

namespace cvn::audio {
namespace {

using testing::PassThroughPipeline;
using testing::PipelineProbe;
using testing::RecordingChannel;

constexpr AudioSource Mic = AudioSource::Microphone;
constexpr AudioSource Sys = AudioSource::System;

// Runs the real processor thread with a pass-through pipeline, a recording
// channel and a clock the test sets. The audio channel holds one message, so
// after feed() returns every earlier chunk has been handled completely.
class ProcessorHarness {
public:
    explicit ProcessorHarness(std::string session = "s1", bool pipeline_builds = true) {
        auto [tx, rx] = make_bounded_channel<AudioMessage>(1);
        sender_.emplace(std::move(tx));
        ProcessorSettings settings;
        settings.make_pipeline = [probe = probe, pipeline_builds]() -> Result<EchoPipelinePtr> {
#if defined(__linux__)
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            std::lock_guard<std::mutex> lock(probe->mutex);
            probe->thread_name = name;
#endif
            if (!pipeline_builds) return fail("no echo canceller here");
            return EchoPipelinePtr(std::make_unique<PassThroughPipeline>(probe));
        };
        settings.clock = [now = now] { return std::optional<std::uint64_t>(now->load()); };
        auto started = start_audio_processor(std::move(session), std::move(rx), channel, stop, std::move(settings));
        EXPECT_TRUE(started.ok());
        thread_ = std::move(started).value();
    }
    ~ProcessorHarness() { finish(); }

    bool send(AudioMessage message) { return sender_->send(std::move(message)); }

    // Sends a chunk of `n` samples of `value` and waits until it is handled.
    bool feed(AudioSource source, std::uint64_t t, float value, std::size_t n = FRAME_SAMPLES,
              std::uint32_t rate = 16000) {
        if (!send(AudioChunk{std::vector<float>(n, value), t, rate, source})) return false;
        // Two empty chunks (no level, no frame): once the second is taken, the
        // first has been taken, and with it everything before it is done.
        return send(AudioChunk{{}, 0, rate, source}) && send(AudioChunk{{}, 0, rate, source});
    }

    void finish() {
        stop->store(true);
        if (thread_.joinable()) thread_.join();
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

    std::vector<Json> of_kind(const std::string& kind) {
        std::vector<Json> out;
        for (auto& m : channel->messages())
            if (m["kind"] == kind) out.push_back(m);
        return out;
    }
    std::vector<std::string> kinds() {
        std::vector<std::string> out;
        for (auto& m : channel->messages()) out.push_back(m["kind"]);
        return out;
    }

    std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
    std::shared_ptr<PipelineProbe> probe = std::make_shared<PipelineProbe>();
    std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(1000);
    StopFlag stop = std::make_shared<std::atomic<bool>>(false);

private:
    std::optional<AudioSender> sender_;
    std::thread thread_;
};

std::int16_t pcm_of(float v) { return static_cast<std::int16_t>(v * 32767.0f); }

TEST(AudioDspProcessor, PairsFifoMicrophoneFirstWithSharedSeqAndLaterCaptureTime) {
    ProcessorHarness h(" a1 ");
    ASSERT_TRUE(h.feed(Sys, 1000, 0.01f));
    ASSERT_TRUE(h.feed(Sys, 1020, 0.02f));
    ASSERT_TRUE(h.feed(Mic, 1010, 0.3f));
    ASSERT_TRUE(h.feed(Mic, 1030, 0.4f));
    h.finish();

    const auto pcm = h.of_kind("pcm");
    ASSERT_EQ(pcm.size(), 4u);
    const struct { AudioSource source; std::uint64_t seq, time; float value; } expected[] = {
        {Mic, 1, 1010, 0.3f}, {Sys, 1, 1010, 0.01f}, {Mic, 2, 1030, 0.4f}, {Sys, 2, 1030, 0.02f}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pcm[i]["sessionId"], " a1 ");
        EXPECT_EQ(pcm[i]["source"], serialize_audio_source(expected[i].source));
        EXPECT_EQ(pcm[i]["seq"], expected[i].seq);
        EXPECT_EQ(pcm[i]["captureTime"], expected[i].time);
        EXPECT_EQ(pcm[i]["sampleRate"], 16000);
        const auto samples = testing::decode_pcm(pcm[i]["samplesBase64"]);
        ASSERT_EQ(samples.size(), 320u);
        EXPECT_EQ(samples.front(), pcm_of(expected[i].value));
        EXPECT_EQ(samples.back(), pcm_of(expected[i].value));
    }
    // Render block before capture block, two of each per pair.
    EXPECT_EQ(h.probe->render_blocks, 4u);
    EXPECT_EQ(h.probe->capture_blocks, 4u);
    EXPECT_EQ(h.kinds().front(), "ready");
    EXPECT_EQ(h.kinds().back(), "stopped");
}

TEST(AudioDspProcessor, SilentSystemFrameOnlyOnceTheOldestMicrophoneFrameIs80msOld) {
    ProcessorHarness h;
    h.now->store(1000);
    ASSERT_TRUE(h.feed(Mic, 1000, 0.1f));
    h.now->store(1079);
    ASSERT_TRUE(h.feed(Mic, 1079, 0.2f));
    EXPECT_TRUE(h.of_kind("pcm").empty());

    h.now->store(1080);
    ASSERT_TRUE(h.feed(Mic, 1080, 0.3f));
    auto pcm = h.of_kind("pcm");
    ASSERT_EQ(pcm.size(), 2u);  // only the 1000 frame was old enough
    EXPECT_EQ(pcm[0]["captureTime"], 1000);
    EXPECT_EQ(testing::decode_pcm(pcm[0]["samplesBase64"])[0], pcm_of(0.1f));
    EXPECT_EQ(testing::decode_pcm(pcm[1]["samplesBase64"]), std::vector<std::int16_t>(320, 0));

    // A clock behind the frame counts as age 0.
    h.now->store(500);
    ASSERT_TRUE(h.feed(Mic, 1200, 0.3f));
    EXPECT_EQ(h.of_kind("pcm").size(), 2u);
}

TEST(AudioDspProcessor, EachQueueKeepsOnlyItsNewest25Frames) {
    for (AudioSource flooded : {Mic, Sys}) {
        SCOPED_TRACE(std::string(serialize_audio_source(flooded)));
        ProcessorHarness h;
        h.now->store(1000);  // microphone frames never get old enough for silence
        for (int i = 0; i < 30; ++i) ASSERT_TRUE(h.feed(flooded, 1000, (i + 1) / 100.0f));
        ASSERT_TRUE(h.feed(flooded == Mic ? Sys : Mic, 1000, 0.9f));
        h.finish();
        auto pcm = h.of_kind("pcm");
        ASSERT_EQ(pcm.size(), 2u);
        const auto& flooded_half = pcm[flooded == Mic ? 0 : 1];
        EXPECT_EQ(testing::decode_pcm(flooded_half["samplesBase64"])[0], pcm_of(6 / 100.0f));  // frames 1..5 dropped
    }
}

// The gate silences what the canceller left of a frame it took most of away,
// within the outer bounds of a quiet output under a loud reference.
TEST(AudioDspProcessor, ResidualEchoGateSilencesOnlyWhatTheCancellerTookAway) {
    const struct { const char* what; float in, gain, system_rms; bool silenced; } cases[] = {
        {"candidate with headphones: nothing taken", 0.02f, 1.0f, 0.1f, false},
        {"residual echo: 34 dB taken", 0.2f, 0.02f, 0.1f, true},
        {"double talk: the candidate's part kept", 0.1f, 0.25f, 0.1f, false},
        {"a quiet candidate under loud echo: 26 dB taken", 0.2f, 0.05f, 0.1f, false},
        {"output too loud to be residue", 1.0f, 0.031f, 0.5f, false},
        {"output too close to the reference", 0.5f, 0.04f, 0.05f, false},  // 0.0175 < 0.02
        {"reference too quiet", 0.2f, 0.025f, 0.019f, false},
        {"nothing at all", 0.0f, 1.0f, 0.0f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProcessorHarness h;
        h.probe->capture_gain = c.gain;
        ASSERT_TRUE(h.feed(Sys, 1000, c.system_rms));
        ASSERT_TRUE(h.feed(Mic, 1000, c.in));
        h.finish();
        auto pcm = h.of_kind("pcm");
        ASSERT_EQ(pcm.size(), 2u);
        const auto mic = testing::decode_pcm(pcm[0]["samplesBase64"]);
        EXPECT_EQ(mic[0], c.silenced ? 0 : pcm_of(c.in * c.gain));
        EXPECT_EQ(testing::decode_pcm(pcm[1]["samplesBase64"])[0], pcm_of(c.system_rms));
    }
}

TEST(AudioDspProcessor, LevelsEvery500msPerSourceWithPeaksSinceTheLastOne) {
    ProcessorHarness h;
    const std::pair<std::uint64_t, float> mic_chunks[] = {{1000, 0.1f}, {1400, 0.3f}, {1499, 0.2f}, {1500, 0.05f}};
    h.now->store(10000);  // every microphone frame is old: paired with silence at once
    ASSERT_TRUE(h.feed(Sys, 1200, 0.0f, 0));
    for (const auto& [t, v] : mic_chunks) {
        ASSERT_TRUE(h.feed(Mic, t, v));
        if (t == 1400) {
            ASSERT_TRUE(h.feed(Sys, 1600, 0.0f, 0));
        }
    }
    h.finish();
    const auto levels = h.of_kind("level");
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_EQ(levels[0]["source"], "system");
    EXPECT_EQ(levels[0]["capture_time"], 1200);
    EXPECT_EQ(levels[0]["rms"], 0);

    EXPECT_EQ(levels[1]["source"], "microphone");
    EXPECT_EQ(levels[1]["capture_time"], 1000);
    EXPECT_NEAR(levels[1]["rms"].get<double>(), 0.1, 1e-6);
    EXPECT_EQ(levels[1]["resampled_rms"], 0);
    EXPECT_EQ(levels[1]["sent_rms"], 0);
    EXPECT_EQ(levels[1]["sent_frames"], 0);

    EXPECT_EQ(levels[2]["capture_time"], 1500);
    EXPECT_NEAR(levels[2]["rms"].get<double>(), 0.05, 1e-6);
    EXPECT_NEAR(levels[2]["resampled_rms"].get<double>(), 0.3, 1e-6);  // peak of 0.1, 0.3, 0.2
    EXPECT_NEAR(levels[2]["sent_rms"].get<double>(), 0.3, 1e-6);
    EXPECT_EQ(levels[2]["sent_frames"], 3);
}

TEST(AudioDspProcessor, HowASessionEndsDecidesItsLastMessages) {
    enum class End { StreamError, BadRate, PipelineError, PipelineThrows, OutOfMemory, PipelineBuild, StopFlag };
    const struct { End end; std::vector<std::string> tail; std::string failure; } cases[] = {
        {End::StreamError, {"pcm", "failure", "stopped"}, R"({"kind":"failure","category":"systemAudio","message":"gone"})"},
        {End::BadRate, {"pcm", "failure", "stopped"},
         R"({"kind":"failure","category":"processing","message":"unsupported audio sample rate: 7999"})"},
        {End::PipelineError, {"pcm", "pcm", "failure"},
         R"({"kind":"failure","category":"processing","message":"pipeline broke"})"},
        // A failure nothing inside caught still reaches the page before the
        // thread ends.
        {End::PipelineThrows, {"pcm", "pcm", "failure"},
         R"({"kind":"failure","category":"processing","message":"audio processor: pipeline threw"})"},
        {End::OutOfMemory, {"pcm", "pcm", "failure"},
         R"({"kind":"failure","category":"processing","message":"audio processor: out of memory"})"},
        {End::PipelineBuild, {"failure"},
         R"({"kind":"failure","category":"processing","message":"no echo canceller here"})"},
        {End::StopFlag, {"pcm", "pcm", "stopped"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.end));
        ProcessorHarness h("s1", c.end != End::PipelineBuild);
        const bool breaks = c.end == End::PipelineError || c.end == End::PipelineThrows || c.end == End::OutOfMemory;
        h.probe->fail_capture_at = breaks ? 2 : SIZE_MAX;  // the second pair's first block
        h.probe->throws = c.end == End::PipelineThrows ? testing::PipelineProbe::Throw::Error
                          : c.end == End::OutOfMemory  ? testing::PipelineProbe::Throw::OutOfMemory
                                                       : testing::PipelineProbe::Throw::Nothing;
        h.feed(Sys, 1000, 0.1f);
        h.feed(Mic, 1000, 0.2f);
        h.feed(Sys, 1020, 0.1f);
        switch (c.end) {
            case End::StreamError: h.send(StreamError{"systemAudio", "gone"}); break;
            case End::BadRate: h.send(AudioChunk{{0.1f}, 1020, 7999, Mic}); break;
            case End::PipelineError:
            case End::PipelineThrows:
            case End::OutOfMemory: h.feed(Mic, 1020, 0.2f); break;
            case End::PipelineBuild: break;
            case End::StopFlag: h.feed(Mic, 1020, 0.2f); break;
        }
        if (c.end == End::StopFlag) h.finish();
        h.join();  // every other way ends the thread by itself
        // Nothing the devices send afterwards reaches the page.
        EXPECT_FALSE(h.feed(Mic, 1040, 0.2f));
        const auto texts = h.channel->texts();
        const auto kinds = h.kinds();
        ASSERT_GE(kinds.size(), c.tail.size());
        EXPECT_EQ(std::vector<std::string>(kinds.end() - c.tail.size(), kinds.end()), c.tail);
        EXPECT_EQ(kinds.front() == "ready", c.end != End::PipelineBuild);
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "stopped"),
                  breaks || c.end == End::PipelineBuild ? 0 : 1);
        if (!c.failure.empty()) {
            const auto failure = std::find_if(texts.begin(), texts.end(), [](const std::string& t) {
                return t.rfind(R"({"kind":"failure")", 0) == 0;
            });
            ASSERT_NE(failure, texts.end());
            EXPECT_EQ(*failure, c.failure);
        }
    }
}

TEST(AudioDspProcessor, StopFlagEndsABusySessionPromptlyWithStoppedLast) {
    ProcessorHarness h;
    std::atomic<bool> producing{true};
    std::thread producer([&] {
        for (std::uint64_t t = 1000; producing.load(); t += 10)
            if (!h.send(AudioChunk{std::vector<float>(480, 0.1f), t, 48000, t % 20 ? Mic : Sys})) break;
    });
    ASSERT_TRUE(h.channel->wait_until([](const auto& texts) { return texts.size() > 20; }));
    const auto asked = std::chrono::steady_clock::now();
    h.finish();
    const auto took = std::chrono::steady_clock::now() - asked;
    producing.store(false);
    producer.join();
    EXPECT_LT(took, std::chrono::seconds(1));
    const auto kinds = h.kinds();
    EXPECT_EQ(kinds.back(), "stopped");
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), std::string("stopped")), 1);
}

TEST(AudioDspProcessor, RunsOnItsNamedThreadAndOutlivesAGonePage) {
    ProcessorHarness h;
    ASSERT_TRUE(h.feed(Sys, 1000, 0.1f));
    h.channel->close();
    ASSERT_TRUE(h.feed(Mic, 1000, 0.2f));
    ASSERT_TRUE(h.feed(Sys, 1020, 0.1f));
    ASSERT_TRUE(h.feed(Mic, 1020, 0.2f));
    h.finish();
    EXPECT_EQ(h.probe->capture_blocks, 4u);  // both pairs were still processed
    EXPECT_EQ(h.channel->texts().size(), 2u);  // "ready" and the system level
#if defined(__linux__)
    EXPECT_EQ(h.probe->thread_name, std::string(PROCESSOR_THREAD_NAME).substr(0, 15));
#endif
}

}  // namespace
}  // namespace cvn::audio
