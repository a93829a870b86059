#include "drift_case.h"

#include <soxr.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include "audio/resampler.h"
#include "echo_scene.h"

namespace cvn::bench {
namespace {

using namespace cvn::bench::echo;

constexpr std::uint32_t SIM_RATE = 16000;  // true time, in samples
constexpr double STALL_EVERY_S = 600;  // mean time between stalls of one stream
constexpr double STALL_MIN_MS = 40, STALL_MAX_MS = 150;
constexpr double JITTER_MS = 1.0;  // callbacks finish this much late, on average

std::string fmt_ms(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", v);
    return b;
}

// A device that samples a sound on its own clock: the sound as 16 kHz of
// true time, converted (libsoxr, very high quality) to the device's rate as
// true time counts it (its nominal rate times its clock's error), read in
// order.
class DeviceSignal {
public:
    DeviceSignal(std::function<float(long)> sound, double rate) : sound_(std::move(sound)) {
        soxr_error_t error = nullptr;
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
        soxr_ = soxr_create(SIM_RATE, rate, 1, &error, nullptr, &quality, nullptr);
        ratio_ = rate / SIM_RATE;
    }
    ~DeviceSignal() { soxr_delete(soxr_); }
    DeviceSignal(const DeviceSignal&) = delete;
    DeviceSignal& operator=(const DeviceSignal&) = delete;

    // The next n samples of the device, appended to `out` (or dropped).
    void take(std::size_t n, std::vector<float>* out) {
        while (ready_.size() - used_ < n) produce();
        if (out) out->insert(out->end(), ready_.begin() + long(used_), ready_.begin() + long(used_ + n));
        used_ += n;
        if (used_ > 1 << 16) {
            ready_.erase(ready_.begin(), ready_.begin() + long(used_));
            used_ = 0;
        }
    }

private:
    void produce() {
        std::array<float, 160> in;
        for (auto& v : in) v = sound_(next_++);
        std::vector<float> out(std::size_t(double(in.size()) * ratio_) + 64);
        std::size_t done = 0;
        soxr_process(soxr_, in.data(), in.size(), nullptr, out.data(), out.size(), &done);
        ready_.insert(ready_.end(), out.begin(), out.begin() + long(done));
    }
    std::function<float(long)> sound_;
    soxr_t soxr_ = nullptr;
    double ratio_ = 1;
    long next_ = 0;
    std::vector<float> ready_;
    std::size_t used_ = 0;
};

// The far end's recording, played over and over but starting each time round
// at another point of it, so that the far end never repeats at a fixed
// period (no real far end does: one that repeats exactly lets the canceller's
// long-term state settle on the loop itself). `echo16` is the loop's echo
// taken round the loop; in the room's length after each new start the echo
// is summed afresh from what the loudspeaker really played.
class FarEnd {
public:
    FarEnd(const std::vector<float>& far16, const std::vector<float>& echo16, const std::vector<float>& room)
        : far_(far16), echo_(echo16), room_(room), period_(long(far16.size())) {}
    // What the loudspeaker played at true sample t (16 kHz).
    float played(long t) const { return far_[std::size_t(index(t))]; }
    float echo_at(long t) {
        const long round = floor_div(t, period_), off = t - round * period_;
        const long len = long(room_.size());
        if (round < 1 || off >= len) return echo_[std::size_t((off + start(round)) % period_)];
        if (head_round_ != round) make_head(round);
        return head_[std::size_t(off)];
    }

private:
    static long floor_div(long a, long b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
    long start(long round) const {
        return round <= 0 ? 0 : long((std::uint64_t(round) * 2654435761ull) % std::uint64_t(period_));
    }
    long index(long t) const {
        const long round = floor_div(t, period_);
        return (t - round * period_ + start(round)) % period_;
    }
    void make_head(long round) {
        const long len = long(room_.size()), b = round * period_;
        std::vector<float> driven(std::size_t(2 * len));  // played from b - len on
        for (long u = 0; u < 2 * len; ++u) driven[std::size_t(u)] = loudspeaker(far_[std::size_t(index(b - len + u))]);
        head_.assign(std::size_t(len), 0.0f);
        for (long o = 0; o < len; ++o) {
            float acc = 0;
            for (long k = 0; k < len; ++k) acc += room_[std::size_t(k)] * driven[std::size_t(len + o - k)];
            head_[std::size_t(o)] = acc;
        }
        head_round_ = round;
    }
    const std::vector<float>& far_;
    const std::vector<float>& echo_;
    const std::vector<float>& room_;
    long period_;
    std::vector<float> head_;
    long head_round_ = -1;
};

// One generated microphone frame, as the tap will meet it again.
struct Issued {
    std::uint64_t index;
    std::array<float, 160> first_block;
    double echo_energy;  // energy of the clean echo in it
};

// One pair as the canceller saw it.
struct Pair {
    std::int64_t mic = -1;  // frame number in its stream
    bool silent_system = false;
    double in = 0, out = 0, echo = 0;
    // The tagged run: true capture times (ms) of the two halves.
    double sys_ms = NAN, mic_ms = NAN;
};

struct Trace {
    std::mutex mutex;
    std::deque<Issued> mic;
    std::vector<Pair> pairs;
};

// Finds the microphone frame a block starts (the microphone lane reaches the
// canceller unchanged), skipping frames the processor dropped before it.
std::optional<Issued> take(std::deque<Issued>& issued, std::span<const float> block) {
    for (std::size_t i = 0; i < issued.size(); ++i) {
        if (!std::equal(block.begin(), block.end(), issued[i].first_block.begin())) continue;
        Issued found = issued[i];
        issued.erase(issued.begin(), issued.begin() + long(i) + 1);
        return found;
    }
    return std::nullopt;
}

bool all_zero(std::span<const float> block) {
    return std::all_of(block.begin(), block.end(), [](float v) { return v == 0.0f; });
}

// The speech run: the real canceller behind a tap.
class DriftTap : public audio::EchoPipeline {
public:
    DriftTap(audio::EchoPipelinePtr inner, std::shared_ptr<Trace> trace) : inner_(std::move(inner)), trace_(std::move(trace)) {}

