// A whole recording against the private PulseAudio server of
// tests/support/with-pulse.sh ("spk" the default sink, whose monitor is the
// system loopback; "mic" the default source, remapped from "micsink"'s
// monitor), with the real device host and the real processor. Speech is
// played into each source in turn, so the echo canceller has no reason to
// remove either.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base64.h"
#include "support.h"

namespace cvn::capture::testing {
namespace {

const char* pulse_dir() { return std::getenv("CVN_PULSE_DIR"); }

std::vector<std::uint8_t> base64_decode(const std::string& text) {
    const auto bytes = cvn::base64_decode(text);
    if (!bytes) return {};
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

// RMS of a frame of 16-bit little-endian samples, in -1..1 units.
double frame_rms(const std::string& samples_base64) {
    const auto bytes = base64_decode(samples_base64);
    if (bytes.empty()) return 0;
    double sum = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto s = static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8));
        sum += (s / 32768.0) * (s / 32768.0);
    }
    return std::sqrt(sum / static_cast<double>(bytes.size() / 2));
}

using PulseCapture = CaptureFixture;

TEST_F(PulseCapture, SpeechInBothSourcesArrivesAsPairedFrames) {
    if (!pulse_dir()) GTEST_SKIP() << "needs tests/support/with-pulse.sh around it";
    host.reset();  // the platform's PulseAudio host

    const std::string speech = std::string(pulse_dir()) + "/speech.wav";
    ASSERT_EQ(std::system(("espeak-ng -w " + speech +
                           " \"Tell me about a project you are proud of, and what you would do differently.\"")
                              .c_str()),
              0);

    ASSERT_EQ(outcome(start(" e2e ", 1)), "null");
    ASSERT_TRUE(eventually([&] { return count_kind(1, "pcm") >= 10; })) << "frames flow before anything plays";

    const auto played_from = messages(1).size();
    ASSERT_EQ(std::system(("paplay -d micsink " + speech).c_str()), 0);
    const auto microphone_played = messages(1).size();
    ASSERT_EQ(std::system(("paplay -d spk " + speech).c_str()), 0);
    std::this_thread::sleep_for(300ms);  // the tail of the speech through the queues

    ASSERT_EQ(outcome(stop()), "null");
    const auto all = messages(1);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front()["kind"], "ready");
    EXPECT_EQ(all.back()["kind"], "stopped");
    EXPECT_EQ(count_kind(1, "failure"), 0u);

    std::vector<Json> pcm;
    std::vector<std::size_t> position;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i]["kind"] == "pcm") {
            pcm.push_back(all[i]);
            position.push_back(i);
        }
    ASSERT_EQ(pcm.size() % 2, 0u);
    // Two seconds of speech each: at least 100 pairs of 20 ms.
    ASSERT_GE(pcm.size(), 200u);

    double microphone_peak = 0, system_peak = 0, microphone_while_system = 0;
    for (std::size_t pair = 0; pair < pcm.size() / 2; ++pair) {
        const Json& mic = pcm[2 * pair];
        const Json& sys = pcm[2 * pair + 1];
        ASSERT_EQ(mic["source"], "microphone") << "pair " << pair;
        ASSERT_EQ(sys["source"], "system") << "pair " << pair;
        ASSERT_EQ(mic["seq"], pair + 1);
        ASSERT_EQ(sys["seq"], pair + 1);
        EXPECT_EQ(mic["captureTime"], sys["captureTime"]);
        for (const Json* m : {&mic, &sys}) {
            ASSERT_EQ((*m)["sessionId"], " e2e ");
            ASSERT_EQ((*m)["sampleRate"], 16000);
            ASSERT_EQ((*m)["samplesBase64"].get<std::string>().size(), 856u);
        }
        const auto at = position[2 * pair];
        const double mic_rms = frame_rms(mic["samplesBase64"]);
        const double sys_rms = frame_rms(sys["samplesBase64"]);
        if (at >= played_from && at < microphone_played) microphone_peak = std::max(microphone_peak, mic_rms);
        if (at >= microphone_played) {
            system_peak = std::max(system_peak, sys_rms);
            microphone_while_system = std::max(microphone_while_system, mic_rms);
        }
    }
    EXPECT_GT(microphone_peak, 0.02) << "speech in the microphone lane";
    EXPECT_GT(system_peak, 0.02) << "speech in the system lane";
    EXPECT_LT(microphone_while_system, microphone_peak / 4) << "the microphone stays quiet while only the system plays";
}

}  // namespace
}  // namespace cvn::capture::testing
