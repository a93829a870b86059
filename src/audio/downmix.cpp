/*
 * Turns one interleaved device buffer into mono floats. A per-type to_float maps each sample to
 * about -1..1: unsigned types are first offset to their midpoint, then every integer type is
 * divided by its half range. A single template sums each frame and divides by the channel count.
 * The seven exported functions only instantiate that template for the sample types a stream can be
 * built with.
 */
#include "audio/downmix.h"

namespace cvn::audio {
namespace {

// All arithmetic in 32-bit float, as the processor expects bit-identical input
// whatever the platform's device layer delivers.
constexpr float to_float(std::int8_t x) { return static_cast<float>(x) / 128.0f; }
// Unsigned 8-bit is centred on 128: 0 gives -1.0, 128 gives 0, and 255 gives 127/128.
constexpr float to_float(std::uint8_t x) { return static_cast<float>(static_cast<int>(x) - 128) / 128.0f; }
constexpr float to_float(std::int16_t x) { return static_cast<float>(x) / 32768.0f; }
constexpr float to_float(std::uint16_t x) { return static_cast<float>(static_cast<int>(x) - 32768) / 32768.0f; }
constexpr float to_float(std::int32_t x) { return static_cast<float>(x) / 2147483648.0f; }
constexpr float to_float(std::uint32_t x) {
    // The difference wraps into a signed 32-bit value before the conversion.
    return static_cast<float>(static_cast<std::int32_t>(x - 2147483648u)) / 2147483648.0f;
}
constexpr float to_float(float x) { return x; }

template <class S>
std::vector<float> downmix(std::span<const S> data, std::uint16_t channels) {
    std::vector<float> mono;
    if (channels == 0) return mono;
    const std::size_t n = channels;
    const float divisor = static_cast<float>(channels);
    // Rounds up so a short last frame still yields a sample. Five stereo samples give 3 values,
    // the last being the lone fifth sample divided by 2.
    mono.resize((data.size() + n - 1) / n);  // the buffer's one allocation
    std::size_t out = 0;
    for (std::size_t start = 0; start < data.size(); start += n) {
        const std::size_t end = start + n < data.size() ? start + n : data.size();
        float sum = 0.0f;
        for (std::size_t i = start; i < end; ++i) sum += to_float(data[i]);
        mono[out++] = sum / divisor;
    }
    return mono;
}

}  // namespace

std::vector<float> downmix_to_mono_i8(std::span<const std::int8_t> d, std::uint16_t c) { return downmix(d, c); }
std::vector<float> downmix_to_mono_i16(std::span<const std::int16_t> d, std::uint16_t c) { return downmix(d, c); }
std::vector<float> downmix_to_mono_i32(std::span<const std::int32_t> d, std::uint16_t c) { return downmix(d, c); }
std::vector<float> downmix_to_mono_u8(std::span<const std::uint8_t> d, std::uint16_t c) { return downmix(d, c); }
std::vector<float> downmix_to_mono_u16(std::span<const std::uint16_t> d, std::uint16_t c) { return downmix(d, c); }
std::vector<float> downmix_to_mono_u32(std::span<const std::uint32_t> d, std::uint16_t c) { return downmix(d, c); }
std::vector<float> downmix_to_mono_f32(std::span<const float> d, std::uint16_t c) { return downmix(d, c); }

}  // namespace cvn::audio