    Status analyze_render(std::span<const float> block) override {
        if (half_ == 0) {
            current_ = Pair{};
            current_.silent_system = all_zero(block);
        }
        return inner_->analyze_render(block);
    }

    Status process_capture(std::span<const float> block, std::span<float> out) override {
        if (half_ == 0) {
            std::lock_guard<std::mutex> lock(trace_->mutex);
            if (auto f = take(trace_->mic, block)) {
                current_.mic = std::int64_t(f->index);
                current_.echo = f->echo_energy;
            }
        }
        Status status = inner_->process_capture(block, out);
        // The canceller's output lags its input by its delay line: compare
        // like with like, the input as it comes out.
        in_line_.insert(in_line_.end(), block.begin(), block.end());
        const std::size_t lag = inner_->capture_latency_samples();
        if (in_line_.size() > lag) {
            for (std::size_t i = 0; i < block.size(); ++i) current_.in += double(in_line_[i]) * in_line_[i];
            in_line_.erase(in_line_.begin(), in_line_.begin() + long(block.size()));
        }
        for (float v : out) current_.out += double(v) * v;
        if (++half_ == 2) {
            half_ = 0;
            std::lock_guard<std::mutex> lock(trace_->mutex);
            trace_->pairs.push_back(current_);
        }
        return status;
    }
    std::size_t capture_latency_samples() const override { return inner_->capture_latency_samples(); }

private:
    audio::EchoPipelinePtr inner_;
    std::shared_ptr<Trace> trace_;
    Pair current_;
    std::vector<float> in_line_;
    int half_ = 0;
};

// The tagged run: every sample carries its true capture time, a ramp that
// the processor's reading between samples leaves a ramp.
constexpr double TAG_PERIOD = 1 << 20;  // 16 kHz samples: 65.5 s
float tag(double t16) { return static_cast<float>(std::fmod(t16, TAG_PERIOD) / TAG_PERIOD - 0.5); }
// The stream resampler's filter rings for 10 ms either side of the wrap, and
// a sample right at it may read as any time: a tag is read only where it
// rises as a ramp does.
bool near_wrap(float v) { return std::fabs(v) > 0.5 - 400 / TAG_PERIOD; }
bool readable(std::span<const float> block, std::size_t i) {
    return block[i] != 0.0f && !near_wrap(block[i]) && std::fabs(block[i + 1] - block[i] - 1 / TAG_PERIOD) < 1e-5;
}

class TagTap : public audio::EchoPipeline {
public:
    explicit TagTap(std::shared_ptr<Trace> trace) : trace_(std::move(trace)) {}
    Status analyze_render(std::span<const float> block) override {
        if (first_) {
            current_ = Pair{};
            current_.silent_system = all_zero(block);
            sys_tag_ = block[80];
            sys_readable_ = readable(block, 80);
        }
        return {};
    }
    Status process_capture(std::span<const float> in, std::span<float> out) override {
        std::copy(in.begin(), in.end(), out.begin());
        if (first_) {
            const float mic_tag = in[80];
            // The microphone's time, unwrapped: pairs come in its order. By
            // the wrap, where the tag rings, the pair before tells the time.
            const bool mic_readable = readable(in, 80);
            double mic16 = last_mic16_ + 320;
            if (mic_readable) {
                mic16 = (double(mic_tag) + 0.5) * TAG_PERIOD + wraps_;
                if (mic16 < last_mic16_ - TAG_PERIOD / 2) wraps_ += TAG_PERIOD, mic16 += TAG_PERIOD;
            }
            last_mic16_ = mic16;
            // (A zero tag is the silence the lane put in front of content
            // that came too new: no time to read either.)
            if (!current_.silent_system && sys_readable_ && mic_readable) {
                double d = (double(sys_tag_) - double(mic_tag)) * TAG_PERIOD;
                d -= TAG_PERIOD * std::round(d / TAG_PERIOD);
                current_.sys_ms = (mic16 + d) / 16.0;
            }
            current_.mic_ms = mic16 / 16.0;
            std::lock_guard<std::mutex> lock(trace_->mutex);
            trace_->pairs.push_back(current_);
        }
        first_ = !first_;
        return {};
    }

private:
    std::shared_ptr<Trace> trace_;
    Pair current_;
    float sys_tag_ = 0;
    bool sys_readable_ = false;
    double wraps_ = 0, last_mic16_ = 0;
    bool first_ = true;
};

struct Event {
    double at_ms, length_ms;
};

// When each chunk of one device is handed over: the device's own clock, a
// callback that finishes a little late, and now and then a stall after which
// the held chunks come at once.
class Delivery {
public:
    Delivery(double period_ms, unsigned seed, bool random_stalls, double stall_at_ms, double stall_ms)
        : period_(period_ms), rng_(seed), random_(random_stalls) {
        if (random_) {
            plan_stall(0);
        } else {
            stall_at_ = stall_at_ms < 0 ? INFINITY : stall_at_ms;
            stall_len_ = stall_ms;
        }
    }
    // Nothing comes for this long from now on; the chunks after it are due
    // that much later.
    void pause(double ms) { shift_ += ms; }
    double next() {
        const double due = double(++count_) * period_ + shift_;
        while (due >= stall_at_ + stall_len_) {
            if (!random_) {
                stall_at_ = INFINITY;
                break;
            }
            plan_stall(stall_at_ + stall_len_);
        }
        double t = due + std::fabs(jitter_(rng_));
        if (due >= stall_at_) {
            t = std::max(t, stall_at_ + stall_len_);
            if (events.empty() || events.back().at_ms != stall_at_) events.push_back({stall_at_, stall_len_});
        }
        last_ = std::max(last_, t);
        return last_;
    }
    std::vector<Event> events;

private:
    void plan_stall(double after) {
        std::exponential_distribution<double> gap(1.0 / (STALL_EVERY_S * 1000));
        std::uniform_real_distribution<double> len(STALL_MIN_MS, STALL_MAX_MS);
        stall_at_ = after + gap(rng_);
        stall_len_ = len(rng_);
    }
    double period_;
    std::mt19937 rng_;
    bool random_;
    std::normal_distribution<double> jitter_{0.0, JITTER_MS * 1.25};  // |N| has mean 0.8 sigma
    std::uint64_t count_ = 0;
    double last_ = 0, stall_at_ = 0, stall_len_ = 0, shift_ = 0;
};

struct RunOutput {
    bool ok = false;
    std::vector<Pair> pairs;
    std::vector<bool> silent;  // per pair: the page got a zeroed microphone half
    std::vector<Event> events;
    std::vector<Event> clock_events;  // wall-clock steps and microphone gaps
};

// One run of the schedule; `tagged` chooses the tagged run over speech.
RunOutput run_once(const std::vector<float>& far16, const std::vector<float>& echo16, const std::vector<float>& room,
                   const DriftOptions& options, bool tagged) {
    RunOutput result;
    // Device samples per true second, and per 10 ms buffer.
    const double mic_ratio = 1.0 + options.mic_ppm * 1e-6, sys_ratio = 1.0 + options.ppm * 1e-6;
    const double mic_true_rate = options.mic_rate * mic_ratio, sys_true_rate = options.system_rate * sys_ratio;
    const std::size_t mic_chunk = options.mic_rate / 100, sys_chunk = options.system_rate / 100;
    FarEnd far_end(far16, echo16, room);
    const long echo_delay = long(options.echo_delay_ms) * SIM_RATE / 1000;
    std::unique_ptr<DeviceSignal> system_signal, mic_signal;
    if (!tagged) {
        system_signal = std::make_unique<DeviceSignal>([&far_end](long t) { return far_end.played(t); }, sys_true_rate);
        mic_signal = std::make_unique<DeviceSignal>(
            [&far_end, echo_delay](long t) { return far_end.echo_at(t - echo_delay); }, mic_true_rate);
    }

    auto trace = std::make_shared<Trace>();
    auto [tx, rx] = audio::make_bounded_channel<audio::AudioMessage>(1);
    auto channel = std::make_shared<PairChannel>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    const std::uint64_t base = 1'700'000'000'000ull;  // Unix ms
    const double mono_base = 3'600'000;                // ms since boot
    auto now = std::make_shared<std::atomic<std::uint64_t>>(std::uint64_t(mono_base * 1000));  // monotonic us
    audio::ProcessorSettings settings;
    settings.clock = [now] { return now->load(); };
    settings.make_pipeline = [trace, tagged, setting = options.setting]() -> Result<audio::EchoPipelinePtr> {
        if (tagged) return audio::EchoPipelinePtr(std::make_unique<TagTap>(trace));
        auto inner = audio::make_webrtc_echo_pipeline(setting);
        if (!inner) return fail(inner.error());
        return audio::EchoPipelinePtr(std::make_unique<DriftTap>(std::move(inner).value(), trace));
    };
    auto thread = audio::start_audio_processor("bench", std::move(rx), channel, stop, std::move(settings));
    if (!thread) return result;

    std::mt19937 noise_rng(21);
    std::normal_distribution<float> mic_noise(0.0f, 0.001f), sys_noise(0.0f, 0.0001f);
    Delivery mic_delivery(10.0 / mic_ratio, 31, options.random_stalls, -1, 0);
    Delivery sys_delivery(10.0 / sys_ratio, 37, options.random_stalls, options.system_stall_at_s * 1000,
                          options.system_stall_ms);
    double mic_at = mic_delivery.next(), sys_at = sys_delivery.next();
    const double end_ms = options.hours * 3600e3;
    const double behind_from = options.behind_at_s * 1000, behind_to = behind_from + options.behind_ms;
    const double step_at = options.wall_step_at_s < 0 ? INFINITY : options.wall_step_at_s * 1000;
    const double gap_at = options.mic_gap_at_s < 0 ? INFINITY : options.mic_gap_at_s * 1000;
    if (std::isfinite(step_at)) result.clock_events.push_back({step_at, 0});
    if (std::isfinite(gap_at)) result.clock_events.push_back({gap_at, options.mic_gap_ms});
    std::uint64_t mic_samples = 0, sys_samples = 0;  // taken from each device so far
    bool gapped = false;
    // The microphone's frames as the processor's resampler makes them, from
    // the same buffers: what the tap will meet again, and the clean echo in it.
    audio::StreamResampler noisy_frames, clean_frames;
    std::uint64_t frames_issued = 0;
    // Each chunk is followed by two empty ones on a channel of one: once the
    // second is taken, the chunk has been handled, so the clock the processor
    // reads is the one of the chunk in hand (later while it is behind). The
    // wall clock steps forward at `step_at`; the monotonic clock goes on.
    const auto hand_over = [&](audio::AudioSource source, std::vector<float> samples, std::uint32_t rate,
                               double at_ms) {
        const bool behind = at_ms >= behind_from && at_ms < behind_to;
        const double wall = at_ms + (at_ms >= step_at ? options.wall_step_ms : 0.0);
        now->store(std::uint64_t((mono_base + at_ms + (behind ? options.behind_ms : 0.0)) * 1000));
        tx.send(audio::AudioChunk{std::move(samples), base + std::uint64_t(wall), rate, source,
                                  std::uint64_t((mono_base + at_ms) * 1000)});
        tx.send(audio::AudioChunk{{}, 0, rate, source});
        tx.send(audio::AudioChunk{{}, 0, rate, source});
    };
    while (std::min(mic_at, sys_at) < end_ms) {
        if (sys_at <= mic_at) {
            std::vector<float> chunk;
            if (tagged) {
                for (std::size_t i = 0; i < sys_chunk; ++i)
                    chunk.push_back(tag(double(sys_samples + i) * SIM_RATE / sys_true_rate));
            } else {
                system_signal->take(sys_chunk, &chunk);
                for (auto& v : chunk) v += sys_noise(noise_rng);
            }
            sys_samples += sys_chunk;
            hand_over(audio::AudioSource::System, std::move(chunk), options.system_rate, sys_at);
            sys_at = sys_delivery.next();
        } else {
            if (!gapped && mic_at >= gap_at) {
                // An overrun nobody reports as a hole: the audio of the gap
                // never comes, and what comes next is that much later.
                gapped = true;
                const auto lost = std::uint64_t(std::llround(options.mic_gap_ms * mic_true_rate / 1000));
                if (!tagged) mic_signal->take(lost, nullptr);
                mic_samples += lost;
                mic_delivery.pause(options.mic_gap_ms);
                mic_at += options.mic_gap_ms;
                continue;
            }
            std::vector<float> chunk;
            if (tagged) {
                for (std::size_t i = 0; i < mic_chunk; ++i)
                    chunk.push_back(tag(double(mic_samples + i) * SIM_RATE / mic_true_rate));
            } else {
                std::vector<float> clean;
                mic_signal->take(mic_chunk, &clean);
                chunk = clean;
                for (auto& v : chunk) v += mic_noise(noise_rng);
                auto noisy = noisy_frames.resample_chunk(options.mic_rate, chunk);
                auto echo = clean_frames.resample_chunk(options.mic_rate, clean);
                if (!noisy || !echo || noisy.value().size() != echo.value().size()) return result;
                std::lock_guard<std::mutex> lock(trace->mutex);
                for (std::size_t f = 0; f < noisy.value().size(); ++f) {
                    Issued issued{frames_issued++, {}, 0};
                    std::copy_n(noisy.value()[f].begin(), issued.first_block.size(), issued.first_block.begin());
                    for (float v : echo.value()[f]) issued.echo_energy += double(v) * v;
                    trace->mic.push_back(issued);
                }
            }
            mic_samples += mic_chunk;
            hand_over(audio::AudioSource::Microphone, std::move(chunk), options.mic_rate, mic_at);
            mic_at = mic_delivery.next();
        }
    }
    stop->store(true);
    thread.value().join();

    result.pairs = std::move(trace->pairs);
    result.silent = channel->silent();
    result.events = sys_delivery.events;
    result.events.insert(result.events.end(), mic_delivery.events.begin(), mic_delivery.events.end());
    if (options.behind_at_s >= 0) result.events.push_back({behind_from, options.behind_ms});
    result.events.insert(result.events.end(), result.clock_events.begin(), result.clock_events.end());
    result.ok = !result.pairs.empty() && result.silent.size() == result.pairs.size();
    return result;
}

DriftResult run_case(const std::vector<float>& far16, const std::vector<float>& echo16, const std::vector<float>& room,
                     const DriftOptions& options) {
    DriftResult r;
    auto speech_run = std::async(std::launch::async, [&] { return run_once(far16, echo16, room, options, false); });
    const RunOutput tagged = run_once(far16, echo16, room, options, true);
    const RunOutput speech = speech_run.get();
    if (!speech.ok || !tagged.ok) return r;

    // Activity of the far end at the microphone: frames within 20 dB of the
    // loud ones of one loop.
    std::vector<double> loop_frames;
    for (std::size_t k = 0; (k + 1) * 320 <= echo16.size(); ++k) {
        double e = 0;
        for (std::size_t i = k * 320; i < (k + 1) * 320; ++i) e += double(echo16[i]) * echo16[i];
        loop_frames.push_back(e);
    }
    std::sort(loop_frames.begin(), loop_frames.end());
    const double active_above = loop_frames[loop_frames.size() * 9 / 10] / 100;

    // The offset the session started with, and every later pair's error,
    // except in the second after an event.
    std::vector<double> start;
    for (const Pair& p : tagged.pairs)
        if (!std::isnan(p.sys_ms) && p.mic_ms >= 1500 && p.mic_ms < 2500) start.push_back(p.sys_ms - p.mic_ms);
    if (start.empty()) return r;
    std::nth_element(start.begin(), start.begin() + long(start.size() / 2), start.end());
    const double offset0 = start[start.size() / 2];
    const auto after_event = [&](double ms) {
        for (const Event& e : tagged.events)
            if (ms >= e.at_ms && ms < e.at_ms + e.length_ms + 1000) return true;
        return false;
    };
    double align_err = 0;
    for (const Pair& p : tagged.pairs) {
        if (std::isnan(p.sys_ms) || p.mic_ms < 2500 || after_event(p.mic_ms)) continue;
        align_err = std::max(align_err, std::fabs(p.sys_ms - p.mic_ms - offset0));
    }
    r.align_err_ms = align_err;
    // After a wall-clock step or a microphone gap: the error from 1 s on.
    double after_err = NAN;
    for (const Event& e : tagged.clock_events) {
        after_err = std::isnan(after_err) ? 0 : after_err;
        for (const Pair& p : tagged.pairs)
            if (!std::isnan(p.sys_ms) && p.mic_ms >= e.at_ms + e.length_ms + 1000)
                after_err = std::max(after_err, std::fabs(p.sys_ms - p.mic_ms - offset0));
    }
    r.after_event_err_ms = after_err;

    std::string what = options.random_stalls ? "a 40-150 ms stall every 10 min per stream on average" : "no random stalls";
    if (options.system_stall_at_s >= 0)
        what += ", one loopback stall of " + fmt_ms(options.system_stall_ms) + " ms at " + fmt_ms(options.system_stall_at_s) + " s";
    if (options.behind_at_s >= 0)
        what += ", the processor " + fmt_ms(options.behind_ms) + " ms behind at " + fmt_ms(options.behind_at_s) + " s";
    if (options.wall_step_at_s >= 0)
        what += ", the wall clock " + fmt_ms(options.wall_step_ms) + " ms ahead at " + fmt_ms(options.wall_step_at_s) + " s";
    if (options.mic_gap_at_s >= 0)
        what += ", the microphone loses " + fmt_ms(options.mic_gap_ms) + " ms at " + fmt_ms(options.mic_gap_at_s) + " s";
    std::printf("%s: far end %s; system %u Hz at %+.0f ppm, microphone %u Hz at %+.0f ppm; %.2f h, echo path %d ms, "
                "callbacks %.1f ms late on average, %s\n",
                options.label.c_str(), options.far_name.c_str(), options.system_rate, options.ppm, options.mic_rate,
                options.mic_ppm, options.hours, options.echo_delay_ms, JITTER_MS, what.c_str());
    std::printf("%7s %13s %13s %13s %8s %9s %12s %10s\n", "minute", "seen_mean_ms", "seen_min_ms", "seen_max_ms",
                "filled", "erle_raw", "erle_min_1m", "erle_gated");
    // Per minute of microphone time: ERLE of the speech run.
    const double end_ms = options.hours * 3600e3;
    const std::size_t minutes = std::size_t(std::ceil(end_ms / 60e3));
    std::vector<double> min_in(minutes, 0), min_out(minutes, 0), min_gated(minutes, 0);
    for (std::size_t k = 0; k < speech.pairs.size(); ++k) {
        const Pair& p = speech.pairs[k];
        if (p.mic < 0 || p.echo <= active_above) continue;
        const std::size_t m = std::min(minutes - 1, std::size_t(double(p.mic) * 20 / 60e3));
        min_in[m] += p.in;
        min_out[m] += p.out;
        min_gated[m] += speech.silent[k] ? 0 : p.out;
    }
    const auto erle = [](double in, double out) { return in > 0 ? std::min(99.0, db(in / std::max(out, in * 1e-10))) : NAN; };
    double worst_minute = INFINITY;
    for (std::size_t m = 1; m < minutes; ++m)
        if (min_in[m] > 0) worst_minute = std::min(worst_minute, erle(min_in[m], min_out[m]));
    r.minute_erle_min_db = worst_minute;

    const double window_ms = std::min(options.window_minutes * 60e3, end_ms);
    std::size_t k = 0;
    std::uint64_t filled = 0;
    for (double from = 0; from < end_ms; from += window_ms) {
        double seen_sum = 0, seen_min = INFINITY, seen_max = -INFINITY;
        std::size_t seen_n = 0;
        for (; k < tagged.pairs.size(); ++k) {
            const Pair& p = tagged.pairs[k];
            if (p.mic_ms >= from + window_ms) break;
            if (p.silent_system) ++filled;
            if (std::isnan(p.sys_ms)) continue;
            // The reference's content against the moment its echo left the
            // loudspeaker; negative: the reference comes after its echo.
            const double seen = p.sys_ms - (p.mic_ms - options.echo_delay_ms);
            seen_sum += seen;
            seen_min = std::min(seen_min, seen);
            seen_max = std::max(seen_max, seen);
            ++seen_n;
        }
        double in = 0, out = 0, gated = 0, lowest = INFINITY;
        for (std::size_t m = std::size_t(from / 60e3); m < std::min(minutes, std::size_t((from + window_ms) / 60e3)); ++m) {
            in += min_in[m], out += min_out[m], gated += min_gated[m];
            if (m > 0 && min_in[m] > 0) lowest = std::min(lowest, erle(min_in[m], min_out[m]));
        }
        const double e = erle(in, out);
        if (std::isnan(r.first_erle_db)) r.first_erle_db = e;
        r.last_erle_db = e;
        std::printf("%7.0f %13.1f %13.1f %13.1f %8llu %9.1f %12s %10.1f\n", (from + window_ms) / 60e3,
                    seen_n ? seen_sum / double(seen_n) : NAN, seen_min, seen_max, (unsigned long long)filled, e,
                    std::isinf(lowest) ? "-" : fmt_ms(lowest).c_str(), erle(in, gated));
    }
    std::printf("events (start s, length ms):");
    for (const Event& e : tagged.events) std::printf(" %.1f/%.0f", e.at_ms / 1000, e.length_ms);
    std::printf("\n");
    std::printf("%s %+.0f/%+.0f ppm: offset error at most %.2f ms outside the second after each of %zu events%s; "
                "worst minute's no-gate ERLE %s dB (after the first minute); %llu silent system frames\n\n",
                options.label.c_str(), options.ppm, options.mic_ppm, align_err, tagged.events.size(),
                std::isnan(after_err) ? "" : (", " + fmt_ms(after_err) + " ms from 1 s after the step or gap").c_str(),
                std::isinf(worst_minute) ? "-" : fmt_ms(worst_minute).c_str(), (unsigned long long)filled);
    std::fflush(stdout);
    r.ok = true;
    return r;
}

}  // namespace

DriftResult run_drift_case(const std::vector<float>& far, std::uint32_t rate, const DriftOptions& options) {
    std::vector<float> far16(static_cast<std::size_t>(double(far.size()) * SIM_RATE / rate) + 16);
    std::size_t done = 0;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    if (soxr_oneshot(rate, SIM_RATE, 1, far.data(), far.size(), nullptr, far16.data(), far16.size(), &done, nullptr,
                     &quality, nullptr))
        return DriftResult{};
    far16.resize(done & ~std::size_t(1));
    // The looped echo: one period of the loudspeaker's output through the room,
    // convolved over two loops so that the tail wraps around.
    const auto room = room_response(SIM_RATE, Room{});
    std::vector<float> twice(far16);
    twice.insert(twice.end(), far16.begin(), far16.end());
    const auto echo_twice = echo_of(twice, room);
    const std::vector<float> echo16(echo_twice.begin() + long(far16.size()), echo_twice.end());
    return run_case(far16, echo16, room, options);
}

}  // namespace cvn::bench
