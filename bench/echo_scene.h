// The acoustic scene of the echo benchmark and of the echo delay-table test,
// and a run of the real processor that records what its echo canceller saw
// and gave back.
//
// Scene: the far end's audio is what the system loopback captures; the
// loudspeaker plays it with a mild nonlinearity into a room (direct path,
// early reflections and a diffuse tail with a set reverberation time) and the
// microphone picks up that echo after the acoustic delay, over a noise floor,
// with or without the near talker.
//
// Run: the processor thread as a session runs it, fed 10 ms device chunks of
// both sources through the audio channel. By default both streams start
// together on one clock and the processor never fills silence; a real start
// (StreamStart) opens the loopback a while after the microphone, on a clock a
// little apart, with callbacks that finish a little late, and the processor
// judges a frame's age by the stamps it has seen. Its pipeline is the real
// WebRTC one behind a tap that copies every block in and out, so the same run
// gives the output before the residual gate (the tap) and after it (the
// "pcm" messages).
#pragma once

#include <pthread.h>
#include <time.h>

#include <kiss_fftr.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/processor.h"
#include "audio/resampler.h"
#include "audio/webrtc_echo_pipeline.h"
#include "platform/channel.h"

namespace cvn::bench::echo {

inline double power(std::span<const float> x) {
    if (x.empty()) return 0;
    double sum = 0;
    for (float v : x) sum += double(v) * v;
    return sum / double(x.size());
}
inline double db(double ratio) { return 10.0 * std::log10(ratio); }

// ---------------------------------------------------------------- the scene

struct Room {
    double rt60_s = 0.4;              // reverberation time: 60 dB of decay
    double direct_to_reverb_db = 10;  // direct path against everything after it
    double echo_gain_db = -6;         // energy gain of the whole response
};

// Direct path, three early reflections (desk, lid, nearest wall) and an
// exponentially decaying diffuse tail down to -60 dB.
inline std::vector<float> room_response(std::uint32_t rate, const Room& room, unsigned seed = 11) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> n(0.0, 1.0);
    const std::size_t len = static_cast<std::size_t>(room.rt60_s * rate);
    std::vector<double> h(len, 0.0);
    const auto at = [&](double ms) { return static_cast<std::size_t>(ms * rate / 1000.0); };
    h[at(1.7)] = -0.45;
    h[at(4.1)] = 0.3;
    h[at(7.3)] = -0.2;
    const double decay = 6.9078 / (room.rt60_s * rate);  // ln(1000) per rt60: amplitude to -60 dB
    for (std::size_t i = at(3.0); i < len; ++i) {
        const double onset = std::min(1.0, double(i - at(3.0)) / double(at(10.0)));  // the tail builds up
        h[i] += 0.1 * onset * n(rng) * std::exp(-decay * double(i));
    }
    double reverb = 0;
    for (std::size_t i = 1; i < len; ++i) reverb += h[i] * h[i];
    const double tail_scale = std::sqrt(std::pow(10.0, -room.direct_to_reverb_db / 10.0) / reverb);
    for (std::size_t i = 1; i < len; ++i) h[i] *= tail_scale;
    h[0] = 1.0;
    double total = 0;
    for (double v : h) total += v * v;
    const double gain = std::sqrt(std::pow(10.0, room.echo_gain_db / 10.0) / total);
    std::vector<float> out(len);
    for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<float>(h[i] * gain);
    return out;
}

// A small loudspeaker driven near its limit: soft saturation with a slight
// asymmetry (about 1 % distortion at -20 dBFS, 5 % at the speech peaks).
inline float loudspeaker(float x) { return std::tanh(1.5f * x) / 1.5f + 0.03f * x * x; }

