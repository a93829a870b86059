#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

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

// A session outlives one instance of the canceller: a fresh one warms up on
// the same blocks beside the old and then takes over. Until the first takeover
// the output is the old instance's alone, bit for bit; across every takeover
// the echo stays cancelled, as it does with a single instance.
TEST(AudioDspWebrtcPipeline, AFreshInstanceTakesOverWithoutLettingTheEchoThrough) {
    EchoCancellerSetting renewing = ECHO_CANCELLER_SETTING, single = ECHO_CANCELLER_SETTING;
    renewing.renew_after_s = 4;
    single.renew_after_s = 0;
    auto a = make_webrtc_echo_pipeline(renewing);
    auto b = make_webrtc_echo_pipeline(single);
    ASSERT_TRUE(a.ok() && b.ok());

    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 0.1f), floor(0.0f, 0.001f);
    const std::size_t seconds = 90, n = 16000 * seconds, delay = 16000 * 60 / 1000;
    std::vector<float> far(n), mic(n), out_a(n), out_b(n);
    for (std::size_t i = 0; i < n; ++i) far[i] = (i % 8000) < 4800 ? noise(rng) : 0.0f;
    for (std::size_t i = 0; i < n; ++i)
        mic[i] = floor(rng) + (i >= delay + 40 ? 0.5f * far[i - delay] + 0.2f * far[i - delay - 40] : 0.0f);
    for (std::size_t pos = 0; pos + AEC_BLOCK_SAMPLES <= n; pos += AEC_BLOCK_SAMPLES) {
        const std::span<const float> ref(far.data() + pos, AEC_BLOCK_SAMPLES), in(mic.data() + pos, AEC_BLOCK_SAMPLES);
        ASSERT_TRUE(a.value()->analyze_render(ref).ok() && b.value()->analyze_render(ref).ok());
        ASSERT_TRUE(a.value()->process_capture(in, std::span<float>(out_a.data() + pos, AEC_BLOCK_SAMPLES)).ok());
        ASSERT_TRUE(b.value()->process_capture(in, std::span<float>(out_b.data() + pos, AEC_BLOCK_SAMPLES)).ok());
    }

    // The first takeover: 4 s, then 20 s of the far end talking (60 % of the
    // time), about 37 s in; the next one as far again.
    const auto first_difference = std::mismatch(out_a.begin(), out_a.end(), out_b.begin()).first - out_a.begin();
    EXPECT_GT(first_difference, long(16000 * 30));
    EXPECT_LT(first_difference, long(16000 * 45));

    const std::size_t lag = a.value()->capture_latency_samples();
    double worst = INFINITY;
    for (std::size_t s = 5; s < seconds; ++s) {
        double in = 0, out = 0;
        for (std::size_t i = s * 16000; i < (s + 1) * 16000; ++i) {
            if ((i - lag - delay) % 8000 >= 4800) continue;  // the far end's pauses: no echo
            in += double(mic[i - lag]) * mic[i - lag];
            out += double(out_a[i]) * out_a[i];
        }
        worst = std::min(worst, 10 * std::log10(in / std::max(out, 1e-12)));
    }
    // A single instance holds 25-27 dB on this input; a new one that took
    // over cold would let the echo through at 10-20 dB for a second.
    EXPECT_GT(worst, 22.0);
    std::printf("takeover at %.2f s; worst second's ERLE from 5 s on: %.1f dB\n", double(first_difference) / 16000,
                worst);
}

}  // namespace
}  // namespace cvn::audio
