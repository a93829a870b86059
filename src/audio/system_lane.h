// The system audio's lane of the processor and what keeps it aligned with the
// microphone's: where each source's samples lie in monotonic time
// (StreamTimeline; a step of the wall clock never moves it), and the lane
// itself (SystemLane), which hands out as the system half of each pair the
// content captured at the same moment as the microphone half.
//
// Callbacks only ever finish late (jitter, a stalled device thread), never
// early, so the lower envelope of "stamp minus sample position" is a source's
// own timeline; old seconds fall out of it, so it follows clock drift. A
// device's delivery latency is in its timeline: one that delivers later than
// the other makes its half look that much newer. The lane compares the time
// of the content it would hand out with that of the microphone frame it pairs,
// from the first pair on: content too old (captured before the microphone
// opened, or left behind by a stall that made the processor fill silent
// frames) is skipped; content too new (the microphone's audio from before the
// loopback opened, a gap with no packets, a queue that dropped frames) gets
// silence in front; a clock that drifts is followed by reading the lane at a
// ratio a little off one, through a windowed-sinc interpolator. Owned by the
// processor thread; touches nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace cvn::audio {

// How a chunk came, against its source's timeline.
enum class Arrival {
    OnTime,
    Late,       // more than 20 ms late: a stall's backlog, or the start of a gap
    Restarted,  // late for 40 ms of stamps: the source sent nothing or lost audio; the timeline began again
};

class StreamTimeline {
public:
    // A chunk whose last sample ends at `end_position` (16 kHz samples since
    // the source began) came with the monotonic stamp `stamp_ms`.
    void add(double stamp_ms, double end_position);
    // add() with the lateness rule: a late chunk never moves the timeline;
    // lateness that lasts starts it again from this chunk.
    Arrival arrive(double stamp_ms, double end_position);
    // Monotonic time in ms of the sample at `position`; empty before any
    // chunk. Samples from before a restart keep the time they had.
    std::optional<double> time_of(double position) const;
    // The position whose sample lies at `time_ms` (past the end of what came
    // before a restart, the restart's first); empty before any chunk.
    std::optional<double> position_at(double time_ms) const;
    // How much later than the timeline expects a chunk with this stamp and
    // end position came; empty before any chunk.
    std::optional<double> lateness(double stamp_ms, double end_position) const;
    void restart();

private:
    static constexpr double SPAN_MS = 1000;  // one minimum per second of stamps
    static constexpr std::size_t SPANS_KEPT = 4;
    std::optional<double> envelope() const;
    std::deque<double> closed_;
    double current_min_ = 0;
    bool current_any_ = false;
    double current_start_ = 0;
    std::optional<double> late_since_;
    double last_end_ = 0;         // where the latest chunk ended
    double late_from_ = 0;        // where the late chunks began
    std::optional<double> before_restart_;  // the envelope up to the latest restart...
    double restarted_at_ = 0;               // ...for positions before this one
};

// One 20 ms frame of the system lane as the processor pairs it.
struct LaneFrame {
    std::vector<float> samples;         // 320 at 16 kHz
    std::optional<double> end_time_ms;  // monotonic time its content ends (empty: unknown, or silence)
};

class SystemLane {
public:
    SystemLane();

    // A system chunk's monotonic stamp and end position (empty: the chunk
    // says nothing about time), with the frames the stream resampler
    // completed from it (the first one's first sample at `position`).
    void add_chunk(double stamp_ms, std::optional<double> end_position, std::vector<std::vector<float>> frames,
                   double position);
    // The partner of a microphone frame whose first sample lies at monotonic
    // time `mic_time_ms` (empty, or no system chunk told the time yet: first
    // in, first out); empty when the lane cannot give it yet.
    std::optional<LaneFrame> take(std::optional<double> mic_time_ms);
    // How much later than its microphone partner a system frame is complete:
    // the reader's reach beyond the partner's end, while it reads between
    // samples. A microphone frame waits this much longer before silence.
    double partner_lead_ms() const;
    // 16 kHz samples waiting (for the queue limit and tests).
    std::size_t waiting_samples() const;

private:
    void append(std::vector<float> frame, double position);
    void keep_newest();
    double available_end() const { return base_ + static_cast<double>(samples_.size()); }
    float sample_at(long index) const;
    float interpolate(double position) const;

    StreamTimeline timeline_;
    std::vector<float> samples_;  // from position base_ on
    double base_ = 0;
    double read_ = 0;  // position of the next sample handed out
    bool started_ = false;
    // A chunk that came late: its frames wait until the lateness is gone (the
    // backlog of a stall) or has lasted (a gap; the timeline starts again).
    struct Held {
        std::vector<float> samples;
        double position;
    };
    std::vector<Held> held_;
    // Pairs whose content went out at a known time (up to PLACING_PAIRS), and
    // the ratio control.
    std::size_t placed_pairs_ = 0;
    double ratio_ = 1.0;
    double integral_ = 0;
};

}  // namespace cvn::audio
