#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "audio/webrtc_echo_pipeline.h"

namespace cvn::audio {
namespace {

double energy(const std::vector<float>& x, std::size_t from) {
    double e = 0;
    for (std::size_t i = from; i < x.size(); ++i) e += double(x[i]) * x[i];
    return e;
}

// The real module with our settings: it accepts every block (the delay hint
// is given each time) and takes most of a delayed echo out once converged.
TEST(AudioDspWebrtcPipeline, CancelsADelayedEchoBlockByBlock) {
    auto made = make_webrtc_echo_pipeline();
    ASSERT_TRUE(made.ok()) << made.error();
    auto& pipeline = *made.value();

    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    const std::size_t seconds = 6, n = 16000 * seconds, delay = 16000 * 80 / 1000;
    std::vector<float> far(n), mic(n, 0.0f), out(n, 0.0f);
    // Speech-like far end: noise bursts, 300 ms on, 200 ms off.
    for (std::size_t i = 0; i < n; ++i) far[i] = (i % 8000) < 4800 ? noise(rng) : 0.0f;
    for (std::size_t i = delay + 40; i < n; ++i) mic[i] = 0.5f * far[i - delay] + 0.2f * far[i - delay - 40];

    for (std::size_t pos = 0; pos + AEC_BLOCK_SAMPLES <= n; pos += AEC_BLOCK_SAMPLES) {
        ASSERT_TRUE(pipeline.analyze_render(std::span<const float>(far.data() + pos, AEC_BLOCK_SAMPLES)).ok());
        auto st = pipeline.process_capture(std::span<const float>(mic.data() + pos, AEC_BLOCK_SAMPLES),
                                           std::span<float>(out.data() + pos, AEC_BLOCK_SAMPLES));
        ASSERT_TRUE(st.ok()) << st.error();
    }
    const std::size_t converged = 16000 * 3;
    const double erle_db = 10 * std::log10(energy(mic, converged) / std::max(energy(out, converged), 1e-12));
    EXPECT_GT(erle_db, 20.0);

    std::vector<float> wrong(100);
    EXPECT_FALSE(pipeline.analyze_render(wrong).ok());
}

// The far end as speech-like noise bursts (300 ms on, 200 ms off) and its
// echo 60 ms later over a noise floor, run block by block through a pipeline;
// `bad` is put into the reference at sample `bad_at` (none when negative).
struct EchoRun {
    std::vector<float> mic, out;
    std::size_t delay;
};
EchoRun run_echo(EchoPipeline& pipeline, std::size_t seconds, long bad_at = -1, float bad = 0) {
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 0.1f), floor(0.0f, 0.001f);
    const std::size_t n = 16000 * seconds, delay = 16000 * 60 / 1000;
    std::vector<float> far(n);
    EchoRun r{std::vector<float>(n), std::vector<float>(n), delay};
    for (std::size_t i = 0; i < n; ++i) far[i] = (i % 8000) < 4800 ? noise(rng) : 0.0f;
    for (std::size_t i = 0; i < n; ++i)
        r.mic[i] = floor(rng) + (i >= delay + 40 ? 0.5f * far[i - delay] + 0.2f * far[i - delay - 40] : 0.0f);
    if (bad_at >= 0) far[std::size_t(bad_at)] = bad;
    for (std::size_t pos = 0; pos + AEC_BLOCK_SAMPLES <= n; pos += AEC_BLOCK_SAMPLES) {
        const std::span<const float> ref(far.data() + pos, AEC_BLOCK_SAMPLES), in(r.mic.data() + pos, AEC_BLOCK_SAMPLES);
        EXPECT_TRUE(pipeline.analyze_render(ref).ok());
        EXPECT_TRUE(pipeline.process_capture(in, std::span<float>(r.out.data() + pos, AEC_BLOCK_SAMPLES)).ok());
    }
    return r;
}

// No-gate ERLE of [from, to) over the samples whose echo comes from the far
// end talking; -infinity for output that is not a number.
double erle_db(const EchoRun& r, std::size_t lag, std::size_t from, std::size_t to) {
    double in = 0, out = 0;
    for (std::size_t i = from; i < to; ++i) {
        if ((i - lag - r.delay) % 8000 >= 4800) continue;  // the far end's pauses: no echo
        in += double(r.mic[i - lag]) * r.mic[i - lag];
        out += double(r.out[i]) * r.out[i];
    }
    if (!std::isfinite(out)) return -INFINITY;
    return 10 * std::log10(in / std::max(out, 1e-12));
}

// One sample of the reference that is not a number, or far out of range,
// leaves the canceller's output a number, and the echo is cancelled as well
// as without it from a second after it on.
TEST(AudioDspWebrtcPipeline, ABadReferenceSampleCostsAtMostASecondOfCancellation) {
    auto clean_pipeline = make_webrtc_echo_pipeline();
    ASSERT_TRUE(clean_pipeline.ok());
    const std::size_t seconds = 20;
    const long bad_at = 16000 * 10 + 16000 / 10;  // while the far end talks
    const EchoRun clean = run_echo(*clean_pipeline.value(), seconds);
    const std::size_t lag = clean_pipeline.value()->capture_latency_samples();
    for (const float bad : {NAN, INFINITY, 1e30f}) {
        SCOPED_TRACE(bad);
        auto made = make_webrtc_echo_pipeline();
        ASSERT_TRUE(made.ok());
        const EchoRun run = run_echo(*made.value(), seconds, bad_at, bad);
        EXPECT_TRUE(std::all_of(run.out.begin(), run.out.end(), [](float v) { return std::isfinite(v); }));
        double worst = INFINITY;
        for (std::size_t from = std::size_t(bad_at) + 16000; from + 3200 <= run.out.size(); from += 3200)
            worst = std::min(worst, erle_db(run, lag, from, from + 3200) - erle_db(clean, lag, from, from + 3200));
        EXPECT_GT(worst, -3.0);
    }
}

// A module instance that refuses every capture block from its nth on.
class FailingModule final : public webrtc::AudioProcessing {
public:
    FailingModule(std::unique_ptr<webrtc::AudioProcessing> inner, long fail_from)
        : inner_(std::move(inner)), fail_from_(fail_from) {}
    int ProcessStream(const float* const* src, const webrtc::StreamConfig& in, const webrtc::StreamConfig& out,
                      float* const* dest) override {
        if (++blocks_ >= fail_from_) return kUnspecifiedError;
        return inner_->ProcessStream(src, in, out, dest);
    }
    // The rest as the module itself does it.
    int Initialize() override { return inner_->Initialize(); }
    int Initialize(const webrtc::ProcessingConfig& c) override { return inner_->Initialize(c); }
    int Initialize(int a, int b, int c, ChannelLayout d, ChannelLayout e, ChannelLayout f) override {
        return inner_->Initialize(a, b, c, d, e, f);
    }
    void SetExtraOptions(const webrtc::Config& c) override { inner_->SetExtraOptions(c); }
    int proc_sample_rate_hz() const override { return inner_->proc_sample_rate_hz(); }
    int proc_split_sample_rate_hz() const override { return inner_->proc_split_sample_rate_hz(); }
    int num_input_channels() const override { return inner_->num_input_channels(); }
    int num_output_channels() const override { return inner_->num_output_channels(); }
    int num_reverse_channels() const override { return inner_->num_reverse_channels(); }
    void set_output_will_be_muted(bool m) override { inner_->set_output_will_be_muted(m); }
    int ProcessStream(webrtc::AudioFrame* f) override { return inner_->ProcessStream(f); }
    int ProcessStream(const float* const* src, size_t n, int in_rate, ChannelLayout in_layout, int out_rate,
                      ChannelLayout out_layout, float* const* dest) override {
        return inner_->ProcessStream(src, n, in_rate, in_layout, out_rate, out_layout, dest);
    }
    int AnalyzeReverseStream(webrtc::AudioFrame* f) override { return inner_->AnalyzeReverseStream(f); }
    int ProcessReverseStream(webrtc::AudioFrame* f) override { return inner_->ProcessReverseStream(f); }
    int AnalyzeReverseStream(const float* const* d, size_t n, int rate, ChannelLayout l) override {
        return inner_->AnalyzeReverseStream(d, n, rate, l);
    }
    int ProcessReverseStream(const float* const* src, const webrtc::StreamConfig& in, const webrtc::StreamConfig& out,
                             float* const* dest) override {
        return inner_->ProcessReverseStream(src, in, out, dest);
    }
    int set_stream_delay_ms(int d) override { return inner_->set_stream_delay_ms(d); }
    int stream_delay_ms() const override { return inner_->stream_delay_ms(); }
    bool was_stream_delay_set() const override { return inner_->was_stream_delay_set(); }
    void set_stream_key_pressed(bool k) override { inner_->set_stream_key_pressed(k); }
    void set_delay_offset_ms(int o) override { inner_->set_delay_offset_ms(o); }
    int delay_offset_ms() const override { return inner_->delay_offset_ms(); }
    int StartDebugRecording(const char f[kMaxFilenameSize]) override { return inner_->StartDebugRecording(f); }
    int StartDebugRecording(FILE* f) override { return inner_->StartDebugRecording(f); }
    int StopDebugRecording() override { return inner_->StopDebugRecording(); }
    void UpdateHistogramsOnCallEnd() override { inner_->UpdateHistogramsOnCallEnd(); }
    webrtc::EchoCancellation* echo_cancellation() const override { return inner_->echo_cancellation(); }
    webrtc::EchoControlMobile* echo_control_mobile() const override { return inner_->echo_control_mobile(); }
    webrtc::GainControl* gain_control() const override { return inner_->gain_control(); }
    webrtc::HighPassFilter* high_pass_filter() const override { return inner_->high_pass_filter(); }
    webrtc::LevelEstimator* level_estimator() const override { return inner_->level_estimator(); }
    webrtc::NoiseSuppression* noise_suppression() const override { return inner_->noise_suppression(); }
    webrtc::VoiceDetection* voice_detection() const override { return inner_->voice_detection(); }

private:
    std::unique_ptr<webrtc::AudioProcessing> inner_;
    long fail_from_;
    long blocks_ = 0;
};

// A session outlives one instance of the canceller: a fresh one warms up on
// the same blocks beside the old and then takes over. Until the first takeover
// the output is the old instance's alone, bit for bit; across every takeover
// the echo stays cancelled, as it does with a single instance. Renewal every
// 4 s here; the far end talks in bursts (300 ms in every 500) while it talks.
TEST(AudioDspWebrtcPipeline, AFreshInstanceTakesOverWithoutLettingTheEchoThrough) {
    const struct Row {
        const char* what;
        double silent_from_s, silent_to_s;  // the far end says nothing in between
        int failing_instance;               // this instance refuses blocks 10 s after it is made (-1: none)
        double takeover_from_s, takeover_to_s;
        std::size_t seconds;
    } rows[] = {
        // 4 s, then 20 s of the far end talking (60 % of the time).
        {"the far end talks throughout", 0, 0, -1, 30, 45, 90},
        // The warm-up from 4 s has heard 6 s of the far end when it goes
        // silent; 40 s after it began it gives up. The next one is due at 48 s
        // but starts with the far end's first word at 60 s, and takes over
        // once it has heard 20 s: about 93 s. (One that never gave up would
        // take over at 83 s; one that did not wait for the far end would give
        // up again at 88 s.)
        {"the far end silent from 14 s to 60 s", 14, 60, -1, 88, 99, 115},
        // A warming instance that breaks costs only its renewal: the session
        // goes on, the next one is due 4 s later and takes over about 51 s in.
        {"the warming instance breaks", 0, 0, 1, 45, 58, 70},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EchoCancellerSetting renewing = ECHO_CANCELLER_SETTING, single = ECHO_CANCELLER_SETTING;
        renewing.renew_after_s = 4;
        renewing.warm_up_limit_s = 40;
        single.renew_after_s = 0;
        auto a = make_webrtc_echo_pipeline(
            renewing, [&row](std::unique_ptr<webrtc::AudioProcessing> module, int instance) {
                if (instance != row.failing_instance) return module;
                return std::unique_ptr<webrtc::AudioProcessing>(std::make_unique<FailingModule>(std::move(module), 1000));
            });
        auto b = make_webrtc_echo_pipeline(single);
        ASSERT_TRUE(a.ok() && b.ok());

        std::mt19937 rng(11);
        std::normal_distribution<float> noise(0.0f, 0.1f), floor(0.0f, 0.001f);
        const std::size_t n = 16000 * row.seconds, delay = 16000 * 60 / 1000;
        const auto talks = [&row](std::size_t i) {
            const double t = double(i) / 16000;
            return (i % 8000) < 4800 && !(t >= row.silent_from_s && t < row.silent_to_s);
        };
        std::vector<float> far(n), mic(n), out_a(n), out_b(n);
        for (std::size_t i = 0; i < n; ++i) far[i] = talks(i) ? noise(rng) : 0.0f;
        for (std::size_t i = 0; i < n; ++i)
            mic[i] = floor(rng) + (i >= delay + 40 ? 0.5f * far[i - delay] + 0.2f * far[i - delay - 40] : 0.0f);
        for (std::size_t pos = 0; pos + AEC_BLOCK_SAMPLES <= n; pos += AEC_BLOCK_SAMPLES) {
            const std::span<const float> ref(far.data() + pos, AEC_BLOCK_SAMPLES), in(mic.data() + pos, AEC_BLOCK_SAMPLES);
            ASSERT_TRUE(a.value()->analyze_render(ref).ok() && b.value()->analyze_render(ref).ok());
            ASSERT_TRUE(a.value()->process_capture(in, std::span<float>(out_a.data() + pos, AEC_BLOCK_SAMPLES)).ok());
            ASSERT_TRUE(b.value()->process_capture(in, std::span<float>(out_b.data() + pos, AEC_BLOCK_SAMPLES)).ok());
        }

        const auto first_difference = std::mismatch(out_a.begin(), out_a.end(), out_b.begin()).first - out_a.begin();
        EXPECT_GT(first_difference, long(16000 * row.takeover_from_s));
        EXPECT_LT(first_difference, long(16000 * row.takeover_to_s));

        const std::size_t lag = a.value()->capture_latency_samples();
        double worst = INFINITY;
        for (std::size_t s = 5; s < row.seconds; ++s) {
            double in = 0, out = 0;
            for (std::size_t i = s * 16000; i < (s + 1) * 16000; ++i) {
                if (!talks(i - lag - delay)) continue;  // no echo
                in += double(mic[i - lag]) * mic[i - lag];
                out += double(out_a[i]) * out_a[i];
            }
            if (in > 0) worst = std::min(worst, 10 * std::log10(in / std::max(out, 1e-12)));
        }
        // A single instance holds 25-27 dB on this input; a new one that took
        // over cold would let the echo through at 10-20 dB for a second.
        EXPECT_GT(worst, 22.0);
        std::printf("%s: takeover at %.2f s; worst second's ERLE from 5 s on: %.1f dB\n", row.what,
                    double(first_difference) / 16000, worst);
    }
}

}  // namespace
}  // namespace cvn::audio
