#include "drift_case.h"

#include <soxr.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include "echo_scene.h"

namespace cvn::bench {
namespace {

using namespace cvn::bench::echo;

constexpr std::uint32_t SIM_RATE = 16000;
constexpr std::size_t CHUNK = 160;  // 10 ms device buffers
constexpr double STALL_EVERY_S = 600;  // mean time between stalls of one stream
constexpr double STALL_MIN_MS = 40, STALL_MAX_MS = 150;
constexpr double JITTER_MS = 1.0;  // callbacks finish this much late, on average

// Band-limited reading of a looped signal between its samples: a windowed
// sinc of 16 taps each side, 2048 phases.
class LoopInterpolator {
public:
    explicit LoopInterpolator(const std::vector<float>& x) : x_(x) {
        for (int p = 0; p <= PHASES; ++p) {
            const double frac = double(p) / PHASES;
            for (int t = 0; t < 2 * HALF; ++t) {
                const double d = double(t - HALF + 1) - frac;
                const double sinc = std::fabs(d) < 1e-12 ? 1.0 : std::sin(M_PI * d) / (M_PI * d);
                const double w = 0.42 + 0.5 * std::cos(M_PI * d / HALF) + 0.08 * std::cos(2 * M_PI * d / HALF);
                table_[p][t] = static_cast<float>(sinc * (std::fabs(d) < HALF ? w : 0.0));
            }
        }
    }
    float at(double pos) const {
        const double fl = std::floor(pos);
        const int phase = static_cast<int>(std::lround((pos - fl) * PHASES));
        const long n = long(x_.size());
        long i = (long(fl) - HALF + 1) % n;
        if (i < 0) i += n;
        const auto& w = table_[phase];
        float acc = 0;
        for (int t = 0; t < 2 * HALF; ++t) {
            acc += w[t] * x_[std::size_t(i)];
            if (++i == n) i = 0;
        }
        return acc;
    }

private:
    static constexpr int HALF = 16, PHASES = 2048;
    const std::vector<float>& x_;
    std::array<std::array<float, 2 * HALF>, PHASES + 1> table_{};
};

// One generated frame, as the tap will meet it again.
struct Issued {
    std::uint64_t index;
    std::array<float, 160> first_block;
    double echo_energy;  // microphone frames: energy of the clean echo in it
};

// One pair as the canceller saw it.
struct Pair {
    std::int64_t mic = -1, sys = -1;  // frame numbers in their streams; sys -1: a silent fill
    double in = 0, out = 0, echo = 0;
};

struct Trace {
    std::mutex mutex;
    std::deque<Issued> mic, sys;
    std::vector<Pair> pairs;
    std::uint64_t mic_dropped = 0, sys_dropped = 0, filled = 0;
    std::vector<std::uint64_t> dropped_at_pair_mic, dropped_at_pair_sys;  // cumulative, per pair
};

// Finds the frame a block starts, skipping (and counting) frames the
// processor dropped before it.
std::optional<Issued> take(std::deque<Issued>& issued, std::span<const float> block, std::uint64_t& dropped) {
    for (std::size_t i = 0; i < issued.size(); ++i) {
        if (!std::equal(block.begin(), block.end(), issued[i].first_block.begin())) continue;
        Issued found = issued[i];
        dropped += i;
        issued.erase(issued.begin(), issued.begin() + long(i) + 1);
        return found;
    }
    return std::nullopt;
}

class DriftTap : public audio::EchoPipeline {
public:
    DriftTap(audio::EchoPipelinePtr inner, std::shared_ptr<Trace> trace) : inner_(std::move(inner)), trace_(std::move(trace)) {}

    Status analyze_render(std::span<const float> block) override {
        if (half_ == 0) {
            std::lock_guard<std::mutex> lock(trace_->mutex);
            current_ = Pair{};
            const bool silent = std::all_of(block.begin(), block.end(), [](float v) { return v == 0.0f; });
            if (silent) {
                ++trace_->filled;
            } else if (auto f = take(trace_->sys, block, trace_->sys_dropped)) {
                current_.sys = std::int64_t(f->index);
            }
        }
        return inner_->analyze_render(block);
    }

