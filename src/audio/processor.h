// The audio processor: the per-session "interview-audio-processor" thread. It
// owns everything between the audio channel and the page's message channel:
// samples made safe (no NaN, nothing past full scale), per-source resampling to
// 16 kHz, the microphone's frame queue and the system lane (25 frames each;
// system_lane.h gives each microphone frame the system audio captured at the
// same moment, from the first pair on and through stalls, backlogs, lost audio
// and clock drift, on the monotonic clock), a silent system frame once a
// microphone frame has waited 80 ms past its partner's time, echo cancellation
// in 10 ms blocks, the residual-echo gate, level readings and the session's
// messages ("ready" first, "stopped" or a final "failure" last). At a stop the
// microphone's last audio goes out before "stopped". Subnormal numbers are
// flushed to zero on its thread. It touches nothing else; the capture session
// starts it, sets the stop flag and joins it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_message.h"
#include "audio/echo_pipeline.h"
#include "platform/channel.h"
#include "platform/result.h"

namespace cvn::audio {

inline constexpr const char* PROCESSOR_THREAD_NAME = "interview-audio-processor";
inline constexpr int RECEIVE_TIMEOUT_MS = 50;
inline constexpr std::uint64_t LEVEL_INTERVAL_MS = 500;
inline constexpr std::size_t FRAME_QUEUE_LIMIT = 25;
inline constexpr std::uint64_t SILENCE_FILL_AFTER_MS = 80;
inline constexpr float RESIDUAL_GATE_MAX_OUTPUT_RMS = 0.03f;
inline constexpr float RESIDUAL_GATE_MIN_SYSTEM_RMS = 0.02f;
inline constexpr float RESIDUAL_GATE_RATIO = 0.35f;
// The gate also needs the canceller to have taken the frame down to this share
// of its input RMS (-35 dB): what it let through is the candidate. (Measured
// in bench/audio_bench, the gate lined up with the delay line: with headphones
// -20 dB zeroes 2.0 % of a candidate's frames, where the canceller's own
// suppression takes 20-30 dB off some of them, -30 dB 0.9 %, -35 dB 0.4 %; in
// double talk -30 dB 23-28 % of them, -35 dB 15-19 %; the echo left costs
// 0.3-0.4 dB of gated ERLE more at -35 than at -30.)
inline constexpr float RESIDUAL_GATE_MAX_KEPT = 0.0178f;

// The session's stop flag; the same object as the start's cancel flag.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The monotonic clock in microseconds, as the chunks are stamped.
using MonotonicClock = std::function<std::uint64_t()>;

struct ProcessorSettings {
    EchoPipelineFactory make_pipeline;  // empty: the WebRTC pipeline
    MonotonicClock clock;               // empty: monotonic_now_us
};

struct QueuedFrame {
    std::vector<float> samples;  // 320 at 16 kHz
    std::uint64_t captured_at_ms = 0;  // Unix ms of the chunk that completed it
    double stamp_ms = 0;               // that chunk's monotonic stamp
    double position = 0;  // its first sample, in 16 kHz samples since the source began
};
using FrameQueue = std::deque<QueuedFrame>;

// Drops the oldest frame of a full queue, then appends.
void push_bounded_frame(FrameQueue& queue, QueuedFrame frame);

// Root mean square, summed in float in order; 0 for no samples.
float rms(std::span<const float> samples);

// Runs the processor on the calling thread until the stop flag is set or the
// session fails. The receiver is released when it returns.
void run_audio_processor(std::string session_id, AudioReceiver receiver, platform::ChannelPtr channel,
                         StopFlag stop, ProcessorSettings settings = {});

// Starts run_audio_processor on a new thread named PROCESSOR_THREAD_NAME (the
// OS keeps its first 15 characters). The caller joins the handle after
// setting the stop flag. Fails with the system's text when no thread can be made.
Result<std::thread> start_audio_processor(std::string session_id, AudioReceiver receiver,
                                          platform::ChannelPtr channel, StopFlag stop,
                                          ProcessorSettings settings = {});

}  // namespace cvn::audio
