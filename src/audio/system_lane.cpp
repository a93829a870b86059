#include "audio/system_lane.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "audio/kaiser.h"

namespace cvn::audio {

namespace {

constexpr double SAMPLES_PER_MS = 16.0;
constexpr std::size_t FRAME = 320;
constexpr std::size_t QUEUE_LIMIT_SAMPLES = 25 * FRAME;  // the newest 500 ms wait

// Content further off than this is moved at once (skipped, or silence put in
// front); closer, the reading ratio pulls it back. Both lanes' timelines are
// good to well under a millisecond, and an echo canceller copes better with
// one clean jump than with a fast slide.
constexpr double JUMP_MS = 4.0;
// Over the first second of pairs the timelines still find their lowest points
// (a device's first callbacks often come late, or in a burst), and the
// canceller has little to learn again: the content is put to the nearest
// sample at once.
constexpr std::size_t PLACING_PAIRS = 50;
constexpr double PLACE_MS = 0.5 / SAMPLES_PER_MS;
// The ratio control: a second-order loop, critically damped, with a time
// constant of about 40 s, that holds a clock difference of up to 2000 ppm.
// (Measured: a loop four times as fast follows the clocks as well, but its
// reading position wanders by a few samples, and over minutes the canceller
// loses about 18 dB to that at 100 ppm.)
constexpr double PULL_PER_MS = 5e-5;
constexpr double LEARN_PER_MS = 1.25e-8;  // per pair
constexpr double MAX_PULL = 2e-3;
// A chunk this much later than its source's timeline ends the source's run:
// its frames wait until a chunk on time shows it was a stall's backlog, or
// until the stamps have moved on this far while still late, which shows the
// source sent nothing for a while, or lost some of its audio (the timeline
// then starts again).
constexpr double LATE_MS = 20.0;
constexpr double GAP_AFTER_MS = 40.0;

// Fractional reading between samples: a Kaiser-windowed sinc of 32 taps each
// side, full band (the lane is already at 16 kHz; only the phase moves),
// tabulated at 512 phases with linear interpolation between them.
constexpr int HALF = 32;
constexpr int PHASES = 512;
using Kernel = std::array<float, 2 * HALF>;

const std::vector<Kernel>& kernels() {
    static const std::vector<Kernel> table = [] {
        constexpr double PI = 3.14159265358979323846;
        constexpr double BETA = 8.0;
        std::vector<Kernel> t(PHASES + 1);
        for (int p = 0; p <= PHASES; ++p) {
            const double frac = static_cast<double>(p) / PHASES;
            double sum = 0;
            std::array<double, 2 * HALF> w{};
            for (int k = 0; k < 2 * HALF; ++k) {
                const double d = static_cast<double>(k - HALF + 1) - frac;
                const double sinc = std::fabs(d) < 1e-12 ? 1.0 : std::sin(PI * d) / (PI * d);
                w[k] = sinc * kaiser(d / HALF, BETA);
                sum += w[k];
            }
            for (int k = 0; k < 2 * HALF; ++k) t[p][k] = static_cast<float>(w[k] / sum);  // DC gain one
        }
        return t;
    }();
    return table;
}

}  // namespace

void StreamTimeline::add(double stamp_ms, double end_position) {
    const double e = stamp_ms - end_position / SAMPLES_PER_MS;
    if (current_any_ && stamp_ms >= current_start_ + SPAN_MS) {
        closed_.push_back(current_min_);
        while (closed_.size() > SPANS_KEPT) closed_.pop_front();
        current_any_ = false;
    }
    if (!current_any_) {
        current_any_ = true;
        current_start_ = stamp_ms;
        current_min_ = e;
    } else {
        current_min_ = std::min(current_min_, e);
    }
}

Arrival StreamTimeline::arrive(double stamp_ms, double end_position) {
    const auto late = lateness(stamp_ms, end_position);
    const bool is_late = late && *late > LATE_MS;
    if (is_late && !late_since_) late_since_ = stamp_ms, late_from_ = last_end_;
    last_end_ = end_position;
    if (is_late && stamp_ms - *late_since_ < GAP_AFTER_MS) {
        add(stamp_ms, end_position);  // a lower envelope: a late stamp never moves it
        return Arrival::Late;
    }
    late_since_.reset();
    if (is_late) {
        // The source was silent, or lost audio; it was not stalled. What it
        // sent before the late chunks keeps its times.
        before_restart_ = envelope();
        restarted_at_ = late_from_;
        restart();
    }
    add(stamp_ms, end_position);
    return is_late ? Arrival::Restarted : Arrival::OnTime;
}

std::optional<double> StreamTimeline::envelope() const {
    if (!current_any_ && closed_.empty()) return std::nullopt;
    double m = current_any_ ? current_min_ : std::numeric_limits<double>::infinity();
    for (double v : closed_) m = std::min(m, v);
    return m;
}

std::optional<double> StreamTimeline::time_of(double position) const {
    const auto e = before_restart_ && position < restarted_at_ ? before_restart_ : envelope();
    if (!e) return std::nullopt;
    return *e + position / SAMPLES_PER_MS;
}

std::optional<double> StreamTimeline::position_at(double time_ms) const {
    const auto e = envelope();
    if (!e) return std::nullopt;
    if (before_restart_ && time_ms < *e + restarted_at_ / SAMPLES_PER_MS)
        return std::min(restarted_at_, (time_ms - *before_restart_) * SAMPLES_PER_MS);
    return (time_ms - *e) * SAMPLES_PER_MS;
}

std::optional<double> StreamTimeline::lateness(double stamp_ms, double end_position) const {
    const auto expected = time_of(end_position);
    if (!expected) return std::nullopt;
    return stamp_ms - *expected;
}

void StreamTimeline::restart() {
    closed_.clear();
    current_any_ = false;
}

SystemLane::SystemLane() { (void)kernels(); }

void SystemLane::add_chunk(double stamp_ms, std::optional<double> end, std::vector<std::vector<float>> frames,
                           double position) {
    if (!end) {
        // Says nothing about time: neither late nor on time.
    } else if (timeline_.arrive(stamp_ms, *end) == Arrival::Late) {
        for (auto& f : frames) {
            held_.push_back(Held{std::move(f), position});
            position += FRAME;
        }
        return;
    } else {
        for (auto& h : held_) append(std::move(h.samples), h.position);
        held_.clear();
    }
    for (auto& f : frames) {
        append(std::move(f), position);
        position += FRAME;
    }
    keep_newest();
}

void SystemLane::append(std::vector<float> frame, double position) {
    if (!started_) {
        started_ = true;
        base_ = read_ = position;
    }
    // Frames come in order without gaps: the stream resampler counts them.
    samples_.insert(samples_.end(), frame.begin(), frame.end());
}

void SystemLane::keep_newest() {
    const double end = available_end();
    if (end - read_ > static_cast<double>(QUEUE_LIMIT_SAMPLES)) read_ = end - static_cast<double>(QUEUE_LIMIT_SAMPLES);
    // What lies before the interpolator's reach is no longer needed.
    const double keep_from = std::floor(read_) - HALF;
    if (keep_from > base_) {
        const auto drop = static_cast<std::size_t>(std::min(keep_from - base_, static_cast<double>(samples_.size())));
        samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(drop));
        base_ += static_cast<double>(drop);
    }
}

