#include "audio/processor.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#if defined(__linux__)
#include <pthread.h>
#endif
#if defined(__SSE__) || defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

#include "audio/capture_events.h"
#include "audio/resampler.h"
#include "audio/system_lane.h"
#include "audio/webrtc_echo_pipeline.h"

namespace cvn::audio {

namespace {

struct SourceLevels {
    double last_level_ms = 0;  // monotonic
    float resampled_peak_rms = 0;
    float sent_peak_rms = 0;
};

void raise_peak(float& peak, float value) {
    if (value > peak) peak = value;  // NaN compares false and leaves the peak alone
}

// Residual echo is what the canceller left of a frame it took most of away;
// near speech it lets through (headphones, double talk) is never gated.
bool residual_gate_applies(float in_rms, float out_rms, float system_rms) {
    return out_rms <= RESIDUAL_GATE_MAX_OUTPUT_RMS && system_rms >= RESIDUAL_GATE_MIN_SYSTEM_RMS &&
           system_rms * RESIDUAL_GATE_RATIO >= out_rms && out_rms <= in_rms * RESIDUAL_GATE_MAX_KEPT;
}

// A sample that is not a number, or far past full scale (a float sink carries
// whatever a program wrote into it), would spread through the resampler and
// the lane's reader and leave the canceller giving out nothing but NaN: it
// becomes silence, or full scale.
void make_samples_safe(std::vector<float>& samples) {
    for (float& v : samples) v = std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
}

void name_current_thread() {
#if defined(__linux__)
    // Linux keeps at most 15 characters of a thread name.
    const std::string name = std::string(PROCESSOR_THREAD_NAME).substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
#endif
}

// A reference fading out passes through subnormal numbers, which can make the
// canceller's block up to some twenty times slower on x86; flushed to zero
// they cost nothing, and nothing audible is lost.
void flush_subnormals_on_current_thread() {
#if defined(__SSE__) || defined(__x86_64__) || defined(_M_X64)
    _mm_setcsr(_mm_getcsr() | 0x8040);  // flush to zero (bit 15), denormals are zero (bit 6)
#elif defined(__aarch64__)
    std::uint64_t fpcr = 0;
    asm volatile("mrs %0, fpcr" : "=r"(fpcr));
    asm volatile("msr fpcr, %0" : : "r"(fpcr | (std::uint64_t(1) << 24)));  // FZ
#elif defined(__arm__) && defined(__ARM_FP)
    std::uint32_t fpscr = 0;
    asm volatile("vmrs %0, fpscr" : "=r"(fpscr));
    asm volatile("vmsr fpscr, %0" : : "r"(fpscr | (1u << 24)));  // FZ
#endif
}

class Processor {
public:
    Processor(std::string session_id, platform::ChannelPtr channel, EchoPipelinePtr pipeline, MonotonicClock clock)
        : session_id_(std::move(session_id)),
          channel_(std::move(channel)),
          pipeline_(std::move(pipeline)),
          clock_(std::move(clock)) {}

    // Runs the main loop; returns once "stopped" or the final "failure" is out.
    void run(AudioReceiver& receiver, const std::atomic<bool>& stop) {
        send_audio_event(*channel_, AudioEvent{ReadyEvent{}});
        while (!stop.load()) {
            AudioMessage message;
            const auto status = receiver.recv_timeout(std::chrono::milliseconds(RECEIVE_TIMEOUT_MS), message);
            if (status == RecvStatus::Disconnected) {
                // No device is left to feed us; keep the stop check's pace
                // instead of spinning.
                std::this_thread::sleep_for(std::chrono::milliseconds(RECEIVE_TIMEOUT_MS));
                continue;
            }
            if (status == RecvStatus::Timeout) continue;
            if (auto* error = std::get_if<StreamError>(&message)) {
                send_failure_event(*channel_, error->source, error->message);
                send_audio_event(*channel_, AudioEvent{StoppedEvent{}});
                return;
            }
            const Outcome outcome = handle_chunk(std::get<AudioChunk>(message));
            if (outcome == Outcome::EndWithStopped) {
                send_audio_event(*channel_, AudioEvent{StoppedEvent{}});
                return;
            }
            if (outcome == Outcome::EndNow) return;
        }
        if (!finish_microphone()) return;
        send_audio_event(*channel_, AudioEvent{StoppedEvent{}});
    }

private:
    enum class Outcome { Continue, EndWithStopped, EndNow };

