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

#include "audio/capture_events.h"
#include "audio/resampler.h"
#include "audio/system_lane.h"
#include "audio/webrtc_echo_pipeline.h"

namespace cvn::audio {

namespace {

struct SourceLevels {
    std::uint64_t last_level_ms = 0;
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

void name_current_thread() {
#if defined(__linux__)
    // Linux keeps at most 15 characters of a thread name.
    const std::string name = std::string(PROCESSOR_THREAD_NAME).substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
#endif
}

class Processor {
public:
    Processor(std::string session_id, platform::ChannelPtr channel, EchoPipelinePtr pipeline, UnixClock clock)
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
                break;
            }
            const Outcome outcome = handle_chunk(std::get<AudioChunk>(message));
            if (outcome == Outcome::EndWithStopped) break;
            if (outcome == Outcome::EndNow) return;
        }
        send_audio_event(*channel_, AudioEvent{StoppedEvent{}});
    }

private:
    enum class Outcome { Continue, EndWithStopped, EndNow };

    static std::size_t index(AudioSource source) { return source == AudioSource::System ? 1 : 0; }

    Outcome handle_chunk(const AudioChunk& chunk) {
        const std::size_t s = index(chunk.source);
        SourceLevels& levels = levels_[s];
        const std::uint64_t t = chunk.captured_at_ms;
        const std::uint64_t since = t > levels.last_level_ms ? t - levels.last_level_ms : 0;
        if (since >= LEVEL_INTERVAL_MS) {
            levels.last_level_ms = t;
            send_audio_event(*channel_, AudioEvent{LevelEvent{chunk.source, rms(chunk.samples),
                                                              levels.resampled_peak_rms, levels.sent_peak_rms, t,
                                                              pairs_sent_}});
            levels.resampled_peak_rms = 0;
            levels.sent_peak_rms = 0;
        }

        auto frames = resamplers_[s].resample_chunk(chunk.sample_rate, chunk.samples);
        if (!frames) {
            send_failure_event(*channel_, "processing", frames.error());
            return Outcome::EndWithStopped;
        }
        // Where this chunk ends on its source's timeline, in 16 kHz samples.
        // Chunks without samples or without a stamp say nothing about time.
        const bool timed = !chunk.samples.empty() && t > 0;
        input_position_[s] += static_cast<double>(chunk.samples.size()) * TARGET_SAMPLE_RATE / chunk.sample_rate;
        newest_stamp_ = std::max(newest_stamp_, t);  // an empty buffer still tells the time
        for (const auto& frame : frames.value()) raise_peak(levels.resampled_peak_rms, rms(frame));

        if (chunk.source == AudioSource::System) {
            const double position = static_cast<double>(frames_made_[s] * FRAME_SAMPLES);
            frames_made_[s] += frames.value().size();
            system_lane_.add_chunk(t, timed ? std::optional<double>(input_position_[s]) : std::nullopt,
                                   std::move(frames).value(), position);
            return pair_frames() ? Outcome::Continue : Outcome::EndNow;
        }
        if (timed) mic_timeline_.add(t, input_position_[s]);
        for (auto& frame : frames.value()) {
            const double position = static_cast<double>(frames_made_[s]++ * FRAME_SAMPLES);
            push_bounded_frame(mic_queue_, QueuedFrame{std::move(frame), t, position});
            if (!pair_frames()) return Outcome::EndNow;
        }
        // A later stamp may make a waiting microphone frame old enough for
        // a silent partner.
        return pair_frames() ? Outcome::Continue : Outcome::EndNow;
    }

    // "Now" for the silence fill: the newest capture time the processor has
    // seen, or the wall clock if that is earlier. A processor that fell behind
    // judges a frame against the audio it has taken so far, not against the
    // time its backlog waited in the channel.
    std::optional<std::uint64_t> fill_clock() {
        const std::optional<std::uint64_t> wall = clock_();
        if (!wall) return std::nullopt;
        return newest_stamp_ > 0 ? std::min(*wall, newest_stamp_) : *wall;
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

    // False after a pipeline error (already reported).
    bool pair_frames() {
        FrameQueue& mic = mic_queue_;
        for (;;) {
            if (mic.empty()) return true;
            const std::optional<double> mic_time = mic_timeline_.time_of(mic.front().position);
            std::optional<LaneFrame> partner = system_lane_.take(mic_time);
            if (!partner) {
                const std::optional<std::uint64_t> now = fill_clock();
                if (!now) return true;
                const std::uint64_t oldest = mic.front().captured_at_ms;
                const std::uint64_t age = *now > oldest ? *now - oldest : 0;
                if (age < SILENCE_FILL_AFTER_MS) return true;
                partner = LaneFrame{std::vector<float>(FRAME_SAMPLES, 0.0f), oldest};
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

            const float in_rms = aligned_input_rms(m.samples);
            const float out_rms = rms(out_);
            const float system_rms = rms(y.samples);
            if (residual_gate_applies(in_rms, out_rms, system_rms)) std::fill(out_.begin(), out_.end(), 0.0f);

            ++seq_;
            const std::uint64_t capture_time = std::max(m.captured_at_ms, y.captured_at_ms);
            send_pcm_event(*channel_, session_id_, AudioSource::Microphone, seq_, capture_time, out_);
            send_pcm_event(*channel_, session_id_, AudioSource::System, seq_, capture_time, y.samples);
            ++pairs_sent_;
            raise_peak(levels_[0].sent_peak_rms, rms(out_));
            raise_peak(levels_[1].sent_peak_rms, system_rms);
        }
    }

    std::string session_id_;
    platform::ChannelPtr channel_;
    EchoPipelinePtr pipeline_;
    UnixClock clock_;
    std::array<StreamResampler, 2> resamplers_;
    std::array<double, 2> input_position_{};      // 16 kHz samples taken in per source
    std::array<std::uint64_t, 2> frames_made_{};  // frames the resamplers completed per source
    std::uint64_t newest_stamp_ = 0;
    FrameQueue mic_queue_;
    StreamTimeline mic_timeline_;
    SystemLane system_lane_;
    std::vector<float> capture_history_;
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

std::optional<std::uint64_t> system_unix_ms() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    if (ms < 0) return std::nullopt;
    return static_cast<std::uint64_t>(ms);
}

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
        UnixClock clock = settings.clock ? std::move(settings.clock) : UnixClock(system_unix_ms);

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