std::size_t SystemLane::waiting_samples() const {
    const double end = available_end();
    return end > read_ ? static_cast<std::size_t>(end - read_) : 0;
}

float SystemLane::sample_at(long index) const {
    const long i = index - static_cast<long>(base_);
    if (i < 0 || i >= static_cast<long>(samples_.size())) return 0.0f;
    return samples_[static_cast<std::size_t>(i)];
}

float SystemLane::interpolate(double position) const {
    const double whole = std::floor(position);
    const double phase = (position - whole) * PHASES;
    const int p = static_cast<int>(phase);
    const float w = static_cast<float>(phase - p);
    const auto& a = kernels()[static_cast<std::size_t>(p)];
    const auto& b = kernels()[static_cast<std::size_t>(std::min(p + 1, PHASES))];
    const long first = static_cast<long>(whole) - HALF + 1;
    const long from = first - static_cast<long>(base_);
    std::array<float, 2 * HALF> x;
    if (from >= 0 && from + 2 * HALF <= static_cast<long>(samples_.size())) {
        std::copy_n(samples_.begin() + from, 2 * HALF, x.begin());
    } else {
        for (int k = 0; k < 2 * HALF; ++k) x[k] = sample_at(first + k);
    }
    // Four sums side by side: the loop is the processor's costliest.
    float acc[4] = {0, 0, 0, 0};
    for (int k = 0; k < 2 * HALF; k += 4)
        for (int j = 0; j < 4; ++j) acc[j] += (a[k + j] + w * (b[k + j] - a[k + j])) * x[k + j];
    return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

double SystemLane::partner_lead_ms() const { return ratio_ == 1.0 ? 0.0 : HALF / SAMPLES_PER_MS; }

std::optional<LaneFrame> SystemLane::take(std::optional<double> mic_time_ms) {
    if (!started_) return std::nullopt;
    double read = read_;
    double lead = 0;  // samples of silence in front of the content
    double ratio = ratio_;
    double integral = integral_;
    const auto sys_time = timeline_.time_of(read);
    const bool timed = mic_time_ms && sys_time;
    if (timed) {
        // The partner is the content captured at the microphone frame's time,
        // from the first pair on; the microphone's audio from before the
        // loopback opened has none and gets silence. (An offset learnt from
        // the first pairs is arbitrary: the loopback's first content would go
        // with the oldest microphone frame still waiting, up to 80 ms older,
        // and the canceller would see every echo that much later all session.)
        const double error = *sys_time - *mic_time_ms;  // > 0: the content is newer than its partner
        const double jump = placed_pairs_ < PLACING_PAIRS ? PLACE_MS : JUMP_MS;
        if (error < -jump) {
            read = timeline_.position_at(*mic_time_ms).value_or(read - error * SAMPLES_PER_MS);
        } else if (error > jump) {
            lead = std::min(static_cast<double>(FRAME), std::round(error * SAMPLES_PER_MS));
        } else {
            integral = std::clamp(integral + LEARN_PER_MS * error, -MAX_PULL, MAX_PULL);
            ratio = 1.0 - std::clamp(integral + PULL_PER_MS * error, -MAX_PULL, MAX_PULL);
        }
    }
    const auto content = static_cast<std::size_t>(FRAME - lead);
    const bool exact = ratio == 1.0 && read == std::floor(read);
    const double last = read + static_cast<double>(content ? content - 1 : 0) * ratio;
    const double needed_end = exact ? last + 1 : std::floor(last) + HALF + 1;
    if (content && needed_end > available_end()) return std::nullopt;

    LaneFrame frame;
    frame.samples.assign(FRAME, 0.0f);
    const std::size_t first = FRAME - content;
    if (exact) {
        for (std::size_t i = 0; i < content; ++i) frame.samples[first + i] = sample_at(static_cast<long>(read) + long(i));
    } else {
        for (std::size_t i = 0; i < content; ++i)
            frame.samples[first + i] = interpolate(read + static_cast<double>(i) * ratio);
    }
    const double next = read + static_cast<double>(content) * ratio;
    if (content) frame.end_time_ms = timeline_.time_of(next);
    read_ = next;
    ratio_ = ratio;
    integral_ = integral;
    if (timed && content && placed_pairs_ < PLACING_PAIRS) ++placed_pairs_;
    keep_newest();
    return frame;
}

}  // namespace cvn::audio
