#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <random>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "audio/capture_events.h"
#include "audio/processor.h"
#include "audio/resampler.h"
#include "audio/webrtc_echo_pipeline.h"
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
    // `pipeline`: another pipeline than the probe's pass-through one.
    explicit ProcessorHarness(std::string session = "s1", bool pipeline_builds = true,
                              EchoPipelineFactory pipeline = {}) {
        auto [tx, rx] = make_bounded_channel<AudioMessage>(1);
        sender_.emplace(std::move(tx));
        ProcessorSettings settings;
        settings.make_pipeline = [probe = probe, pipeline_builds, pipeline]() -> Result<EchoPipelinePtr> {
#if defined(__linux__)
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            std::lock_guard<std::mutex> lock(probe->mutex);
            probe->thread_name = name;
#endif
            if (!pipeline_builds) return fail("no echo canceller here");
            if (pipeline) return pipeline();
            return EchoPipelinePtr(std::make_unique<PassThroughPipeline>(probe));
        };
        settings.clock = [now = now] { return monotonic_us(now->load()); };
        auto started = start_audio_processor(std::move(session), std::move(rx), channel, stop, std::move(settings));
        EXPECT_TRUE(started.ok());
        thread_ = std::move(started).value();
    }
    ~ProcessorHarness() { finish(); }

    bool send(AudioMessage message) { return sender_->send(std::move(message)); }

    // The monotonic clock reads `t` ms as a different number from the wall
    // clock's, so that a mix-up of the two shows.
    static std::uint64_t monotonic_us(std::uint64_t t) { return (t + 5'000'000) * 1000; }
    static AudioChunk chunk(AudioSource source, std::uint64_t t, std::vector<float> samples, std::uint32_t rate = 16000) {
        return AudioChunk{std::move(samples), t, rate, source, monotonic_us(t)};
    }

    // Sends a chunk of `n` samples of `value` and waits until it is handled.
    bool feed(AudioSource source, std::uint64_t t, float value, std::size_t n = FRAME_SAMPLES,
              std::uint32_t rate = 16000) {
        return send(chunk(source, t, std::vector<float>(n, value), rate)) && settle(source, rate);
    }
    // Two empty chunks (no level, no frame): once the second is taken, the
    // first has been taken, and with it everything sent before is done.
    bool settle(AudioSource source, std::uint32_t rate = 16000) {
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

// The system half of a pair is the loopback's sound of the microphone frame's
// 20 ms, here the second half of one chunk and the first of the next.
TEST(AudioDspProcessor, PairsMicrophoneFirstWithSharedSeqAndTheSystemSoundOfTheSameMoment) {
    ProcessorHarness h(" a1 ");
    ASSERT_TRUE(h.feed(Sys, 1000, 0.01f));
    ASSERT_TRUE(h.feed(Sys, 1020, 0.02f));
    ASSERT_TRUE(h.feed(Sys, 1040, 0.03f));
    ASSERT_TRUE(h.feed(Mic, 1010, 0.3f));
    ASSERT_TRUE(h.feed(Mic, 1030, 0.4f));
    h.finish();

    const auto pcm = h.of_kind("pcm");
    ASSERT_EQ(pcm.size(), 4u);
    const struct { AudioSource source; std::uint64_t seq, time; float front, back; } expected[] = {
        {Mic, 1, 1010, 0.3f, 0.3f}, {Sys, 1, 1010, 0.01f, 0.02f}, {Mic, 2, 1030, 0.4f, 0.4f}, {Sys, 2, 1030, 0.02f, 0.03f}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pcm[i]["sessionId"], " a1 ");
        EXPECT_EQ(pcm[i]["source"], serialize_audio_source(expected[i].source));
        EXPECT_EQ(pcm[i]["seq"], expected[i].seq);
        EXPECT_EQ(pcm[i]["captureTime"], expected[i].time);
        EXPECT_EQ(pcm[i]["sampleRate"], 16000);
        const auto samples = testing::decode_pcm(pcm[i]["samplesBase64"]);
        ASSERT_EQ(samples.size(), 320u);
        EXPECT_EQ(samples.front(), pcm_of(expected[i].front));
        EXPECT_EQ(samples[159], pcm_of(expected[i].front));
        EXPECT_EQ(samples[160], pcm_of(expected[i].back));
        EXPECT_EQ(samples.back(), pcm_of(expected[i].back));
    }
    // Render block before capture block, two of each per pair.
    EXPECT_EQ(h.probe->render_blocks, 4u);
    EXPECT_EQ(h.probe->capture_blocks, 4u);
    EXPECT_EQ(h.kinds().front(), "ready");
    EXPECT_EQ(h.kinds().back(), "stopped");
}

