// Stream resampler: turns mono chunks of any device size at 8..192 kHz into
// 320-sample frames at 16 kHz. FftResampler is the fixed-ratio converter
// underneath (one input block in, exactly one output block out, overlap-add
// in the frequency domain with a Kaiser-windowed low-pass); StreamResampler
// owns the buffering around it. Both are single-threaded values owned by the
// processor thread; neither touches anything outside itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <vector>

#include "platform/result.h"

namespace cvn::audio {

inline constexpr std::uint32_t TARGET_SAMPLE_RATE = 16000;
inline constexpr std::size_t FRAME_SAMPLES = 320;
inline constexpr std::uint32_t MIN_INPUT_RATE = 8000;
inline constexpr std::uint32_t MAX_INPUT_RATE = 192000;

// Whether StreamResampler converts this rate: within the accepted range, and
// with a 20 ms input block of whole FFT blocks (11025 Hz, for one, is not).
constexpr bool resampler_takes_rate(std::uint32_t rate) {
    if (rate < MIN_INPUT_RATE || rate > MAX_INPUT_RATE) return false;
    const std::uint32_t fft_block = rate / std::gcd(rate, TARGET_SAMPLE_RATE);
    return (rate / 50) % fft_block == 0;
}

class FftResampler {
public:
    // Works in FFT blocks of in_rate/g input and out_rate/g output samples
    // (g = gcd); the input block is the requested size rounded up to whole
    // FFT blocks. Rates must be non-zero.
    FftResampler(std::uint32_t in_rate, std::uint32_t out_rate, std::size_t requested_input_block);
    ~FftResampler();
    FftResampler(const FftResampler&) = delete;
    FftResampler& operator=(const FftResampler&) = delete;

    std::size_t input_block() const { return input_block_; }
    std::size_t output_block() const { return output_block_; }

    // Consumes exactly input_block() samples of `input` (it must hold at
    // least that many) and appends exactly output_block() samples to `out`.
    Status process(std::span<const float> input, std::vector<float>& out);

private:
    struct Fft;
    Status build();
    std::uint32_t in_rate_;
    std::uint32_t out_rate_;
    std::size_t input_block_;
    std::size_t output_block_;
    std::size_t copy_bins_;
    std::unique_ptr<Fft> fft_;
    std::vector<float> time_in_;   // 2 x input block, second half stays zero
    std::vector<float> time_out_;  // 2 x output block
    std::vector<float> overlap_;   // tail of the previous block, output block long
};

class StreamResampler {
public:
    using Frame = std::vector<float>;  // FRAME_SAMPLES samples at 16 kHz

    StreamResampler();
    ~StreamResampler();
    StreamResampler(StreamResampler&&) noexcept;
    StreamResampler& operator=(StreamResampler&&) noexcept;

    // Frames completed by this chunk, oldest first (possibly none), or the
    // error text of an unsupported rate or of the converter.
    Result<std::vector<Frame>> resample_chunk(std::uint32_t rate, std::span<const float> samples);

    std::uint32_t input_rate() const { return input_rate_; }
    std::size_t pending_samples() const { return pending_.size(); }
    std::size_t pending_output_samples() const { return output_.size(); }

private:
    std::vector<float> pending_;
    std::vector<float> output_;
    std::unique_ptr<FftResampler> resampler_;  // empty at 16 kHz: pass-through
    std::size_t chunk_frames_ = 0;
    std::uint32_t input_rate_ = 0;
};

}  // namespace cvn::audio