    static std::size_t index(AudioSource source) { return source == AudioSource::System ? 1 : 0; }

    Outcome handle_chunk(AudioChunk& chunk) {
        const std::size_t s = index(chunk.source);
        SourceLevels& levels = levels_[s];
        // The page's time is the wall clock's; every interval is the
        // monotonic clock's, which never steps.
        const std::uint64_t t = chunk.captured_at_ms;
        const double mono_ms = static_cast<double>(chunk.monotonic_us) / 1000.0;
        const double since = mono_ms > levels.last_level_ms ? mono_ms - levels.last_level_ms : 0;
        if (since >= static_cast<double>(LEVEL_INTERVAL_MS)) {
            levels.last_level_ms = mono_ms;
            send_audio_event(*channel_, AudioEvent{LevelEvent{chunk.source, rms(chunk.samples),
                                                              levels.resampled_peak_rms, levels.sent_peak_rms, t,
                                                              pairs_sent_}});
            levels.resampled_peak_rms = 0;
            levels.sent_peak_rms = 0;
        }
        make_samples_safe(chunk.samples);

        auto frames = resamplers_[s].resample_chunk(chunk.sample_rate, chunk.samples);
        if (!frames) {
            send_failure_event(*channel_, "processing", frames.error());
            return Outcome::EndWithStopped;
        }
        // Where this chunk ends on its source's timeline, in 16 kHz samples.
        // Chunks without samples or without a stamp say nothing about time.
        const bool timed = !chunk.samples.empty() && chunk.monotonic_us > 0;
        input_position_[s] += static_cast<double>(chunk.samples.size()) * TARGET_SAMPLE_RATE / chunk.sample_rate;
        newest_stamp_ms_ = std::max(newest_stamp_ms_, mono_ms);  // an empty buffer still tells the time
        if (timed) wall_minus_monotonic_ms_ = static_cast<double>(t) - mono_ms;
        for (const auto& frame : frames.value()) raise_peak(levels.resampled_peak_rms, rms(frame));

        if (chunk.source == AudioSource::System) {
            const double position = static_cast<double>(frames_made_[s] * FRAME_SAMPLES);
            frames_made_[s] += frames.value().size();
            system_lane_.add_chunk(mono_ms, timed ? std::optional<double>(input_position_[s]) : std::nullopt,
                                   std::move(frames).value(), position);
            return pair_frames() ? Outcome::Continue : Outcome::EndNow;
        }
        // A late microphone chunk holds its frames back like a late system
        // one: a stall's backlog is paired once a chunk on time shows where
        // it belongs; lost audio (an overrun nobody reported) starts the
        // timeline again, and the lane skips what the microphone lost.
        if (timed) mic_late_ = mic_timeline_.arrive(mono_ms, input_position_[s]) == Arrival::Late;
        for (auto& frame : frames.value()) {
            const double position = static_cast<double>(frames_made_[s]++ * FRAME_SAMPLES);
            push_bounded_frame(mic_queue_, QueuedFrame{std::move(frame), t, mono_ms, position});
            if (!pair_frames()) return Outcome::EndNow;
        }
        // A later stamp may make a waiting microphone frame old enough for
        // a silent partner.
        return pair_frames() ? Outcome::Continue : Outcome::EndNow;
    }

    // "Now" for the silence fill: the newest capture time the processor has
    // seen, or the clock if that is earlier. A processor that fell behind
    // judges a frame against the audio it has taken so far, not against the
    // time its backlog waited in the channel.
    double fill_clock() const {
        const double now = static_cast<double>(clock_()) / 1000.0;
        return newest_stamp_ms_ > 0 ? std::min(now, newest_stamp_ms_) : now;
    }

    // RMS of the capture input that lines up with the pipeline's output for
    // this frame (the pipeline may delay the microphone).
    float aligned_input_rms(std::span<const float> frame) {
        capture_history_.insert(capture_history_.end(), frame.begin(), frame.end());
        const std::size_t keep = pipeline_->capture_latency_samples() + FRAME_SAMPLES;
        if (capture_history_.size() > keep)
            capture_history_.erase(capture_history_.begin(),
                                   capture_history_.end() - static_cast<std::ptrdiff_t>(keep));
        if (capture_history_.size() < keep) return 0.0f;  // the pipeline still gives out its leading silence
        return rms(std::span<const float>(capture_history_.data(), FRAME_SAMPLES));
    }

