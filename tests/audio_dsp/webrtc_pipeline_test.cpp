#include <gtest/gtest.h>

#include <cmath>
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

}  // namespace
}  // namespace cvn::audio