// x convolved with h, as long as x (overlap-add on a real FFT).
inline std::vector<float> convolve(std::span<const float> x, std::span<const float> h) {
    std::size_t nfft = 1;
    while (nfft < 2 * h.size()) nfft <<= 1;
    const std::size_t block = nfft - h.size() + 1;
    kiss_fftr_cfg fwd = kiss_fftr_alloc(static_cast<int>(nfft), 0, nullptr, nullptr);
    kiss_fftr_cfg inv = kiss_fftr_alloc(static_cast<int>(nfft), 1, nullptr, nullptr);
    std::vector<kiss_fft_scalar> buf(nfft);
    std::vector<kiss_fft_cpx> H(nfft / 2 + 1), X(nfft / 2 + 1);
    std::fill(buf.begin(), buf.end(), 0.0f);
    std::copy(h.begin(), h.end(), buf.begin());
    kiss_fftr(fwd, buf.data(), H.data());
    std::vector<float> y(x.size(), 0.0f);
    for (std::size_t pos = 0; pos < x.size(); pos += block) {
        const std::size_t n = std::min(block, x.size() - pos);
        std::fill(buf.begin(), buf.end(), 0.0f);
        std::copy(x.begin() + pos, x.begin() + pos + n, buf.begin());
        kiss_fftr(fwd, buf.data(), X.data());
        for (std::size_t k = 0; k < X.size(); ++k) {
            const kiss_fft_cpx a = X[k], b = H[k];
            X[k].r = a.r * b.r - a.i * b.i;
            X[k].i = a.r * b.i + a.i * b.r;
        }
        kiss_fftri(inv, X.data(), buf.data());
        for (std::size_t i = 0; i < nfft && pos + i < y.size(); ++i) y[pos + i] += buf[i] / float(nfft);
    }
    kiss_fftr_free(fwd);
    kiss_fftr_free(inv);
    return y;
}

// The echo at the microphone: the loudspeaker's output through the room.
inline std::vector<float> echo_of(std::span<const float> far, std::span<const float> room) {
    std::vector<float> driven(far.begin(), far.end());
    for (auto& v : driven) v = loudspeaker(v);
    return convolve(driven, room);
}

// x moved later by `samples` (earlier when negative), same length.
inline std::vector<float> shifted(std::span<const float> x, long samples) {
    std::vector<float> y(x.size(), 0.0f);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const long j = long(i) - samples;
        if (j >= 0 && j < long(x.size())) y[i] = x[std::size_t(j)];
    }
    return y;
}

inline std::vector<float> noise(std::size_t n, double rms, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, static_cast<float>(rms));
    std::vector<float> out(n);
    for (auto& v : out) v = g(rng);
    return out;
}

inline std::vector<float> sum(std::span<const float> a, std::span<const float> b) {
    std::vector<float> out(std::min(a.size(), b.size()));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = a[i] + b[i];
    return out;
}

