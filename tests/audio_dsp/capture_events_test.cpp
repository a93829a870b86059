/*
 * Tests how audio events become text: float samples become 16-bit little-endian PCM in padded
 * base64, floats become their shortest round-trip JSON text, and each event kind serializes to one
 * exact compact JSON object. The last test sends events into a `RecordingChannel` and checks what
 * it records before and after the channel is closed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

#include "audio/capture_events.h"
#include "support.h"

namespace cvn::audio {
namespace {

using testing::decode_pcm;
using testing::RecordingChannel;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

// One input sample and the 16-bit value the encoder must produce for it.
struct PcmCase {
    float sample;
    std::int16_t expected;
};

// The cases pin a clamp to [-1, 1], a scale by 32767 and truncation toward zero: 0.5 gives
// 16383.5, which becomes 16383, and 0.99999 gives 32766.67, which becomes 32766. -1 maps to
// -32767, not -32768, and NaN maps to 0.
TEST(AudioDspEventsPcm, SamplesClampScaleAndTruncate) {
    const PcmCase cases[] = {
        {1.0f, 32767},   {1.5f, 32767},     {Inf, 32767},    {-1.0f, -32767}, {-7.0f, -32767},
        {-Inf, -32767},  {0.5f, 16383},     {-0.5f, -16383}, {0.99999f, 32766}, {0.00001f, 0},
        {-0.00001f, 0},  {NaN, 0},          {0.0f, 0},       {-0.0f, 0},
    };
    for (const auto& c : cases) {
        const float one[] = {c.sample};
        // Each sample is encoded alone, so exactly one value must come back.
        const auto pcm = decode_pcm(encode_pcm_base64(one));
        ASSERT_EQ(pcm.size(), 1u);
        EXPECT_EQ(pcm[0], c.expected) << "sample " << c.sample;
    }
}

TEST(AudioDspEventsPcm, LittleEndianBytesAndPaddedBase64) {
    // 1.0 -> FF 7F, -1.0 -> 01 80, 0.5 -> FF 3F, -0.5 -> 01 C0
    const float four[] = {1.0f, -1.0f, 0.5f, -0.5f};
    EXPECT_EQ(testing::base64_decode(encode_pcm_base64(four)),
              (std::vector<std::uint8_t>{0xFF, 0x7F, 0x01, 0x80, 0xFF, 0x3F, 0x01, 0xC0}));
    const float two[] = {1.0f, -1.0f};
    // Two samples make 4 bytes: 3 bytes fill four characters, and the last byte needs two
    // characters plus "==".
    EXPECT_EQ(encode_pcm_base64(two), "/38BgA==");
    EXPECT_EQ(encode_pcm_base64({}), "");

    std::vector<float> frame(320);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = std::sin(0.1f * i) * 0.8f;
    const std::string text = encode_pcm_base64(frame);
    // 320 samples are 640 bytes, which is 213 full groups plus 1 byte, so 214 × 4 = 856 characters
    // ending in "==".
    EXPECT_EQ(text.size(), 856u);
    EXPECT_EQ(text.substr(854), "==");
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    const auto pcm = decode_pcm(text);
    ASSERT_EQ(pcm.size(), 320u);
    for (std::size_t i = 0; i < frame.size(); ++i)
        ASSERT_EQ(pcm[i], static_cast<std::int16_t>(frame[i] * 32767.0f)) << i;
}

// Non-finite values have no JSON number, so they are written as null.
TEST(AudioDspEventsFloat, ShortestRoundTripFormAndNullForNonFinite) {
    const std::pair<float, const char*> cases[] = {
        {0.0f, "0"},           {1.0f, "1"},           {0.1f, "0.1"},          {-0.25f, "-0.25"},
        {1.0f / 3.0f, "0.33333334"}, {1e-10f, "1e-10"}, {3.4028235e38f, "3.4028235e+38"}, {0.70710677f, "0.70710677"},
        {NaN, "null"},         {Inf, "null"},         {-Inf, "null"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(format_float(value), text) << value;

    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(0.0f, 1.0f);
    for (int i = 0; i < 2000; ++i) {
        // i % 9 - 6 spreads the scales from 1e-6 to 1e2, so round-trips are checked across many
        // exponents.
        const float v = dist(rng) * std::pow(10.0f, static_cast<float>(i % 9) - 6.0f);
        const std::string s = format_float(v);
        EXPECT_EQ(std::strtof(s.c_str(), nullptr), v) << s;
    }
}

TEST(AudioDspEventsJson, ExactCompactTexts) {
    // NaN in the second level field must come out as null, not as an invalid number.
    LevelEvent level{AudioSource::System, 0.5f, NaN, 0.25f, 1700000000000ull, 3};
    // Level keys are snake_case and pcm keys are camelCase, exactly as written. Non-ASCII text
    // stays raw, and only quotes, backslashes and control characters are escaped. Session ids keep
    // their spaces, and the largest uint64 seq prints exactly.
    const std::pair<AudioEvent, const char*> cases[] = {
        {ReadyEvent{}, R"({"kind":"ready","processing_mode":"aec3","frame_duration_ms":20})"},
        {StoppedEvent{}, R"({"kind":"stopped"})"},
        {level,
         R"({"kind":"level","source":"system","rms":0.5,"resampled_rms":null,"sent_rms":0.25,"capture_time":1700000000000,"sent_frames":3})"},
        {LevelEvent{AudioSource::Microphone, 0.1f, 0.0f, 0.0f, 0, 0},
         R"({"kind":"level","source":"microphone","rms":0.1,"resampled_rms":0,"sent_rms":0,"capture_time":0,"sent_frames":0})"},
        {FailureEvent{"systemAudio", "设备 \"spk\"\n\\ gone\x01"},
         R"({"kind":"failure","category":"systemAudio","message":"设备 \"spk\"\n\\ gone\u0001"})"},
        {PcmEvent{" a1 ", AudioSource::System, 18446744073709551615ull, 1700000000123ull, 16000, "AAA="},
         R"({"kind":"pcm","sessionId":" a1 ","source":"system","seq":18446744073709551615,"captureTime":1700000000123,"sampleRate":16000,"samplesBase64":"AAA="})"},
    };
    for (const auto& [event, text] : cases) {
        auto json = serialize_audio_event(event);
        ASSERT_TRUE(json.ok()) << json.error();
        EXPECT_EQ(json.value(), text);
    }
}

TEST(AudioDspEventsJson, InvalidUtf8InATextStillSends) {
    auto json = serialize_audio_event(FailureEvent{"microphone", std::string("bad \xff byte")});
    ASSERT_TRUE(json.ok());
    // An invalid byte becomes U+FFFD (EF BF BD) instead of making serialization fail.
    EXPECT_EQ(Json::parse(json.value())["message"], "bad \xEF\xBF\xBD byte");
}

TEST(AudioDspEventsSend, PcmAndFailureReachTheChannelAndAGoneChannelIsSilent) {
    RecordingChannel channel;
    const float samples[] = {1.0f, -1.0f};
    send_pcm_event(channel, " a1 ", AudioSource::Microphone, 1, 42, samples);
    send_failure_event(channel, "processing", "x");
    EXPECT_EQ(channel.texts(),
              (std::vector<std::string>{
                  R"({"kind":"pcm","sessionId":" a1 ","source":"microphone","seq":1,"captureTime":42,"sampleRate":16000,"samplesBase64":"/38BgA=="})",
                  R"({"kind":"failure","category":"processing","message":"x"})"}));

    // After close, every send is still attempted: 2 sends before and 3 after give 5 attempts, but
    // only the first 2 texts are recorded, and send_audio_event reports false.
    channel.close();
    send_pcm_event(channel, "s", AudioSource::System, 2, 43, samples);
    send_failure_event(channel, "processing", "y");
    EXPECT_FALSE(send_audio_event(channel, StoppedEvent{}));
    EXPECT_EQ(channel.attempts(), 5u);
    EXPECT_EQ(channel.texts().size(), 2u);
}

}  // namespace
}  // namespace cvn::audio
