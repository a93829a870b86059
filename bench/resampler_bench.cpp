// Quality of the stream resampler against libsoxr (high quality, one-shot) as
// the reference: the SNR of a 1 kHz (and a 997 Hz) sine fed in device-sized
// chunks, so every block boundary counts, and how far tones above 8 kHz are
// pushed down (the worst of 8.05 to 40 kHz). Ratios > 1 favour ours.
#include <soxr.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "audio/resampler.h"
#include "bench_signals.h"

using namespace cvn;

namespace {

constexpr double SECONDS = 2.0;
constexpr double SETTLE_SECONDS = 0.1;  // skip the converters' start-up

std::vector<float> through_stream(std::uint32_t rate, const std::vector<float>& in) {
    audio::StreamResampler resampler;
    std::vector<float> out;
    // Odd, varying chunk sizes, as devices deliver them.
    const std::size_t sizes[] = {rate / 100, 37, rate / 200 + 3, 1, rate / 50 + 11};
    std::size_t pos = 0, turn = 0;
    while (pos < in.size()) {
        const std::size_t n = std::min(sizes[turn++ % 5], in.size() - pos);
        auto frames = resampler.resample_chunk(rate, std::span<const float>(in.data() + pos, n));
        if (!frames) {
            std::fprintf(stderr, "resampler failed: %s\n", frames.error().c_str());
            return {};
        }
        for (auto& f : frames.value()) out.insert(out.end(), f.begin(), f.end());
        pos += n;
    }
    return out;
}

std::vector<float> through_soxr(std::uint32_t rate, const std::vector<float>& in) {
    std::vector<float> out(static_cast<std::size_t>(in.size() * 16000.0 / rate) + 16);
    std::size_t done = 0;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_error_t err = soxr_oneshot(rate, 16000, 1, in.data(), in.size(), nullptr, out.data(), out.size(),
                                          &done, nullptr, &quality, nullptr);
    if (err) std::fprintf(stderr, "soxr failed: %s\n", err);
    out.resize(done);
    return out;
}

std::span<const float> steady(const std::vector<float>& x) {
    const std::size_t skip = static_cast<std::size_t>(SETTLE_SECONDS * 16000);
    const std::size_t tail = 1600;  // soxr's one-shot output fades at the end
    if (x.size() <= skip + tail) return {};
    return std::span<const float>(x.data() + skip, x.size() - skip - tail);
}

// Output power of a tone relative to its input power, in dB below (positive = rejected).
double rejection_db(const std::vector<float>& out, double amplitude) {
    const double in_power = amplitude * amplitude / 2;
    return bench::db(in_power / std::max(bench::power(steady(out)), 1e-30));
}

}  // namespace

int main() {
    const std::uint32_t rates[] = {8000, 12000, 22050, 24000, 32000, 44100, 48000, 88200, 96000, 176400, 192000};
    const double amplitude = 0.5;
    std::printf("%8s %10s %10s %8s %14s %14s %8s\n", "rate", "snr_db", "soxr_snr", "ratio", "reject_db",
                "soxr_reject", "ratio");
    double worst_snr = 1e9, worst_snr_soxr = 1e9, worst_rej = 1e9, worst_rej_soxr = 1e9;
    for (std::uint32_t rate : rates) {
        const std::size_t n = static_cast<std::size_t>(SECONDS * rate);
        const auto tone = bench::sine(1000, rate, n, amplitude);
        const auto ours = through_stream(rate, tone);
        const auto ref = through_soxr(rate, tone);
        // A 1 kHz tone repeats every block; 997 Hz does not, so block edges show.
        const auto odd_tone = bench::sine(997, rate, n, amplitude);
        const double snr = std::min(bench::sine_snr_db(steady(ours), 1000, 16000),
                                    bench::sine_snr_db(steady(through_stream(rate, odd_tone)), 997, 16000));
        const double snr_ref = std::min(bench::sine_snr_db(steady(ref), 1000, 16000),
                                        bench::sine_snr_db(steady(through_soxr(rate, odd_tone)), 997, 16000));

        // Worst case over tones above 8 kHz that the input rate can carry.
        double rej = 1e9, rej_ref = 1e9;
        bool any = false;
        for (double f : {8050.0, 8300.0, 9000.0, 11000.0, 15000.0, 20000.0, 40000.0}) {
            if (f >= rate / 2.0 * 0.98) continue;
            any = true;
            const auto high = bench::sine(f, rate, n, amplitude);
            rej = std::min(rej, rejection_db(through_stream(rate, high), amplitude));
            rej_ref = std::min(rej_ref, rejection_db(through_soxr(rate, high), amplitude));
        }
        if (any) {
            std::printf("%8u %10.1f %10.1f %8.3f %14.1f %14.1f %8.3f\n", rate, snr, snr_ref, snr / snr_ref, rej,
                        rej_ref, rej / rej_ref);
            worst_rej = std::min(worst_rej, rej);
            worst_rej_soxr = std::min(worst_rej_soxr, rej_ref);
        } else {
            std::printf("%8u %10.1f %10.1f %8.3f %14s %14s %8s\n", rate, snr, snr_ref, snr / snr_ref, "-", "-", "-");
        }
        worst_snr = std::min(worst_snr, snr);
        worst_snr_soxr = std::min(worst_snr_soxr, snr_ref);
    }
    std::printf("worst_snr_db=%.1f soxr_worst_snr_db=%.1f snr_ratio=%.3f worst_reject_db=%.1f "
                "soxr_worst_reject_db=%.1f reject_ratio=%.3f\n",
                worst_snr, worst_snr_soxr, worst_snr / worst_snr_soxr, worst_rej, worst_rej_soxr,
                worst_rej / worst_rej_soxr);
    return 0;
}