// A device signal as the processor's resampler turns it into 16 kHz frames,
// fed in the same chunks, so it lines up sample for sample with the frames
// the processor pairs.
inline std::vector<float> as_processor_frames(std::span<const float> x, std::uint32_t rate) {
    audio::StreamResampler resampler;
    const std::size_t chunk = rate / 100;
    std::vector<float> out;
    for (std::size_t pos = 0; pos + chunk <= x.size(); pos += chunk) {
        auto frames = resampler.resample_chunk(rate, x.subspan(pos, chunk));
        if (!frames) return {};
        for (const auto& f : frames.value()) out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// --------------------------------------------------- a run of the processor

// What the canceller saw and gave back, block by block at 16 kHz.
struct TapRecord {
    std::vector<float> render_in, capture_in, capture_out;
};

class TapPipeline : public audio::EchoPipeline {
public:
    TapPipeline(audio::EchoPipelinePtr inner, std::shared_ptr<TapRecord> record)
        : inner_(std::move(inner)), record_(std::move(record)) {}
    Status analyze_render(std::span<const float> block) override {
        record_->render_in.insert(record_->render_in.end(), block.begin(), block.end());
        return inner_->analyze_render(block);
    }
    Status process_capture(std::span<const float> block, std::span<float> out) override {
        record_->capture_in.insert(record_->capture_in.end(), block.begin(), block.end());
        Status status = inner_->process_capture(block, out);
        record_->capture_out.insert(record_->capture_out.end(), out.begin(), out.end());
        return status;
    }
    // The gate lines its input up with the output by this: the tap must not
    // hide the delay line.
    std::size_t capture_latency_samples() const override { return inner_->capture_latency_samples(); }

private:
    audio::EchoPipelinePtr inner_;
    std::shared_ptr<TapRecord> record_;
};

// A second canceller beside the first on the same blocks, its output unused:
// the work while a fresh instance warms up before it takes over.
class BesidePipeline : public audio::EchoPipeline {
public:
    BesidePipeline(audio::EchoPipelinePtr inner, audio::EchoPipelinePtr beside)
        : inner_(std::move(inner)), beside_(std::move(beside)) {}
    Status analyze_render(std::span<const float> block) override {
        if (Status st = beside_->analyze_render(block); !st) return st;
        return inner_->analyze_render(block);
    }
    Status process_capture(std::span<const float> block, std::span<float> out) override {
        if (Status st = beside_->process_capture(block, scratch_); !st) return st;
        return inner_->process_capture(block, out);
    }
    std::size_t capture_latency_samples() const override { return inner_->capture_latency_samples(); }

private:
    audio::EchoPipelinePtr inner_, beside_;
    std::array<float, audio::AEC_BLOCK_SAMPLES> scratch_{};
};

// Counts the "pcm" pairs and notes which microphone frames went out as exact
// silence (all-zero bytes are all "A" in base64).
class PairChannel : public platform::Channel {
public:
    std::uint64_t id() const override { return 1; }
    bool send_json_text(std::string text) override {
        static const std::string mic = R"({"kind":"pcm","sessionId":"bench","source":"microphone")";
        if (text.compare(0, mic.size(), mic) == 0) {
            const auto at = text.find("\"samplesBase64\":\"");
            bool zero = true;
            for (std::size_t i = at + 17; i < text.size() && text[i] != '"'; ++i) zero = zero && (text[i] == 'A' || text[i] == '=');
            std::lock_guard<std::mutex> lock(mutex_);
            silent_.push_back(zero);
        }
        return true;
    }
    std::size_t pairs() {
        std::lock_guard<std::mutex> lock(mutex_);
        return silent_.size();
    }
    std::vector<bool> silent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return silent_;
    }

private:
    std::mutex mutex_;
    std::vector<bool> silent_;
};

struct Run {
    TapRecord tap;
    std::vector<float> output;  // after the gate: the microphone lane the page gets
    std::vector<bool> gated;    // per pair: the gate zeroed a frame that held sound
    std::size_t pairs = 0;
    double cpu_us_per_pair = 0;  // CPU time of the processor thread
    bool ok = false;
};

// How the two streams start and run against each other. `system` then holds
// the loopback's samples from its own first one on, on its own clock.
struct StreamStart {
    double system_start_ms = 0;  // the loopback's first sample, after the microphone's
    double system_ppm = 0;       // how much faster the loopback's clock runs
    double jitter_ms = 0;        // callbacks finish this much late, on average
    bool real_clock = false;     // the processor's clock is the stamps' (else it never fills silence)
    unsigned seed = 1;
};

// `beside`: a second canceller runs beside the product's (BesidePipeline).
inline Run run_processor(std::span<const float> system, std::span<const float> mic, std::uint32_t rate,
                         const audio::EchoCancellerSetting& setting, bool beside = false,
                         const StreamStart& start = {}) {
    Run run;
    auto record = std::make_shared<TapRecord>();
    auto [tx, rx] = audio::make_bounded_channel<audio::AudioMessage>(audio::AUDIO_CHANNEL_CAPACITY);
    auto channel = std::make_shared<PairChannel>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    const std::uint64_t base = 1'700'000'000'000ull;  // Unix ms
    const std::uint64_t mono_base = 3'600'000;         // ms since boot
    audio::ProcessorSettings settings;
    // A clock far ahead: the processor goes by the newest stamp it has taken,
    // as a real one does that keeps up. Frozen at the start: never any fill.
    const std::uint64_t clock_us = (start.real_clock ? mono_base + 1'000'000'000ull : mono_base) * 1000;
    settings.clock = [clock_us] { return clock_us; };
    settings.make_pipeline = [record, setting, beside]() -> Result<audio::EchoPipelinePtr> {
        auto inner = audio::make_webrtc_echo_pipeline(setting);
        if (!inner) return fail(inner.error());
        audio::EchoPipelinePtr chain = std::move(inner).value();
        if (beside) {
            auto second = audio::make_webrtc_echo_pipeline(setting);
            if (!second) return fail(second.error());
            chain = std::make_unique<BesidePipeline>(std::move(chain), std::move(second).value());
        }
        return audio::EchoPipelinePtr(std::make_unique<TapPipeline>(std::move(chain), record));
    };
    auto thread = audio::start_audio_processor("bench", std::move(rx), channel, stop, std::move(settings));
    if (!thread) return run;

    // When each 10 ms chunk is handed over: the devices' own clocks, a
    // callback a little late, never before the one before it.
    const std::size_t chunk = rate / 100;
    const std::size_t mic_chunks = mic.size() / chunk, system_chunks = system.size() / chunk;
    const std::size_t expected = mic_chunks / 2;
    std::mt19937 rng(start.seed);
    std::normal_distribution<double> late(0.0, start.jitter_ms * 1.25);  // |N| has mean 0.8 sigma
    struct Handover {
        double at_ms;
        audio::AudioSource source;
        std::size_t index;
    };
    std::vector<Handover> order;
    order.reserve(mic_chunks + system_chunks);
    double last = 0;
    for (std::size_t c = 0; c < mic_chunks; ++c) {
        last = std::max(last, double(c + 1) * 10 + std::fabs(late(rng)));
        order.push_back({last, audio::AudioSource::Microphone, c});
    }
    last = 0;
    const double system_period = 10 / (1 + start.system_ppm * 1e-6);
    for (std::size_t c = 0; c < system_chunks; ++c) {
        last = std::max(last, start.system_start_ms + double(c + 1) * system_period + std::fabs(late(rng)));
        order.push_back({last, audio::AudioSource::System, c});
    }
    // System first at equal times, as the lock-step runs always were.
    std::stable_sort(order.begin(), order.end(), [](const Handover& a, const Handover& b) {
        return a.at_ms < b.at_ms || (a.at_ms == b.at_ms && a.source == audio::AudioSource::System &&
                                     b.source == audio::AudioSource::Microphone);
    });
    for (const Handover& h : order) {
        const auto& x = h.source == audio::AudioSource::System ? system : mic;
        tx.send(audio::AudioChunk{std::vector<float>(x.begin() + h.index * chunk, x.begin() + (h.index + 1) * chunk),
                                  base + std::uint64_t(h.at_ms), rate, h.source,
                                  std::uint64_t((double(mono_base) + h.at_ms) * 1000)});
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (channel->pairs() < expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // CPU time of the processor thread alone: the cost on one core, whatever
    // else the machine does. From here on it idles in its receive wait.
    clockid_t cpu_clock;
    timespec cpu{};
    if (pthread_getcpuclockid(thread.value().native_handle(), &cpu_clock) == 0) clock_gettime(cpu_clock, &cpu);
    stop->store(true);
    thread.value().join();

    run.tap = std::move(*record);
    run.pairs = std::min(channel->pairs(), expected);
    const auto silent = channel->silent();
    run.output = run.tap.capture_out;
    run.output.resize(std::min(run.output.size(), run.pairs * 320));
    run.gated.assign(run.pairs, false);
    for (std::size_t k = 0; k < run.pairs && (k + 1) * 320 <= run.output.size(); ++k) {
        if (!silent[k]) continue;
        bool sound = false;
        for (std::size_t i = k * 320; i < (k + 1) * 320; ++i) sound = sound || std::fabs(run.output[i]) >= 1.0f / 32767;
        run.gated[k] = sound;
        std::fill(run.output.begin() + k * 320, run.output.begin() + (k + 1) * 320, 0.0f);
    }
    run.ok = run.pairs == expected && run.tap.capture_out.size() >= expected * 320;
    run.cpu_us_per_pair = channel->pairs() ? (cpu.tv_sec * 1e6 + cpu.tv_nsec / 1e3) / double(channel->pairs()) : 0;
    return run;
}

// ------------------------------------------------------------- measurements

constexpr std::size_t FRAME = 320;      // one pair: 20 ms at 16 kHz
constexpr std::size_t PER_SECOND = 50;  // pairs

inline double frame_power(std::span<const float> x, std::size_t k) {
    if ((k + 1) * FRAME > x.size()) return 0;
    return power(x.subspan(k * FRAME, FRAME));
}

// Frames where a source is active: within 20 dB of its loud frames (the 90th
// percentile of frame power).
inline std::vector<bool> active_frames(std::span<const float> x) {
    const std::size_t n = x.size() / FRAME;
    std::vector<double> p(n);
    for (std::size_t k = 0; k < n; ++k) p[k] = frame_power(x, k);
    std::vector<double> sorted = p;
    std::sort(sorted.begin(), sorted.end());
    const double loud = sorted.empty() ? 0 : sorted[sorted.size() * 9 / 10];
    std::vector<bool> active(n);
    for (std::size_t k = 0; k < n; ++k) active[k] = loud > 0 && p[k] > loud / 100;
    return active;
}

// Echo return loss enhancement over the chosen frames: microphone power in
// against power out. Capped at 99 dB (everything zeroed); minus infinity for
// an output that is not a number at all.
inline double erle_db(std::span<const float> in, std::span<const float> out, const std::vector<bool>& frames,
                      std::size_t from, std::size_t to) {
    double pin = 0, pout = 0;
    for (std::size_t k = from; k < std::min(to, frames.size()); ++k) {
        if (!frames[k]) continue;
        pin += frame_power(in, k);
        pout += frame_power(out, k);
    }
    if (pin <= 0) return NAN;
    if (!std::isfinite(pout)) return -INFINITY;
    return std::min(99.0, db(pin / std::max(pout, pin * 1e-10)));
}

// Per-second ERLE (seconds with at least 10 active frames), and the first
// second after which it stays above `floor` dB; NAN for never.
struct Convergence {
    std::vector<double> per_second;
    double seconds = NAN;
};
inline Convergence convergence(std::span<const float> in, std::span<const float> out, const std::vector<bool>& far,
                               double floor = 20.0) {
    Convergence c;
    const std::size_t seconds = far.size() / PER_SECOND;
    for (std::size_t s = 0; s < seconds; ++s) {
        std::size_t active = 0;
        for (std::size_t k = s * PER_SECOND; k < (s + 1) * PER_SECOND; ++k) active += far[k];
        c.per_second.push_back(active >= 10 ? erle_db(in, out, far, s * PER_SECOND, (s + 1) * PER_SECOND) : NAN);
    }
    long last_valid = -1, last_low = -1;
    for (std::size_t s = 0; s < c.per_second.size(); ++s) {
        if (std::isnan(c.per_second[s])) continue;
        last_valid = long(s);
        if (c.per_second[s] <= floor) last_low = long(s);
    }
    if (last_valid >= 0 && last_low != last_valid) c.seconds = double(last_low + 1);
    return c;
}

// The module's high-pass filter (a biquad near 80 Hz at 16 kHz), so that the
// clean near speech it is compared with has the same phase.
inline std::vector<float> high_passed(std::span<const float> x) {
    const double b0 = 4012 / 4096.0, b1 = -8024 / 4096.0, b2 = 4012 / 4096.0;
    const double a1 = -8002 / 4096.0, a2 = 3913 / 4096.0;
    std::vector<float> y(x.size());
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double v = b0 * x[i] + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1, x1 = x[i], y2 = y1, y1 = v;
        y[i] = static_cast<float>(v);
    }
    return y;
}

// Mean segmental SNR of the output against the clean near speech over the
// chosen frames, each frame clamped to -10..35 dB.
inline double segmental_snr_db(std::span<const float> clean, std::span<const float> out,
                               const std::vector<bool>& frames, std::size_t from) {
    double total = 0;
    std::size_t n = 0;
    for (std::size_t k = from; k < frames.size(); ++k) {
        if (!frames[k] || (k + 1) * FRAME > std::min(clean.size(), out.size())) continue;
        double s = 0, e = 0;
        for (std::size_t i = k * FRAME; i < (k + 1) * FRAME; ++i) {
            s += double(clean[i]) * clean[i];
            e += double(out[i] - clean[i]) * (out[i] - clean[i]);
        }
        total += std::clamp(db(s / std::max(e, 1e-20)), -10.0, 35.0);
        ++n;
    }
    return n ? total / double(n) : NAN;
}

inline double share_pct(const std::vector<bool>& of, const std::vector<bool>& frames, std::size_t from) {
    std::size_t n = 0, hit = 0;
    for (std::size_t k = from; k < std::min(of.size(), frames.size()); ++k) {
        if (!frames[k]) continue;
        ++n;
        hit += of[k];
    }
    return n ? 100.0 * double(hit) / double(n) : NAN;
}

}  // namespace cvn::bench::echo
