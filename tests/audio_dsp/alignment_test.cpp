// The two halves of every pair through the real processor, with every sample
// tagged by the moment it was captured: a ramp of the true capture time, which
// resampling and fractional reading leave a ramp. The devices deliver 10 ms
// chunks on their own clocks, with callbacks a little late; the rows add a
// loopback that opens before or after the microphone, a loopback stall, a
// processor that falls behind, or a clock that drifts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "audio/processor.h"

namespace cvn::audio {
namespace {

constexpr double TAG_PERIOD = 1 << 20;  // samples at 16 kHz: the ramp wraps every 65.5 s

// The tag of the sample captured at `t16` (true time in 16 kHz samples since
// the microphone opened; before it, too).
float tag(double t16) {
    return static_cast<float>((t16 - TAG_PERIOD * std::floor(t16 / TAG_PERIOD)) / TAG_PERIOD - 0.5);
}
bool near_wrap(float v) { return std::fabs(v) > 0.5 - 80 / TAG_PERIOD; }

// What the canceller was given for each pair: the tags in the middle of the
// first block of the reference and of the microphone. The lane's reader rings
// where it reads across the ramp's wrap: a system tag is read only where it
// rises as the ramp does.
class TagProbe : public EchoPipeline {
public:
    struct Pair {
        float system = 0, microphone = 0;
        bool silent_system = false;
        bool system_readable = false;
    };
    explicit TagProbe(std::shared_ptr<std::vector<Pair>> pairs) : pairs_(std::move(pairs)) {}
    Status analyze_render(std::span<const float> block) override {
        if (first_) {
            current_.system = block[80];
            current_.silent_system = std::all_of(block.begin(), block.end(), [](float v) { return v == 0.0f; });
            current_.system_readable = std::fabs((block[81] - block[80]) * TAG_PERIOD - 1) < 0.5;
        }
        return {};
    }
    Status process_capture(std::span<const float> in, std::span<float> out) override {
        std::copy(in.begin(), in.end(), out.begin());
        if (first_) {
            current_.microphone = in[80];
            pairs_->push_back(current_);
        }
        first_ = !first_;
        return {};
    }

private:
    std::shared_ptr<std::vector<Pair>> pairs_;
    Pair current_;
    bool first_ = true;
};

// Counts what the page would receive and keeps nothing.
class CountingChannel : public platform::Channel {
public:
    std::uint64_t id() const override { return 1; }
    bool send_json_text(std::string) override { return true; }
};

struct Scenario {
    const char* name;
    double seconds;
    double ppm = 0;                 // how much faster the system device's clock runs
    double stall_at_s = -1;         // the loopback delivers nothing for stall_ms, then its backlog at once
    double stall_ms = 0;
    double behind_at_s = -1;        // the processor takes its chunks behind_ms late
    double behind_ms = 0;
    std::size_t silent_allowed = 0;  // silent system halves after the start
    double gap_at_s = -1;            // the loopback sends nothing for gap_ms (nothing plays)
    double gap_ms = 0;
    double step_at_s = -1;           // the wall clock steps forward by step_ms; the monotonic clock goes on
    double step_ms = 0;
    double mic_gap_at_s = -1;        // the microphone loses mic_gap_ms of audio, unannounced
    double mic_gap_ms = 0;
    // The loopback's first sample is captured this long after the
    // microphone's (before it, when negative)...
    double system_opens_ms = 0;
    // ...and each of its callbacks comes this much later than the
    // microphone's for the same moment's sound, so a microphone frame usually
    // waits for its partner. The lane cannot see that latency: the system
    // half of a pair is that much older than the microphone half.
    double system_latency_ms = 5;
};

struct Chunk {
    double stamp;  // when the callback finished, ms
    AudioSource source;
    std::uint64_t index;
    double skipped_ms;  // the device sent nothing this long before it
};

// Offsets (ms, system minus microphone, in true capture time) of every pair
// whose system half is real audio, with the microphone frame's true time.
struct Offset {
    double mic_ms, offset_ms;
};
struct Outcome {
    std::vector<Offset> offsets;
    std::size_t silent = 0;  // pairs with a silent system half, after the first second
};

constexpr std::size_t FIRST_SECOND_PAIRS = 50;

Outcome run(const Scenario& sc) {
    constexpr std::size_t CHUNK = 160;
    const double ratio = 1.0 + sc.ppm * 1e-6;
    std::mt19937 rng(7);
    std::normal_distribution<double> jitter(0.0, 1.25);  // |N| averages 1 ms
    std::vector<Chunk> chunks;
    for (AudioSource source : {AudioSource::Microphone, AudioSource::System}) {
        const double period = source == AudioSource::System ? 10.0 / ratio : 10.0;
        double last = 0;
        // A source that sends nothing for a while: nothing plays (the
        // loopback), or the audio was lost (the microphone's overrun). Its
        // next chunk holds what comes after.
        const bool system = source == AudioSource::System;
        const double gap_at_ms = (system ? sc.gap_at_s : sc.mic_gap_at_s) * 1000;
        const double gap_ms = system ? sc.gap_ms : sc.mic_gap_ms;
        double skipped = 0;  // ms of the gap behind this chunk
        for (std::uint64_t i = 0;; ++i) {
            double due = double(i + 1) * period + (system ? sc.system_opens_ms + sc.system_latency_ms : 0.0) + skipped;
            if (gap_at_ms >= 0 && skipped == 0 && due >= gap_at_ms) {
                skipped = gap_ms;
                due += skipped;
            }
            if (due > sc.seconds * 1000) break;
            double at = due + std::fabs(jitter(rng));
            const double stall = sc.stall_at_s * 1000;
            if (source == AudioSource::System && due >= stall && due < stall + sc.stall_ms) at = stall + sc.stall_ms;
            last = std::max(last, at);
            chunks.push_back({last, source, i, skipped});
        }
    }
    std::stable_sort(chunks.begin(), chunks.end(), [](const Chunk& a, const Chunk& b) { return a.stamp < b.stamp; });

    auto pairs = std::make_shared<std::vector<TagProbe::Pair>>();
    // Short rows go in lock step: a channel of one, and two empty chunks
    // behind each chunk, so the processor reads the wall clock of the chunk
    // in hand. Long rows only need the stamps.
    const bool lock_step = sc.seconds <= 60;
    auto [tx, rx] = make_bounded_channel<AudioMessage>(lock_step ? 1 : AUDIO_CHANNEL_CAPACITY);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    constexpr std::uint64_t BASE = 1'700'000'000'000ull;  // Unix ms
    constexpr std::uint64_t MONO_BASE = 3'600'000;       // ms since boot
    // The monotonic clock runs with the devices, or ahead of the chunks while
    // the processor is behind; it is never behind what the processor has
    // taken. The wall clock may step.
    auto mono = std::make_shared<std::atomic<std::uint64_t>>(MONO_BASE * 1000);
    ProcessorSettings settings;
    settings.clock = [mono] { return mono->load(); };
    settings.make_pipeline = [pairs]() -> Result<EchoPipelinePtr> {
        return EchoPipelinePtr(std::make_unique<TagProbe>(pairs));
    };
    auto thread = start_audio_processor("align", std::move(rx), std::make_shared<CountingChannel>(), stop,
                                        std::move(settings));
    EXPECT_TRUE(thread.ok());
    if (!thread.ok()) return {};

    const double behind = sc.behind_at_s * 1000;
    for (const Chunk& c : chunks) {
        const bool late = c.stamp >= behind && c.stamp < behind + sc.behind_ms;
        mono->store(std::uint64_t((double(MONO_BASE) + c.stamp + (late ? sc.behind_ms : 0.0)) * 1000));
        std::vector<float> samples(CHUNK);
        for (std::size_t k = 0; k < CHUNK; ++k) {
            const double n = double(c.index * CHUNK + k);
            samples[k] = tag((c.source == AudioSource::System ? sc.system_opens_ms * 16 + n / ratio : n) + c.skipped_ms * 16);
        }
        const bool stepped = sc.step_at_s >= 0 && c.stamp >= sc.step_at_s * 1000;
        tx.send(AudioChunk{std::move(samples), std::uint64_t(double(BASE) + c.stamp + (stepped ? sc.step_ms : 0.0)), 16000,
                           c.source, std::uint64_t((double(MONO_BASE) + c.stamp) * 1000)});
        for (int i = 0; lock_step && i < 2; ++i) tx.send(AudioChunk{{}, 0, 16000, c.source});
    }
    // Empty chunks behind the last one: once a full channel's worth and two
    // more are in, the processor has taken, and so finished, every real one.
    for (std::size_t i = 0; i < AUDIO_CHANNEL_CAPACITY + 2; ++i) tx.send(AudioChunk{{}, 0, 16000, AudioSource::Microphone});
    stop->store(true);
    thread.value().join();

    Outcome outcome;
    std::vector<Offset>& out = outcome.offsets;
    // At the stop the microphone's last frames go out with silence: only the
    // silent halves before the last real one count.
    std::size_t last_real = 0;
    for (std::size_t k = 0; k < pairs->size(); ++k)
        if (!(*pairs)[k].silent_system) last_real = k;
    for (std::size_t k = 0; k < pairs->size(); ++k) {
        const auto& p = (*pairs)[k];
        if (p.silent_system && k >= FIRST_SECOND_PAIRS && k < last_real) ++outcome.silent;
        if (p.silent_system || !p.system_readable || near_wrap(p.system) || near_wrap(p.microphone)) continue;
        double d = (double(p.system) - double(p.microphone)) * TAG_PERIOD;
        d -= TAG_PERIOD * std::round(d / TAG_PERIOD);
        const double mic16 = (double(p.microphone) + 0.5) * TAG_PERIOD;  // within the first ramp period only
        out.push_back({mic16 / 16.0, d / 16.0});
    }
    // The microphone's true time, unwrapped: pairs come in its order.
    double wraps = 0, previous = -1;
    for (auto& o : out) {
        if (o.mic_ms + wraps < previous - TAG_PERIOD / 32.0) wraps += TAG_PERIOD / 16.0;
        o.mic_ms += wraps;
        previous = o.mic_ms;
    }
    return outcome;
}

// From the first pairs on, the system half of a pair is the sound captured
// with its microphone half, as the two timelines see it (older by the
// loopback's latency, which no timeline shows); after the first two seconds
// every pair holds that to within 5 ms, except in the second after an event.
TEST(AudioDspAlignment, PairsHoldTheSoundOfOneMomentFromTheStartThroughStallsBacklogsAndDrift) {
    const Scenario rows[] = {
        // A microphone frame waits 80 ms for its partner: three of the
        // stall's frames get silence, and their late audio is skipped.
        {"loopback stall of 140 ms", 40, 0, 20, 140, -1, 0, 4},
        // The chunks' stamps, not the time they waited in the channel, say
        // when a microphone frame has waited long enough.
        {"processor 120 ms behind", 40, 0, -1, 0, 20, 120, 0},
        // Nothing plays for two seconds and the loopback delivers nothing
        // (as some systems do): silence fills in, and what comes after is
        // placed by its own time.
        {"loopback silent for 2 s", 40, 0, -1, 0, -1, 0, 105, 20, 2000},
        {"system clock +100 ppm for an hour", 3600, +100},
        {"system clock -100 ppm for an hour", 3600, -100},
        // The wall clock steps (a time sync, a resume from suspend): the
        // halves are aligned by the monotonic clock, which does not.
        {.name = "wall clock 200 ms ahead", .seconds = 40, .step_at_s = 20, .step_ms = 200},
        {.name = "wall clock 2 s ahead", .seconds = 40, .step_at_s = 20, .step_ms = 2000},
        {.name = "wall clock 2 s behind", .seconds = 40, .step_at_s = 20, .step_ms = -2000},
        // An overrun the server does not report as a hole: the microphone's
        // audio goes on from later than its samples count; the lane skips as
        // much of the system's.
        {.name = "microphone loses 30 ms", .seconds = 40, .mic_gap_at_s = 20, .mic_gap_ms = 30},
        {.name = "microphone loses 100 ms", .seconds = 40, .mic_gap_at_s = 20, .mic_gap_ms = 100},
        // As sessions start: the loopback opens a while after the
        // microphone, on a clock a little off, so the lane reads between
        // samples. The microphone's audio from before it opened gets silence;
        // the loopback's first sound goes with the microphone's of the same
        // moment, not with the oldest microphone frame still waiting (some
        // 70 ms older).
        {.name = "loopback opened 150 ms after the microphone, 20 ppm apart", .seconds = 40, .ppm = 20,
         .system_opens_ms = 150},
        // Its first sound 2 ms into a microphone frame: placed there at once,
        // not left to the reading ratio, which takes tens of seconds.
        {.name = "loopback opened 297 ms after the microphone", .seconds = 40, .system_opens_ms = 297},
        // The other order: what the loopback captured before the microphone
        // opened has no partner and is skipped.
        {.name = "loopback opened 100 ms before the microphone", .seconds = 40, .system_opens_ms = -100},
    };
    // The rows are independent processors: run them side by side.
    std::vector<std::future<Outcome>> runs;
    for (const Scenario& sc : rows) runs.push_back(std::async(std::launch::async, [&sc] { return run(sc); }));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Scenario& sc = rows[i];
        SCOPED_TRACE(sc.name);
        const auto outcome = runs[i].get();
        const auto& offsets = outcome.offsets;
        ASSERT_FALSE(offsets.empty());
        EXPECT_LE(outcome.silent, sc.silent_allowed);
        std::vector<double> start;
        for (const auto& o : offsets)
            if (o.mic_ms >= 1500 && o.mic_ms < 2500) start.push_back(o.offset_ms);
        ASSERT_FALSE(start.empty());
        std::nth_element(start.begin(), start.begin() + long(start.size() / 2), start.end());
        const double offset0 = start[start.size() / 2];
        const double expected = -sc.system_latency_ms;
        EXPECT_NEAR(offset0, expected, 1.0) << "at the start";

        const double event_ms = std::max({sc.stall_at_s, sc.behind_at_s, sc.gap_at_s, sc.step_at_s, sc.mic_gap_at_s}) * 1000;
        double worst = 0, worst_at = 0, worst_step = 0, previous = offset0;
        std::size_t checked = 0;
        for (const auto& o : offsets) {
            if (o.mic_ms < 2500) continue;
            if (event_ms > 0 && o.mic_ms >= event_ms &&
                o.mic_ms < event_ms + 1000 + sc.stall_ms + sc.gap_ms + sc.mic_gap_ms) {
                previous = NAN;
                continue;
            }
            ++checked;
            if (std::fabs(o.offset_ms - expected) > worst) worst = std::fabs(o.offset_ms - expected), worst_at = o.mic_ms;
            if (!std::isnan(previous)) worst_step = std::max(worst_step, std::fabs(o.offset_ms - previous));
            previous = o.offset_ms;
        }
        EXPECT_LE(worst, 5.0) << "at " << worst_at / 1000 << " s";
        // Drift is followed smoothly, never by jumps the canceller would have
        // to learn again.
        EXPECT_LE(worst_step, 0.5);
        // Nearly every pair has real audio on both sides.
        EXPECT_GE(double(checked), 0.97 * (sc.seconds - 3.5 - sc.gap_ms / 1000) * 50);
    }
}

}  // namespace
}  // namespace cvn::audio