    // The Unix time of a pair: when the later of its two halves' sound was
    // captured. The microphone half's sound is as old as the pipeline delays
    // it; times come from the timelines and the wall clock's latest reading.
    std::uint64_t pair_capture_time(const QueuedFrame& m, const LaneFrame& y) const {
        const double latency = static_cast<double>(pipeline_->capture_latency_samples());
        std::optional<double> mono = mic_timeline_.time_of(m.position + FRAME_SAMPLES - latency);
        if (y.end_time_ms) mono = mono ? std::max(*mono, *y.end_time_ms) : *y.end_time_ms;
        if (!mono) return m.captured_at_ms;
        return static_cast<std::uint64_t>(std::max(0.0, std::round(*mono + wall_minus_monotonic_ms_)));
    }

    // False after a pipeline error (already reported). `finishing`: the
    // session is over, and a frame without a partner gets silence at once.
    bool pair_frames(bool finishing = false) {
        FrameQueue& mic = mic_queue_;
        if (mic_late_ && !finishing) return true;
        for (;;) {
            if (mic.empty()) return true;
            const std::optional<double> mic_time = mic_timeline_.time_of(mic.front().position);
            std::optional<LaneFrame> partner = system_lane_.take(mic_time);
            if (!partner) {
                // The partner is due once the lane's content for this frame
                // has come, and what the lane's reader needs beyond it.
                const double age = std::max(0.0, fill_clock() - mic.front().stamp_ms);
                if (!finishing && age < static_cast<double>(SILENCE_FILL_AFTER_MS) + system_lane_.partner_lead_ms())
                    return true;
                partner = LaneFrame{std::vector<float>(FRAME_SAMPLES, 0.0f), std::nullopt};
            }

            QueuedFrame m = std::move(mic.front());
            mic.pop_front();
            LaneFrame& y = *partner;

            out_.clear();
            for (std::size_t k = 0; (k + 1) * AEC_BLOCK_SAMPLES <= m.samples.size() &&
                                    (k + 1) * AEC_BLOCK_SAMPLES <= y.samples.size();
                 ++k) {
                const std::span<const float> render(y.samples.data() + k * AEC_BLOCK_SAMPLES, AEC_BLOCK_SAMPLES);
                const std::span<const float> capture(m.samples.data() + k * AEC_BLOCK_SAMPLES, AEC_BLOCK_SAMPLES);
                std::array<float, AEC_BLOCK_SAMPLES> block{};
                Status status = pipeline_->analyze_render(render);
                if (status) status = pipeline_->process_capture(capture, block);
                if (!status) {
                    send_failure_event(*channel_, "processing", status.error());
                    return false;
                }
                out_.insert(out_.end(), block.begin(), block.end());
            }
            if (out_.size() != FRAME_SAMPLES) continue;  // only possible with short frames: dropped
            mic_samples_processed_ += FRAME_SAMPLES;

            const float in_rms = aligned_input_rms(m.samples);
            const float out_rms = rms(out_);
            const float system_rms = rms(y.samples);
            if (residual_gate_applies(in_rms, out_rms, system_rms)) std::fill(out_.begin(), out_.end(), 0.0f);

            ++seq_;
            const std::uint64_t capture_time = pair_capture_time(m, y);
            send_pcm_event(*channel_, session_id_, AudioSource::Microphone, seq_, capture_time, out_);
            send_pcm_event(*channel_, session_id_, AudioSource::System, seq_, capture_time, y.samples);
            ++pairs_sent_;
            raise_peak(levels_[0].sent_peak_rms, rms(out_));
            raise_peak(levels_[1].sent_peak_rms, system_rms);
        }
    }

    // At a stop nothing the microphone took is left behind: the frames still
    // waiting go out with their partners or silence, and the pipeline's delay
    // line is run out with silence behind it. False after a pipeline error.
    bool finish_microphone() {
        if (!pair_frames(true)) return false;
        std::size_t left = std::min(pipeline_->capture_latency_samples(), mic_samples_processed_);
        for (; left > 0; left -= std::min(left, FRAME_SAMPLES)) {
            const double position = static_cast<double>(frames_made_[0]++ * FRAME_SAMPLES);
            mic_queue_.push_back(QueuedFrame{std::vector<float>(FRAME_SAMPLES, 0.0f), 0, 0, position});
            if (!pair_frames(true)) return false;
        }
        return true;
    }

