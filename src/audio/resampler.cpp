/*
 * Converts mono audio from a device rate to 16 kHz in two layers. FftResampler takes one fixed
 * input block at a time, zero-pads it to twice its length, multiplies its spectrum by a
 * Kaiser-windowed low-pass, keeps only the bins both rates share, inverts at twice the output
 * length and overlap-adds the second half into the next block. Its FFT state is built on the first
 * block that process() receives. StreamResampler gathers samples into 20 ms chunks at the device
 * rate, passes each chunk through the converter (or copies it unchanged at 16 kHz) and cuts the
 * result into 320-sample frames; a change of rate discards everything buffered.
 */
#include "audio/resampler.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include <kiss_fftr.h>

#include "audio/kaiser.h"

namespace cvn::audio {

namespace {

constexpr double PI = 3.14159265358979323846;
// Kaiser design for ~100 dB stopband attenuation.
constexpr double STOPBAND_DB = 100.0;

struct FftrDeleter {
    void operator()(kiss_fftr_state* cfg) const { kiss_fftr_free(cfg); }
};
using FftrPtr = std::unique_ptr<kiss_fftr_state, FftrDeleter>;

}  // namespace

struct FftResampler::Fft {
    FftrPtr forward;
    FftrPtr inverse;
    std::vector<kiss_fft_cpx> spectrum_in;
    std::vector<kiss_fft_cpx> spectrum_out;
    std::vector<kiss_fft_cpx> filter;  // low-pass response with the FFT scale folded in
};

FftResampler::FftResampler(std::uint32_t in_rate, std::uint32_t out_rate, std::size_t requested_input_block)
    : in_rate_(in_rate), out_rate_(out_rate) {
    // For example, 44100 Hz to 16000 gives g = 100, so FFT blocks are 441 in and 160 out; a
    // requested 882 samples rounds to two blocks, 882 in and 320 out. At 48000 Hz the blocks are 3
    // in and 1 out, so 960 in and 320 out.
    const std::uint32_t g = std::gcd(in_rate, out_rate);
    const std::size_t fft_in = in_rate / g;
    const std::size_t fft_out = out_rate / g;
    const std::size_t blocks = std::max<std::size_t>(1, (requested_input_block + fft_in - 1) / fft_in);
    input_block_ = blocks * fft_in;
    output_block_ = blocks * fft_out;
    // Both spectra share only the bins up to the smaller block's Nyquist bin. When interpolating,
    // the output bins above that stay zero from build() onward, since they are never written.
    copy_bins_ = std::min(input_block_, output_block_) + 1;
}

// Built on the first whole block, not up front: an odd device rate can make
// a block that no caller will ever fill, and FFTs of large prime sizes
// would cost seconds for nothing.
Status FftResampler::build() {
    auto fft = std::make_unique<Fft>();
    const std::size_t n_in = input_block_;
    const std::size_t n_out = output_block_;

    // Twice the block length lets a block convolved with the filter (at most n_in + 1 taps) fit
    // without circular wrap-around.
    fft->forward.reset(kiss_fftr_alloc(static_cast<int>(2 * n_in), 0, nullptr, nullptr));
    fft->inverse.reset(kiss_fftr_alloc(static_cast<int>(2 * n_out), 1, nullptr, nullptr));
    if (!fft->forward || !fft->inverse) return fail("resampler: cannot allocate its FFT");
    fft->spectrum_in.resize(n_in + 1);
    fft->spectrum_out.assign(n_out + 1, kiss_fft_cpx{0, 0});
    time_in_.assign(2 * n_in, 0.0f);
    time_out_.assign(2 * n_out, 0.0f);
    overlap_.assign(n_out, 0.0f);

    // Low-pass FIR at the input rate, as long as a block allows (block plus
    // filter must fit the 2x FFT without wrapping), odd length for an integer
    // delay. The transition band sits just below the lower Nyquist frequency,
    // so nothing above 8 kHz folds back when decimating and no image appears
    // when interpolating.
    const std::size_t taps = (n_in % 2 == 0) ? n_in + 1 : n_in;
    const double fs = in_rate_;
    const double nyquist_low = std::min(in_rate_, out_rate_) / 2.0;
    // Kaiser's length relation, solved for the transition width at this tap count and converted to
    // Hz.
    const double transition = (STOPBAND_DB - 7.95) / (2.285 * 2.0 * PI * static_cast<double>(taps - 1)) * fs;
    // A short filter has a wide transition; the cutoff is then kept from falling below half the
    // lower Nyquist frequency.
    const double cutoff = std::max(nyquist_low * 0.5, nyquist_low - transition);  // centre of the transition
    const double beta = 0.1102 * (STOPBAND_DB - 8.7);
    const double centre = (taps - 1) / 2.0;
    const double i0_beta = bessel_i0(beta);
    std::vector<double> h(taps);
    double dc = 0.0;
    for (std::size_t n = 0; n < taps; ++n) {
        const double t = static_cast<double>(n) - centre;
        const double x = 2.0 * cutoff / fs;
        const double sinc = (t == 0.0) ? x : std::sin(PI * x * t) / (PI * t);
        const double r = (taps > 1) ? t / centre : 0.0;
        const double w = bessel_i0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0_beta;
        h[n] = sinc * w;
        dc += h[n];
    }
    std::vector<float> padded(2 * n_in, 0.0f);
    // The sum of the taps sets unity gain at DC, and the kiss FFTs are unscaled, so dividing by
    // the forward length 2·n_in keeps the output level equal to the input level.
    const double scale = 1.0 / (dc * 2.0 * static_cast<double>(n_in));
    for (std::size_t n = 0; n < taps; ++n) padded[n] = static_cast<float>(h[n] * scale);
    fft->filter.resize(n_in + 1);
    kiss_fftr(fft->forward.get(), padded.data(), fft->filter.data());
    fft_ = std::move(fft);
    return {};
}

FftResampler::~FftResampler() = default;

Status FftResampler::process(std::span<const float> input, std::vector<float>& out) {
    if (input.size() < input_block_) {
        return fail("Insufficient buffer size " + std::to_string(input.size()) + " for input channel 0, expected " +
                    std::to_string(input_block_));
    }
    if (!fft_) {
        if (auto built = build(); !built) return built;
    }
    // Only the first half is written; the second half stays zero as padding for the linear
    // convolution.
    std::copy_n(input.begin(), input_block_, time_in_.begin());
    kiss_fftr(fft_->forward.get(), time_in_.data(), fft_->spectrum_in.data());
    for (std::size_t k = 0; k < copy_bins_; ++k) {
        const kiss_fft_cpx x = fft_->spectrum_in[k];
        const kiss_fft_cpx h = fft_->filter[k];
        fft_->spectrum_out[k] = kiss_fft_cpx{x.r * h.r - x.i * h.i, x.r * h.i + x.i * h.r};
    }
    kiss_fftri(fft_->inverse.get(), fft_->spectrum_out.data(), time_out_.data());

    const std::size_t n_out = output_block_;
    // Appends to whatever the caller already holds in `out`.
    const std::size_t base = out.size();
    out.resize(base + n_out);
    for (std::size_t i = 0; i < n_out; ++i) {
        // The first half plus the previous block's tail is final. The tail is zero on the first
        // block.
        out[base + i] = time_out_[i] + overlap_[i];
        overlap_[i] = time_out_[n_out + i];
    }
    return {};
}

StreamResampler::StreamResampler() = default;
StreamResampler::~StreamResampler() = default;
StreamResampler::StreamResampler(StreamResampler&&) noexcept = default;
StreamResampler& StreamResampler::operator=(StreamResampler&&) noexcept = default;

Result<std::vector<StreamResampler::Frame>> StreamResampler::resample_chunk(std::uint32_t rate,
                                                                          std::span<const float> samples) {
    // A new rate starts the buffering and the converter over.
    if (rate != input_rate_) {
        if (rate < MIN_INPUT_RATE || rate > MAX_INPUT_RATE)
            return fail("unsupported audio sample rate: " + std::to_string(rate));
        // Samples still waiting at the old rate cannot be mixed with the new one.
        pending_.clear();
        output_.clear();
        input_rate_ = rate;
        // One chunk is 20 ms at the device rate, for example 882 samples at 44100 Hz.
        chunk_frames_ = rate / 50;
        resampler_.reset();
        if (rate != TARGET_SAMPLE_RATE)
            resampler_ = std::make_unique<FftResampler>(rate, TARGET_SAMPLE_RATE, chunk_frames_);
    }

    pending_.insert(pending_.end(), samples.begin(), samples.end());
    std::vector<Frame> frames;
    std::size_t consumed = 0;
    while (pending_.size() - consumed >= chunk_frames_) {
        const std::span<const float> step(pending_.data() + consumed, chunk_frames_);
        consumed += chunk_frames_;
        if (!resampler_) {
            output_.insert(output_.end(), step.begin(), step.end());
        } else if (auto status = resampler_->process(step, output_); !status) {
            // Drops every chunk consumed so far, the failed one included, so the next call starts
            // after them.
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed));
            return fail(status.error());
        }
        std::size_t cut = 0;
        // Cuts whole 320-sample frames off the front; a remainder shorter than a frame waits in
        // output_ for the next chunk.
        while (output_.size() - cut >= FRAME_SAMPLES) {
            frames.emplace_back(output_.begin() + static_cast<std::ptrdiff_t>(cut),
                                output_.begin() + static_cast<std::ptrdiff_t>(cut + FRAME_SAMPLES));
            cut += FRAME_SAMPLES;
        }
        output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(cut));
    }
    // Fewer samples than one chunk stay pending for the next call.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed));
    return frames;
}

}  // namespace cvn::audio