TEST(AudioDspProcessor, SilentSystemFrameOnlyOnceTheOldestMicrophoneFrameIs80msOld) {
    ProcessorHarness h;
    // 20 ms chunks on time; an empty buffer tells the time in between.
    for (std::uint64_t t = 1000; t <= 1060; t += 20) {
        h.now->store(t);
        ASSERT_TRUE(h.feed(Mic, t, 0.1f + float(t - 1000) / 1000));
    }
    h.now->store(1079);
    ASSERT_TRUE(h.feed(Mic, 1079, 0.0f, 0));
    EXPECT_TRUE(h.of_kind("pcm").empty());

    h.now->store(1080);
    ASSERT_TRUE(h.feed(Mic, 1080, 0.0f, 0));
    auto pcm = h.of_kind("pcm");
    ASSERT_EQ(pcm.size(), 2u);  // only the 1000 frame was old enough
    EXPECT_EQ(pcm[0]["captureTime"], 1000);
    EXPECT_EQ(testing::decode_pcm(pcm[0]["samplesBase64"])[0], pcm_of(0.1f));
    EXPECT_EQ(testing::decode_pcm(pcm[1]["samplesBase64"]), std::vector<std::int16_t>(320, 0));

    // A clock behind the frame counts as age 0.
    h.now->store(500);
    ASSERT_TRUE(h.feed(Mic, 1200, 0.0f, 0));
    EXPECT_EQ(h.of_kind("pcm").size(), 2u);
}

TEST(AudioDspProcessor, EachQueueKeepsOnlyItsNewest25Frames) {
    for (AudioSource flooded : {Mic, Sys}) {
        SCOPED_TRACE(std::string(serialize_audio_source(flooded)));
        ProcessorHarness h;
        h.now->store(1000);  // microphone frames never get old enough for silence
        for (int i = 0; i < 30; ++i) ASSERT_TRUE(h.feed(flooded, 1000 + 20 * i, (i + 1) / 100.0f));
        // The other source's one chunk holds the sound of the oldest frame kept.
        ASSERT_TRUE(h.feed(flooded == Mic ? Sys : Mic, 1100, 0.9f));
        const auto first = h.of_kind("pcm");
        ASSERT_EQ(first.size(), 2u);
        const auto& flooded_half = first[flooded == Mic ? 0 : 1];
        EXPECT_EQ(testing::decode_pcm(flooded_half["samplesBase64"])[0], pcm_of(6 / 100.0f));  // frames 1..5 dropped
        // At the stop the microphone frames still waiting go out, in order.
        h.finish();
        const auto pcm = h.of_kind("pcm");
        ASSERT_EQ(pcm.size(), flooded == Mic ? 50u : 2u);
        for (std::size_t k = 1; k < pcm.size() / 2; ++k)
            EXPECT_EQ(testing::decode_pcm(pcm[2 * k]["samplesBase64"])[0], pcm_of((6 + k) / 100.0f));
    }
}

