/*
 * Table-driven test of the downmix functions for each sample type. Each function turns interleaved
 * samples into mono floats and is checked bit for bit. The mix helper binds a function, its data
 * and a channel count into a closure, so cases of different sample types fit in one vector.
 */
#include "audio/downmix.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cvn::audio {
namespace {

// S is deduced from the function pointer alone; a braced data list then converts to
// std::vector<S>.
template <class S>
std::function<std::vector<float>()> mix(std::vector<float> (*fn)(std::span<const S>, std::uint16_t),
                                        std::vector<S> data, std::uint16_t channels) {
    return [fn, data = std::move(data), channels] { return fn(std::span<const S>(data), channels); };
}

struct Case {
    std::string name;
    std::function<std::vector<float>()> run;
    std::vector<float> expected;  // compared bit for bit
};

// Worked case: the i16 frame (16384, -16384) sums to 0, and the frame (32767, 32767) averages to
// 32767, giving 32767 / 32768. A missing sample in a short frame counts as zero, and the sum is
// still divided by the channel count.
TEST(Downmix, ConversionAndMixTable) {
    const std::vector<Case> cases = {
        {"i16 stereo", mix(downmix_to_mono_i16, {16384, -16384, 32767, 32767}, 2), {0.0f, 32767.0f / 32768.0f}},
        {"short last frame divides by the full count",
         mix(downmix_to_mono_i16, {100, 200, 16384}, 2),
         {300.0f / 32768.0f / 2.0f, 0.5f / 2.0f}},
        {"u8 mid, zero, top", mix(downmix_to_mono_u8, {128, 0, 255}, 1), {0.0f, -1.0f, 0.9921875f}},
        {"i8 bottom and top", mix(downmix_to_mono_i8, {-128, 127}, 1), {-1.0f, 127.0f / 128.0f}},
        {"u16 zero and mid", mix(downmix_to_mono_u16, {0, 32768, 65535}, 1), {-1.0f, 0.0f, 32767.0f / 32768.0f}},
        {"u32 zero, mid, top",
         mix(downmix_to_mono_u32, {0u, 2147483648u, 4294967295u}, 1),
         // 2^31 - 1 rounds to 2^31 when converted to float first
         {-1.0f, 0.0f, 1.0f}},
        {"i32 bottom and top", mix(downmix_to_mono_i32, {INT32_MIN, INT32_MAX}, 1), {-1.0f, 1.0f}},
        {"f32 passes through", mix(downmix_to_mono_f32, {0.25f, 0.75f, -2.0f, 4.0f}, 2), {0.5f, 1.0f}},
        // Added in order in float: (1e8 + 1) rounds back to 1e8, so the frame is 0.
        {"f32 sums in order in float", mix(downmix_to_mono_f32, {1e8f, 1.0f, -1e8f}, 3), {0.0f}},
        {"six channels",
         mix(downmix_to_mono_i16, {16384, 16384, 16384, 16384, 16384, 16384, -32768}, 6),
         {0.5f, -1.0f / 6.0f}},
        {"empty buffer", mix(downmix_to_mono_f32, {}, 2), {}},
        {"no channels gives nothing", mix(downmix_to_mono_i16, {1, 2, 3}, 0), {}},
    };
    // Sizes are asserted first, so the indexing below stays in range.
    for (const Case& c : cases) {
        const std::vector<float> got = c.run();
        ASSERT_EQ(got.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i], c.expected[i]) << c.name << " sample " << i;
        }
    }
}

}  // namespace
}  // namespace cvn::audio