    std::string session_id_;
    platform::ChannelPtr channel_;
    EchoPipelinePtr pipeline_;
    MonotonicClock clock_;
    std::array<StreamResampler, 2> resamplers_;
    std::array<double, 2> input_position_{};      // 16 kHz samples taken in per source
    std::array<std::uint64_t, 2> frames_made_{};  // frames the resamplers completed per source
    double newest_stamp_ms_ = 0;                  // monotonic
    double wall_minus_monotonic_ms_ = 0;          // as the newest timed chunk read the two clocks
    FrameQueue mic_queue_;
    StreamTimeline mic_timeline_;
    bool mic_late_ = false;
    SystemLane system_lane_;
    std::vector<float> capture_history_;
    std::size_t mic_samples_processed_ = 0;
    std::array<SourceLevels, 2> levels_;
    std::uint64_t seq_ = 0;
    std::uint64_t pairs_sent_ = 0;
    std::vector<float> out_;
};

struct ProcessorInputs {
    std::string session_id;
    AudioReceiver receiver;
    platform::ChannelPtr channel;
    StopFlag stop;
    ProcessorSettings settings;
};

void audio_processor_thread_main(ProcessorInputs inputs) {
    name_current_thread();
    flush_subnormals_on_current_thread();
    run_audio_processor(std::move(inputs.session_id), std::move(inputs.receiver), std::move(inputs.channel),
                        std::move(inputs.stop), std::move(inputs.settings));
}

// The thread ends on a failure nothing inside caught (out of memory, a
// broken pipeline): the page hears of it, and nothing escapes the thread.
void report_thread_failure(platform::Channel& channel, const std::string& message) noexcept {
    try {
        send_failure_event(channel, "processing", message);
    } catch (...) {
        // Not even the message could be made: the session's frames simply end.
    }
}

}  // namespace

void push_bounded_frame(FrameQueue& queue, QueuedFrame frame) {
    while (queue.size() >= FRAME_QUEUE_LIMIT) queue.pop_front();
    queue.push_back(std::move(frame));
}

float rms(std::span<const float> samples) {
    if (samples.empty()) return 0.0f;
    float sum = 0.0f;
    for (float x : samples) sum += x * x;
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

void run_audio_processor(std::string session_id, AudioReceiver receiver, platform::ChannelPtr channel,
                         StopFlag stop, ProcessorSettings settings) {
    if (!channel || !stop) return;
    try {
        EchoPipelineFactory make_pipeline =
            settings.make_pipeline ? std::move(settings.make_pipeline)
                                   : EchoPipelineFactory([] { return make_webrtc_echo_pipeline(); });
        MonotonicClock clock = settings.clock ? std::move(settings.clock) : MonotonicClock(monotonic_now_us);

        auto pipeline = make_pipeline();
        if (pipeline && !pipeline.value()) pipeline = fail("echo pipeline: not available");
        if (!pipeline) {
            send_failure_event(*channel, "processing", pipeline.error());
            return;
        }
        Processor processor(std::move(session_id), channel, std::move(pipeline).value(), std::move(clock));
        processor.run(receiver, *stop);
    } catch (const std::bad_alloc&) {
        report_thread_failure(*channel, "audio processor: out of memory");
    } catch (const std::exception& e) {
        report_thread_failure(*channel, std::string("audio processor: ") + e.what());
    } catch (...) {
        report_thread_failure(*channel, "audio processor: unexpected failure");
    }
}

Result<std::thread> start_audio_processor(std::string session_id, AudioReceiver receiver,
                                          platform::ChannelPtr channel, StopFlag stop, ProcessorSettings settings) {
    try {
        return std::thread(audio_processor_thread_main,
                           ProcessorInputs{std::move(session_id), std::move(receiver), std::move(channel),
                                           std::move(stop), std::move(settings)});
    } catch (const std::system_error& e) {
        return fail(e.code().message());
    }
}

}  // namespace cvn::audio