// The gate silences what the canceller left of a frame it took most of away,
// within the outer bounds of a quiet output under a loud reference.
TEST(AudioDspProcessor, ResidualEchoGateSilencesOnlyWhatTheCancellerTookAway) {
    const struct { const char* what; float in, gain, system_rms; bool silenced; } cases[] = {
        {"candidate with headphones: nothing taken", 0.02f, 1.0f, 0.1f, false},
        {"residual echo: 40 dB taken", 0.2f, 0.01f, 0.1f, true},
        {"double talk: the candidate's part kept", 0.1f, 0.25f, 0.1f, false},
        {"a quiet candidate under loud echo: 30 dB taken", 0.2f, 0.03f, 0.1f, false},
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

// The interval between levels is the monotonic clock's; a wall clock that
// steps back (a time sync) does not hold them back. Their capture time stays
// the wall clock's.
TEST(AudioDspProcessor, LevelsFollowTheMonotonicClockThroughAWallClockStep) {
    ProcessorHarness h;
    h.now->store(10000);
    ASSERT_TRUE(h.send(AudioChunk{std::vector<float>(320, 0.1f), 50'000, 16000, Mic, 1'000'000}));
    ASSERT_TRUE(h.send(AudioChunk{std::vector<float>(320, 0.2f), 40'000, 16000, Mic, 1'500'000}));
    ASSERT_TRUE(h.settle(Mic));
    h.finish();
    const auto levels = h.of_kind("level");
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[1]["capture_time"], 40'000);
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
            case End::BadRate: h.send(ProcessorHarness::chunk(Mic, 1020, {0.1f}, 7999)); break;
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

// What the canceller is given, block by block: a sample that is not a number
// or lies past full scale is noted.
class RangeProbe : public EchoPipeline {
public:
    RangeProbe(EchoPipelinePtr inner, std::shared_ptr<std::atomic<bool>> out_of_range)
        : inner_(std::move(inner)), out_of_range_(std::move(out_of_range)) {}
    Status analyze_render(std::span<const float> block) override {
        check(block);
        return inner_->analyze_render(block);
    }
    Status process_capture(std::span<const float> in, std::span<float> out) override {
        check(in);
        return inner_->process_capture(in, out);
    }
    std::size_t capture_latency_samples() const override { return inner_->capture_latency_samples(); }

private:
    void check(std::span<const float> block) {
        for (float v : block)
            if (!(std::fabs(v) <= 1.0f)) out_of_range_->store(true);
    }
    EchoPipelinePtr inner_;
    std::shared_ptr<std::atomic<bool>> out_of_range_;
};

bool has_sound(const Json& pcm) {
    const auto samples = testing::decode_pcm(pcm["samplesBase64"]);
    return std::any_of(samples.begin(), samples.end(), [](std::int16_t v) { return v != 0; });
}

// One sample of the loopback that is not a number or far past full scale (a
// float sink carries whatever a program wrote): neither the lane nor the
// canceller sees it, the candidate's lane goes on, and the interviewer's
// loses nothing but that sample. The real canceller, 48 kHz devices.
TEST(AudioDspProcessor, ABadSystemSampleReachesNeitherTheLaneNorTheCanceller) {
    for (const float bad : {NAN, INFINITY, 1e30f}) {
        SCOPED_TRACE(bad);
        auto out_of_range = std::make_shared<std::atomic<bool>>(false);
        ProcessorHarness h("s1", true, [out_of_range]() -> Result<EchoPipelinePtr> {
            auto real = make_webrtc_echo_pipeline();
            if (!real) return fail(real.error());
            return EchoPipelinePtr(std::make_unique<RangeProbe>(std::move(real).value(), out_of_range));
        });
        std::mt19937 rng(5);
        std::normal_distribution<float> voice(0.0f, 0.05f);
        for (std::size_t c = 0; c < 300; ++c) {  // 3 s of 10 ms buffers
            const std::uint64_t t = 1000 + 10 * (c + 1);
            h.now->store(t);
            std::vector<float> system(480), mic(480);
            for (std::size_t i = 0; i < 480; ++i) system[i] = 0.1f * std::sin(0.06f * float(c * 480 + i));
            if (c == 100) system[200] = bad;
            for (auto& v : mic) v = voice(rng);
            ASSERT_TRUE(h.send(ProcessorHarness::chunk(Sys, t, std::move(system), 48000)));
            ASSERT_TRUE(h.send(ProcessorHarness::chunk(Mic, t, std::move(mic), 48000)));
        }
        ASSERT_TRUE(h.settle(Mic, 48000));
        h.finish();
        EXPECT_FALSE(out_of_range->load());
        const auto pcm = h.of_kind("pcm");
        ASSERT_GE(pcm.size(), 2 * 145u);
        std::size_t silent_mic = 0, silent_system = 0;
        for (std::size_t k = 25; k < 145; ++k) {
            silent_mic += !has_sound(pcm[2 * k]);
            silent_system += !has_sound(pcm[2 * k + 1]);
        }
        EXPECT_EQ(silent_mic, 0u);
        EXPECT_EQ(silent_system, 0u);
    }
}

// At a stop the microphone's last audio is left neither in the pipeline's
// delay line nor in its queue: it goes out, in order, before "stopped". Each
// pair is stamped with the time its later half's sound was captured; the
// microphone half's is as old as the line delays it, and the system half's
// is the microphone frame's.
TEST(AudioDspProcessor, AStopLetsTheLastMicrophoneAudioOutAndPairsCarryTheTimeOfTheirSound) {
    ProcessorHarness h;
    h.probe->latency = 480;  // a 30 ms delay line
    std::vector<std::int16_t> sent;
    for (std::uint64_t k = 0; k < 5; ++k) {
        const std::uint64_t t = 1000 + 20 * k;
        h.now->store(t);
        ASSERT_TRUE(h.feed(Sys, t, 0.5f));
        std::vector<float> ramp(320);
        for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(k * 320 + i + 1) / 4096;
        for (float v : ramp) sent.push_back(pcm_of(v));
        ASSERT_TRUE(h.send(ProcessorHarness::chunk(Mic, t, std::move(ramp))));
        ASSERT_TRUE(h.settle(Mic));
    }
    EXPECT_EQ(h.of_kind("pcm").size(), 2 * 5u);
    h.finish();
    EXPECT_EQ(h.kinds().back(), "stopped");
    const auto pcm = h.of_kind("pcm");
    ASSERT_EQ(pcm.size(), 2 * 7u);  // the line's 30 ms take two more pairs
    std::vector<std::int16_t> got;
    for (std::size_t k = 0; k < 7; ++k) {
        SCOPED_TRACE(k);
        const auto samples = testing::decode_pcm(pcm[2 * k]["samplesBase64"]);
        got.insert(got.end(), samples.begin(), samples.end());
        // The loopback's sound ends with the frame it came in with, the
        // microphone's (out of the line) 30 ms before; after the stop there
        // is only the microphone's.
        const std::uint64_t time = k < 5 ? 1000 + 20 * k : 970 + 20 * k;
        EXPECT_EQ(pcm[2 * k]["captureTime"], time);
        EXPECT_EQ(pcm[2 * k + 1]["captureTime"], time);
    }
    std::vector<std::int16_t> expected(480, 0);
    expected.insert(expected.end(), sent.begin(), sent.end());
    expected.resize(7 * 320, 0);
    EXPECT_EQ(got, expected);
}

TEST(AudioDspProcessor, StopFlagEndsABusySessionPromptlyWithStoppedLast) {
    ProcessorHarness h;
    std::atomic<bool> producing{true};
    std::thread producer([&] {
        for (std::uint64_t t = 1000; producing.load(); t += 10)
            if (!h.send(ProcessorHarness::chunk(t % 20 ? Mic : Sys, t, std::vector<float>(480, 0.1f), 48000))) break;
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

TEST(AudioDspProcessor, RunsOnItsNamedThreadWithSubnormalsFlushedAndOutlivesAGonePage) {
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
#if defined(__x86_64__) || defined(__aarch64__)
    // A reference fading through subnormal numbers would cost the canceller
    // some twenty times its time.
    EXPECT_TRUE(h.probe->subnormals_flushed);
    EXPECT_FALSE(testing::subnormals_flushed_here());  // the thread's own setting, nobody else's
#endif
}

}  // namespace
}  // namespace cvn::audio