    Status process_capture(std::span<const float> block, std::span<float> out) override {
        if (half_ == 0) {
            std::lock_guard<std::mutex> lock(trace_->mutex);
            if (auto f = take(trace_->mic, block, trace_->mic_dropped)) {
                current_.mic = std::int64_t(f->index);
                current_.echo = f->echo_energy;
            }
        }
        Status status = inner_->process_capture(block, out);
        for (std::size_t i = 0; i < block.size(); ++i) {
            current_.in += double(block[i]) * block[i];
            current_.out += double(out[i]) * out[i];
        }
        if (++half_ == 2) {
            half_ = 0;
            std::lock_guard<std::mutex> lock(trace_->mutex);
            trace_->pairs.push_back(current_);
            trace_->dropped_at_pair_mic.push_back(trace_->mic_dropped);
            trace_->dropped_at_pair_sys.push_back(trace_->sys_dropped);
        }
        return status;
    }

private:
    audio::EchoPipelinePtr inner_;
    std::shared_ptr<Trace> trace_;
    Pair current_;
    int half_ = 0;
};

// When each chunk of one device is handed over: the device's own clock, a
// callback that finishes a little late, and now and then a stall after which
// the held chunks come at once.
class Delivery {
public:
    Delivery(double period_ms, unsigned seed) : period_(period_ms), rng_(seed) { plan_stall(0); }
    double next() {
        const double due = double(++count_) * period_;
        while (due >= stall_at_ + stall_len_) plan_stall(stall_at_ + stall_len_);
        double t = due + std::fabs(jitter_(rng_));
        if (due >= stall_at_) t = std::max(t, stall_at_ + stall_len_);
        last_ = std::max(last_, t);
        return last_;
    }
    std::uint64_t count() const { return count_; }

private:
    void plan_stall(double after) {
        std::exponential_distribution<double> gap(1.0 / (STALL_EVERY_S * 1000));
        std::uniform_real_distribution<double> len(STALL_MIN_MS, STALL_MAX_MS);
        stall_at_ = after + gap(rng_);
        stall_len_ = len(rng_);
    }
    double period_;
    std::mt19937 rng_;
    std::normal_distribution<double> jitter_{0.0, JITTER_MS * 1.25};  // |N| has mean 0.8 sigma
    std::uint64_t count_ = 0;
    double last_ = 0, stall_at_ = 0, stall_len_ = 0;
};

bool run_direction(const std::vector<float>& far16, const std::vector<float>& echo16, double ppm,
                   const DriftOptions& options) {
    const double ratio = 1.0 + ppm * 1e-6;  // system samples per true sample
    const long period = long(far16.size());
    const long echo_delay = long(options.echo_delay_ms) * SIM_RATE / 1000;
    LoopInterpolator system_signal(far16);

    // Activity of the far end at the microphone: frames within 20 dB of the
    // loud ones of one loop.
    std::vector<double> loop_frames;
    for (long k = 0; (k + 1) * 320 <= period; ++k) {
        double e = 0;
        for (long i = k * 320; i < (k + 1) * 320; ++i) e += double(echo16[std::size_t(i)]) * echo16[std::size_t(i)];
        loop_frames.push_back(e);
    }
    std::vector<double> sorted = loop_frames;
    std::sort(sorted.begin(), sorted.end());
    const double active_above = sorted[sorted.size() * 9 / 10] / 100;

    auto trace = std::make_shared<Trace>();
    auto [tx, rx] = audio::make_bounded_channel<audio::AudioMessage>(1);
    auto channel = std::make_shared<PairChannel>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    const std::uint64_t base = 1'700'000'000'000ull;
    auto now = std::make_shared<std::atomic<std::uint64_t>>(base);
    audio::ProcessorSettings settings;
    settings.clock = [now] { return std::optional<std::uint64_t>(now->load()); };
    settings.make_pipeline = [trace, setting = options.setting]() -> Result<audio::EchoPipelinePtr> {
        auto inner = audio::make_webrtc_echo_pipeline(setting);
        if (!inner) return fail(inner.error());
        return audio::EchoPipelinePtr(std::make_unique<DriftTap>(std::move(inner).value(), trace));
    };
    auto thread = audio::start_audio_processor("bench", std::move(rx), channel, stop, std::move(settings));
    if (!thread) return false;

    std::mt19937 noise_rng(21);
    std::normal_distribution<float> mic_noise(0.0f, 0.001f), sys_noise(0.0f, 0.0001f);
    Delivery mic_delivery(10.0, 31), sys_delivery(10.0 / ratio, 37);
    double mic_at = mic_delivery.next(), sys_at = sys_delivery.next();
    const double end_ms = options.hours * 3600e3;
    std::uint64_t mic_chunks = 0, sys_chunks = 0;
    std::array<float, 160> mic_first{}, sys_first{};
    double mic_echo = 0;
    // Each chunk is followed by two empty ones on a channel of one: once the
    // second is taken, the chunk has been handled, so the clock the processor
    // reads is the one of the chunk in hand.
    const auto hand_over = [&](audio::AudioSource source, std::vector<float> samples, double at_ms) {
        now->store(base + std::uint64_t(at_ms));
        tx.send(audio::AudioChunk{std::move(samples), base + std::uint64_t(at_ms), SIM_RATE, source});
        tx.send(audio::AudioChunk{{}, 0, SIM_RATE, source});
        tx.send(audio::AudioChunk{{}, 0, SIM_RATE, source});
    };
    while (std::min(mic_at, sys_at) < end_ms) {
        if (sys_at <= mic_at) {
            std::vector<float> chunk(CHUNK);
            for (std::size_t i = 0; i < CHUNK; ++i) {
                const double true_pos = double(sys_chunks * CHUNK + i) / ratio;
                chunk[i] = system_signal.at(std::fmod(true_pos, double(period))) + sys_noise(noise_rng);
            }
            if (sys_chunks % 2 == 0) {
                std::copy(chunk.begin(), chunk.end(), sys_first.begin());
                std::lock_guard<std::mutex> lock(trace->mutex);
                trace->sys.push_back({sys_chunks / 2, sys_first, 0});
            }
            ++sys_chunks;
            hand_over(audio::AudioSource::System, std::move(chunk), sys_at);
            sys_at = sys_delivery.next();
        } else {
            std::vector<float> chunk(CHUNK);
            double e = 0;
            for (std::size_t i = 0; i < CHUNK; ++i) {
                long j = (long(mic_chunks * CHUNK + i) - echo_delay) % period;
                if (j < 0) j += period;
                const float echo = echo16[std::size_t(j)];
                e += double(echo) * echo;
                chunk[i] = echo + mic_noise(noise_rng);
            }
            if (mic_chunks % 2 == 0) {
                std::copy(chunk.begin(), chunk.end(), mic_first.begin());
                mic_echo = e;
            } else {
                std::lock_guard<std::mutex> lock(trace->mutex);
                trace->mic.push_back({mic_chunks / 2, mic_first, mic_echo + e});
            }
            ++mic_chunks;
            hand_over(audio::AudioSource::Microphone, std::move(chunk), mic_at);
            mic_at = mic_delivery.next();
        }
    }
    stop->store(true);
    thread.value().join();

    const auto silent = channel->silent();
    const auto& pairs = trace->pairs;
    if (pairs.empty() || silent.size() != pairs.size()) return false;

    std::printf("drift: system clock %+.0f ppm against the microphone, %.1f h, echo path %d ms, callbacks %.1f ms "
                "late on average, a %.0f-%.0f ms stall every %.0f min per stream on average\n",
                ppm, options.hours, options.echo_delay_ms, JITTER_MS, STALL_MIN_MS, STALL_MAX_MS, STALL_EVERY_S / 60);
    std::printf("%7s %13s %13s %13s %11s %11s %8s %9s %10s\n", "minute", "seen_mean_ms", "seen_min_ms", "seen_max_ms",
                "sys_dropped", "mic_dropped", "filled", "erle_raw", "erle_gated");
    const double window_ms = options.window_minutes * 60e3;
    std::size_t k = 0;
    std::uint64_t filled = 0;
    double last_seen = NAN, first_erle = NAN, last_erle = NAN, lowest = INFINITY, highest = -INFINITY;
    for (double from = 0; from < end_ms; from += window_ms) {
        double seen_sum = 0, seen_min = INFINITY, seen_max = -INFINITY, pin = 0, pout = 0, pgated = 0;
        std::size_t seen_n = 0;
        for (; k < pairs.size(); ++k) {
            const Pair& p = pairs[k];
            if (p.mic >= 0 && double(p.mic) * 20 >= from + window_ms) break;
            if (p.sys < 0) ++filled;
            if (p.mic < 0) continue;
            if (p.sys >= 0) {
                // The reference frame's content began at sys * 20 / ratio ms;
                // the echo in the microphone frame left the loudspeaker
                // echo_delay earlier than the frame's time.
                // Negative: the reference comes after its echo.
                const double seen = double(p.sys) * 20 / ratio - (double(p.mic) * 20 - options.echo_delay_ms);
                seen_sum += seen;
                seen_min = std::min(seen_min, seen);
                seen_max = std::max(seen_max, seen);
                ++seen_n;
            }
            if (p.echo > active_above) {
                pin += p.in;
                pout += p.out;
                pgated += silent[k] ? 0 : p.out;
            }
        }
        const std::size_t last = k ? k - 1 : 0;
        const double erle = pin > 0 ? db(pin / std::max(pout, 1e-20)) : NAN;
        const double erle_g = pin > 0 ? std::min(99.0, db(pin / std::max(pgated, pin * 1e-10))) : NAN;
        const double mean = seen_n ? seen_sum / double(seen_n) : NAN;
        if (std::isnan(first_erle)) first_erle = erle;
        lowest = std::min(lowest, seen_min);
        highest = std::max(highest, seen_max);
        last_seen = mean;
        last_erle = erle;
        std::printf("%7.0f %13.1f %13.1f %13.1f %11llu %11llu %8llu %9.1f %10.1f\n", (from + window_ms) / 60e3, mean,
                    seen_min, seen_max, (unsigned long long)trace->dropped_at_pair_sys[last],
                    (unsigned long long)trace->dropped_at_pair_mic[last], (unsigned long long)filled, erle, erle_g);
    }
    std::printf("drift %+.0f ppm: the clocks part by %.0f ms an hour; the echo delay the canceller sees went from "
                "%d ms at the start to %.1f ms in the last window (lowest %.1f, highest %.1f); %llu system and %llu "
                "microphone frames dropped, %llu silent frames filled in; ERLE %.1f dB in the first window, %.1f dB "
                "in the last\n\n",
                ppm, std::fabs(ppm) * 3.6, options.echo_delay_ms, last_seen, lowest, highest,
                (unsigned long long)trace->sys_dropped, (unsigned long long)trace->mic_dropped,
                (unsigned long long)trace->filled, first_erle, last_erle);
    std::fflush(stdout);
    return true;
}

}  // namespace

bool run_drift_case(const std::vector<float>& far, std::uint32_t rate, const DriftOptions& options) {
    std::vector<float> far16(static_cast<std::size_t>(double(far.size()) * SIM_RATE / rate) + 16);
    std::size_t done = 0;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    if (soxr_oneshot(rate, SIM_RATE, 1, far.data(), far.size(), nullptr, far16.data(), far16.size(), &done, nullptr,
                     &quality, nullptr))
        return false;
    far16.resize(done & ~std::size_t(1));
    // The looped echo: one period of the loudspeaker's output through the room,
    // convolved over two loops so that the tail wraps around.
    const auto room = room_response(SIM_RATE, Room{});
    std::vector<float> twice(far16);
    twice.insert(twice.end(), far16.begin(), far16.end());
    const auto echo_twice = echo_of(twice, room);
    const std::vector<float> echo16(echo_twice.begin() + long(far16.size()), echo_twice.end());
    return run_direction(far16, echo16, options.ppm, options) && run_direction(far16, echo16, -options.ppm, options);
}

}  // namespace cvn::bench
