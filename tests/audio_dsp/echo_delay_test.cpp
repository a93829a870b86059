// The echo canceller with the product's setting, through the real processor,
// against the echo path of the benchmark (loudspeaker nonlinearity, a 400 ms
// room, a -60 dBFS noise floor) at the delays a desktop shows. Speech-like
// noise stands in for speech: bursts with a speech spectrum and syllable
// rhythm, and pauses between phrases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "echo_scene.h"

namespace cvn::bench::echo {
namespace {

constexpr std::uint32_t RATE = 48000;

std::vector<float> speech_like(double seconds, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> white(0.0, 1.0);
    std::uniform_real_distribution<double> syllable_s(0.12, 0.35), phrase_s(1.2, 3.5), pause_s(0.2, 0.9),
        loudness(0.4, 1.0);
    const std::size_t n = static_cast<std::size_t>(seconds * RATE);
    std::vector<float> out(n, 0.0f);
    // Two resonances (about 500 Hz and 1500 Hz) over a falling tilt.
    double lp = 0, r1a = 0, r1b = 0, r2a = 0, r2b = 0;
    const auto resonance = [](double f, double bw, double& a, double& b, double x) {
        const double r = std::exp(-M_PI * bw / RATE), c = 2 * r * std::cos(2 * M_PI * f / RATE);
        const double y = x + c * a - r * r * b;
        b = a;
        a = y;
        return y;
    };
    // Phrases of syllables of random length and loudness, with pauses between:
    // nothing repeats at a fixed period the delay search could lock onto.
    std::size_t i = 0;
    while (i < n) {
        const std::size_t phrase_end = std::min(n, i + std::size_t(phrase_s(rng) * RATE));
        while (i < phrase_end) {
            const std::size_t len = std::size_t(syllable_s(rng) * RATE);
            const double gain = loudness(rng);
            for (std::size_t k = 0; k < len && i < phrase_end; ++k, ++i) {
                lp = 0.9 * lp + 0.1 * white(rng);
                const double voiced = resonance(500, 150, r1a, r1b, lp) * 0.02 + resonance(1500, 250, r2a, r2b, lp) * 0.01;
                out[i] = static_cast<float>(voiced * gain * std::pow(std::sin(M_PI * double(k) / double(len)), 2));
            }
        }
        i += std::size_t(pause_s(rng) * RATE);
    }
    const double p = power(out);
    for (auto& v : out) v *= static_cast<float>(0.08 / std::sqrt(p));
    return out;
}

// From 10 s on, every second's no-gate ERLE over the frames where the far
// end talks stays above the row's floor. 0-250 ms are cancelled (about
// 50 dB), the far ones once the canceller's own delay estimate has moved it
// there; the microphone's delay line brings an echo as early as its
// reference within the canceller's reach.
TEST(AudioDspEchoDelays, MinimumNoGateErleAfterTenSecondsPerDelay) {
    struct Row {
        int delay_ms;
        double floor_db;
    };
    const std::vector<Row> rows = {{0, 40}, {10, 40}, {20, 40}, {60, 40}, {150, 40}, {250, 40}};
    const auto far = speech_like(20, 7);
    const auto echo = echo_of(far, room_response(RATE, Room{}));
    const auto mic_noise = noise(far.size(), 0.001, 5);

    for (const Row& row : rows) {
        SCOPED_TRACE("echo " + std::to_string(row.delay_ms) + " ms after the reference");
        const auto delayed = shifted(echo, long(row.delay_ms) * RATE / 1000);
        const auto run = run_processor(far, sum(delayed, mic_noise), RATE, audio::ECHO_CANCELLER_SETTING);
        ASSERT_TRUE(run.ok);
        const auto far_active = active_frames(as_processor_frames(delayed, RATE));
        const auto c = convergence(run.tap.capture_in, run.tap.capture_out, far_active);
        double minimum = INFINITY;
        for (std::size_t s = 10; s < c.per_second.size(); ++s)
            if (!std::isnan(c.per_second[s])) minimum = std::min(minimum, c.per_second[s]);
        ASSERT_TRUE(std::isfinite(minimum));
        EXPECT_GE(minimum, row.floor_db);
        std::printf("echo %3d ms: lowest no-gate ERLE after 10 s %.1f dB\n", row.delay_ms, minimum);
    }
}

// Headphones first, with the candidate talking over the interviewer: the
// canceller's delay estimate also finds "echo" in the candidate's voice, and
// a move made on it left the filter, and the estimator, where the echo that
// came once the headphones were off lay before their reach, for the rest of
// the session. The rows are sessions where that happened. From 10 s after the
// switch the echo is cancelled.
TEST(AudioDspEchoDelays, AMoveMadeOnTheCandidatesVoiceDoesNotKeepTheEchoOut) {
    struct Row {
        unsigned far_seed, near_seed;
    };
    const std::vector<Row> rows = {{8, 13}, {10, 13}, {10, 14}};
    constexpr std::size_t SWITCH_S = 15, SECONDS = 45;
    for (const Row& row : rows) {
        SCOPED_TRACE("voices " + std::to_string(row.far_seed) + " and " + std::to_string(row.near_seed));
        const auto far = speech_like(SECONDS, row.far_seed);
        auto candidate = speech_like(SECONDS, row.near_seed);
        for (std::size_t i = 0; i < candidate.size(); ++i) candidate[i] = i < SWITCH_S * RATE ? candidate[i] * 0.5f : 0.0f;
        auto echo = shifted(echo_of(far, room_response(RATE, Room{})), 100L * RATE / 1000);
        std::fill(echo.begin(), echo.begin() + long(SWITCH_S * RATE), 0.0f);
        const auto run = run_processor(far, sum(sum(echo, candidate), noise(far.size(), 0.001, 5)), RATE,
                                       audio::ECHO_CANCELLER_SETTING);
        ASSERT_TRUE(run.ok);
        const auto c = convergence(run.tap.capture_in, run.tap.capture_out, active_frames(as_processor_frames(echo, RATE)));
        std::vector<double> after;
        for (std::size_t s = SWITCH_S + 10; s < c.per_second.size(); ++s)
            if (!std::isnan(c.per_second[s])) after.push_back(c.per_second[s]);
        ASSERT_GE(after.size(), 10u);
        std::nth_element(after.begin(), after.begin() + long(after.size() / 2), after.end());
        EXPECT_GE(after[after.size() / 2], 40.0) << "median no-gate ERLE from 10 s after the switch";
    }
}

}  // namespace
}  // namespace cvn::bench::echo
