/*
 * Tests StreamResampler, which buffers mono float chunks given at a caller-chosen input rate and
 * emits 16 kHz frames of FRAME_SAMPLES once each 20 ms of input has gathered. Each test drives it
 * only through resample_chunk and reads what it holds back through pending_samples,
 * pending_output_samples and input_rate. The tests cover frame counts, refused rates, the
 * FftResampler error when 20 ms is not a whole number of its blocks, unchanged pass-through at 16
 * kHz, the reset on a rate change, and signal quality. The helpers build a slow ramp, a
 * 0.5-amplitude sine and an uneven-chunk feed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "audio/resampler.h"

namespace cvn::audio {
namespace {

// Steps of 1e-4 keep the values small but distinct, so misplaced samples show up in exact
// comparisons; for example, ramp(3, 1.0f) gives 1, 1.0001 and 1.0002.
std::vector<float> ramp(std::size_t n, float start = 0.0f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i) * 1e-4f;
    return v;
}

// The amplitude is 0.5, so the mean power is 0.125, which the quality test uses as its signal
// power.
std::vector<float> tone(double freq, double rate, std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * freq * i / rate));
    return v;
}

// Feeds `in` in uneven chunks and joins the frames.
std::vector<float> stream(std::uint32_t rate, const std::vector<float>& in) {
    StreamResampler r;
    std::vector<float> out;
    // The chunk sizes cycle through 10 ms, one sample, 37 samples, and 20 ms plus 11, so chunk
    // ends fall both on and off block boundaries; at 48000 they are 480, 1, 37 and 971.
    const std::size_t sizes[] = {rate / 100, 1, 37, rate / 50 + 11};
    for (std::size_t pos = 0, turn = 0; pos < in.size();) {
        // The last chunk is clipped to the samples that remain.
        const std::size_t n = std::min(sizes[turn++ % 4], in.size() - pos);
        auto frames = r.resample_chunk(rate, std::span<const float>(in.data() + pos, n));
        EXPECT_TRUE(frames.ok());
        for (auto& f : frames.value()) out.insert(out.end(), f.begin(), f.end());
        pos += n;
    }
    return out;
}

// The block is rate / 50, which is 20 ms; at 44100 it is 882.
TEST(AudioDspResampler, EveryCommonRateGivesOneFramePerTwentyMilliseconds) {
    const std::uint32_t rates[] = {8000, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000, 176400, 192000};
    for (std::uint32_t rate : rates) {
        SCOPED_TRACE(rate);
        StreamResampler r;
        const std::size_t block = rate / 50;
        // One sample short of a block yields no frame and keeps all 881 (at 44100) samples
        // pending.
        auto short_of_block = r.resample_chunk(rate, ramp(block - 1));
        ASSERT_TRUE(short_of_block.ok()) << short_of_block.error();
        EXPECT_TRUE(short_of_block.value().empty());
        EXPECT_EQ(r.pending_samples(), block - 1);

        // The completing sample gives exactly one frame and leaves both the input and output
        // buffers empty.
        auto completed = r.resample_chunk(rate, ramp(1));
        ASSERT_TRUE(completed.ok()) << completed.error();
        ASSERT_EQ(completed.value().size(), 1u);
        EXPECT_EQ(completed.value()[0].size(), FRAME_SAMPLES);
        EXPECT_EQ(r.pending_samples(), 0u);
        EXPECT_EQ(r.pending_output_samples(), 0u);

        auto five = r.resample_chunk(rate, ramp(5 * block));
        ASSERT_TRUE(five.ok());
        EXPECT_EQ(five.value().size(), 5u);
    }
}

// The accepted range is 8000 through 192000 inclusive, as the two edge checks at the end show.
TEST(AudioDspResampler, RateOutsideTheRangeIsRefusedAndLeavesStateAlone) {
    const std::pair<std::uint32_t, const char*> refused[] = {
        {7999, "unsupported audio sample rate: 7999"},
        {192001, "unsupported audio sample rate: 192001"},
        {0, "unsupported audio sample rate: 0"},
    };
    StreamResampler r;
    // 500 samples are pending at 48 kHz before the refusals, so the test can show that none of the
    // refusals touch them.
    ASSERT_TRUE(r.resample_chunk(48000, ramp(500)).ok());
    for (const auto& [rate, text] : refused) {
        auto result = r.resample_chunk(rate, ramp(10));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), text);
        EXPECT_EQ(r.input_rate(), 48000u);
        EXPECT_EQ(r.pending_samples(), 500u);
    }
    for (std::uint32_t edge : {8000u, 192000u}) EXPECT_TRUE(StreamResampler().resample_chunk(edge, ramp(1)).ok());
}

TEST(AudioDspResampler, BlockThatIsNotWholeFftBlocksFailsWithConverterText) {
    // 20 ms of input against FFT blocks of rate / gcd(rate, 16000) samples.
    // The odd rates must fail at once, not after building huge prime-size FFTs.
    const struct { std::uint32_t rate; const char* text; } cases[] = {
        {11025, "Insufficient buffer size 220 for input channel 0, expected 441"},
        {44056, "Insufficient buffer size 881 for input channel 0, expected 5507"},
        {191999, "Insufficient buffer size 3839 for input channel 0, expected 191999"},
    };
    for (const auto& c : cases) {
        StreamResampler r;
        const std::size_t block = c.rate / 50;
        // A chunk one sample short of 20 ms is only buffered, so the error comes from the call
        // that completes the block.
        auto none_yet = r.resample_chunk(c.rate, ramp(block - 1));
        ASSERT_TRUE(none_yet.ok());
        auto failed = r.resample_chunk(c.rate, ramp(1));
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error(), c.text);
    }

    // The output block is 960 × 16000 / 48000 = 320, and a short input fails without writing to
    // out.
    FftResampler direct(48000, 16000, 960);
    EXPECT_EQ(direct.input_block(), 960u);
    EXPECT_EQ(direct.output_block(), 320u);
    std::vector<float> out;
    auto st = direct.process(ramp(959), out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Insufficient buffer size 959 for input channel 0, expected 960");
    EXPECT_TRUE(out.empty());
}

TEST(AudioDspResampler, SixteenKilohertzPassesThroughUnchanged) {
    StreamResampler r;
    const auto input = ramp(340);
    // The chunks of 100, 200 and 40 samples total 340: one 320-sample frame copied exactly, with
    // 20 samples still pending.
    auto a = r.resample_chunk(16000, std::span<const float>(input.data(), 100));
    auto b = r.resample_chunk(16000, std::span<const float>(input.data() + 100, 200));
    auto c = r.resample_chunk(16000, std::span<const float>(input.data() + 300, 40));
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    EXPECT_TRUE(a.value().empty());
    EXPECT_TRUE(b.value().empty());
    ASSERT_EQ(c.value().size(), 1u);
    EXPECT_EQ(c.value()[0], std::vector<float>(input.begin(), input.begin() + 320));
    EXPECT_EQ(r.pending_samples(), 20u);

    auto two = StreamResampler().resample_chunk(16000, ramp(640));
    ASSERT_TRUE(two.ok());
    ASSERT_EQ(two.value().size(), 2u);
    // The second frame starts at input sample 320, which shows there is neither overlap nor gap
    // between frames.
    EXPECT_EQ(two.value()[1][0], ramp(640)[320]);
}

TEST(AudioDspResampler, RateChangeDiscardsWhatWaitedAtTheOldRate) {
    StreamResampler r;
    // 959 samples at 48 kHz are one short of a block; switching to 44100 drops them, and only the
    // new 100 samples count.
    ASSERT_TRUE(r.resample_chunk(48000, ramp(959)).ok());
    EXPECT_EQ(r.pending_samples(), 959u);
    auto switched = r.resample_chunk(44100, ramp(100));
    ASSERT_TRUE(switched.ok());
    EXPECT_TRUE(switched.value().empty());
    EXPECT_EQ(r.input_rate(), 44100u);
    EXPECT_EQ(r.pending_samples(), 100u);

    // An empty chunk at a new rate changes only the bookkeeping.
    auto empty = r.resample_chunk(16000, {});
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty.value().empty());
    EXPECT_EQ(r.input_rate(), 16000u);
    EXPECT_EQ(r.pending_samples(), 0u);

    // The new converter starts from silence: a 48 kHz tone after a switch
    // comes out the same as through a fresh resampler.
    StreamResampler used, fresh;
    ASSERT_TRUE(used.resample_chunk(44100, tone(3000, 44100, 882 * 3)).ok());
    const auto t48 = tone(1000, 48000, 960 * 4);
    // The output must match a fresh instance bit for bit, which shows that no filter state from
    // the 44.1 kHz run carries over.
    auto after = used.resample_chunk(48000, t48);
    auto clean = fresh.resample_chunk(48000, t48);
    ASSERT_TRUE(after.ok() && clean.ok());
    EXPECT_EQ(after.value(), clean.value());
}

TEST(AudioDspResampler, SineStaysCleanAcrossBlockBoundariesAndHighTonesAreRemoved) {
    for (std::uint32_t rate : {8000u, 22050u, 44100u, 48000u, 96000u}) {
        SCOPED_TRACE(rate);
        const std::size_t n = rate;  // one second
        auto out = stream(rate, tone(1000, rate, n));
        // One second of input at any rate must give exactly 16000 output samples.
        ASSERT_EQ(out.size(), 16000u);
        // Past the converter's start-up: least-squares fit of a 1 kHz sine.
        std::span<const float> s(out.data() + 800, out.size() - 800);
        double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            const double w = 2 * M_PI * 1000 * i / 16000.0;
            ss += std::sin(w) * std::sin(w); cc += std::cos(w) * std::cos(w); sc += std::sin(w) * std::cos(w);
            xs += s[i] * std::sin(w); xc += s[i] * std::cos(w);
        }
        // These solve the 2×2 normal equations for the sine and cosine weights a and b; the
        // amplitude hypot(a, b) should come back as 0.5.
        const double det = ss * cc - sc * sc, a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
        double noise = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            const double w = 2 * M_PI * 1000 * i / 16000.0;
            noise += std::pow(s[i] - (a * std::sin(w) + b * std::cos(w)), 2);
        }
        // The SNR is the expected signal energy (0.125 per sample times the count) over the energy
        // left after the fitted sine is removed.
        const double snr_db = 10 * std::log10((0.125 * s.size()) / noise);
        EXPECT_GT(snr_db, 90.0);
        EXPECT_NEAR(std::hypot(a, b), 0.5, 0.005);

        // Only inputs above 18 kHz can carry a 9 kHz tone, so 8000 is skipped. The tone lies above
        // the 8 kHz limit of 16 kHz output, and its power must end up more than 80 dB below 0.125.
        if (rate > 2 * 9000) {
            auto high = stream(rate, tone(9000, rate, n));
            double p = 0;
            for (std::size_t i = 800; i < high.size(); ++i) p += high[i] * high[i];
            EXPECT_LT(10 * std::log10(p / (high.size() - 800) / 0.125), -80.0);
        }
    }
}

}  // namespace
}  // namespace cvn::audio
