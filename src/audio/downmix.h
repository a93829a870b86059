// Mono down-mixing of one device buffer of interleaved samples: each sample
// converted to a 32-bit float by its type's rule, each frame's values added in
// order and divided by the full channel count (a short last frame too). The
// result holds ceil(buffer length / channels) samples; channels 0 gives none.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace cvn::audio {

std::vector<float> downmix_to_mono_i8(std::span<const std::int8_t> data, std::uint16_t channels);
std::vector<float> downmix_to_mono_i16(std::span<const std::int16_t> data, std::uint16_t channels);
std::vector<float> downmix_to_mono_i32(std::span<const std::int32_t> data, std::uint16_t channels);
std::vector<float> downmix_to_mono_u8(std::span<const std::uint8_t> data, std::uint16_t channels);
std::vector<float> downmix_to_mono_u16(std::span<const std::uint16_t> data, std::uint16_t channels);
std::vector<float> downmix_to_mono_u32(std::span<const std::uint32_t> data, std::uint16_t channels);
std::vector<float> downmix_to_mono_f32(std::span<const float> data, std::uint16_t channels);

}  // namespace cvn::audio
