// The capture session and its device start.
//
// AudioCaptureSession owns one recording: the microphone and system-audio
// input streams and the processor thread; destroying it stops the recording
// (drop_capture_session). The device start runs on a detached thread
// "audio-device-start" that the caller waits for with a time limit and never
// joins; the StartingGuard it carries releases CaptureState::starting when
// that thread is done. Touches the audio module (streams, processor) and the
// page's message channel only; the commands (capture_commands.h) own the
// CaptureState.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "audio/audio_message.h"
#include "audio/device_layer.h"
#include "audio/input_stream.h"
#include "audio/processor.h"
#include "capture_commands/capture_state.h"
#include "platform/channel.h"
#include "platform/result.h"

namespace cvn::capture {

inline constexpr std::chrono::milliseconds DEVICE_START_TIMEOUT = std::chrono::seconds(15);
inline constexpr const char* DEVICE_START_THREAD_NAME = "audio-device-start";

// Starts the processor thread of a session.
using ProcessorStarter = std::function<Result<std::thread>(std::string session_id, audio::AudioReceiver receiver,
                                                           platform::ChannelPtr channel, audio::StopFlag stop)>;

// Where a session opens its devices and how long a start may take. The
// product uses default_capture_devices(); tests plug in a scripted host.
struct CaptureDevices {
    std::shared_ptr<audio::DeviceHost> host;  // null: the platform's host, opened per start
    ProcessorStarter start_processor;         // empty: audio::start_audio_processor
    std::chrono::milliseconds device_start_timeout = DEVICE_START_TIMEOUT;
};

CaptureDevices default_capture_devices();

class AudioCaptureSession : public CaptureSession {
public:
    AudioCaptureSession(std::optional<audio::InputStream> microphone, std::optional<audio::InputStream> system_audio,
                        SharedFlag stop, std::optional<std::thread> processor);
    AudioCaptureSession(const AudioCaptureSession&) = delete;
    AudioCaptureSession& operator=(const AudioCaptureSession&) = delete;
    ~AudioCaptureSession() override;  // drop_capture_session

    const SharedFlag& stop_flag() const { return stop_; }

private:
    friend void drop_capture_session(AudioCaptureSession& session);
    std::optional<audio::InputStream> microphone_;
    std::optional<audio::InputStream> system_audio_;
    SharedFlag stop_;
    std::optional<std::thread> processor_;
};

// Sets the stop flag, drops the microphone, then the system stream, then joins
// the processor (which has handed "stopped" to the channel by then, unless it
// had ended by a processing failure). Idempotent.
void drop_capture_session(AudioCaptureSession& session);

// Stores false into the starting flag when dropped. Move-only.
class StartingGuard {
public:
    explicit StartingGuard(SharedFlag starting) : starting_(std::move(starting)) {}
    StartingGuard(StartingGuard&& other) noexcept : starting_(std::move(other.starting_)) {}
    StartingGuard& operator=(StartingGuard&& other) noexcept;
    StartingGuard(const StartingGuard&) = delete;
    StartingGuard& operator=(const StartingGuard&) = delete;
    ~StartingGuard() { release(); }

    void release();

private:
    SharedFlag starting_;
};

using StartResult = Result<std::unique_ptr<CaptureSession>>;

// Opens the microphone, then the system stream, then starts the processor,
// giving up between steps once `cancel` is set. The cancel flag becomes the
// session's stop flag. Errors: "capture_cancelled", the prefixed device texts,
// the system's text when the processor thread cannot be made.
StartResult start_session(const std::string& session_id, const platform::ChannelPtr& channel, const SharedFlag& cancel,
                          const CaptureDevices& devices);

// Everything the device thread needs; the guard travels with it.
struct DeviceStart {
    std::string session_id;
    platform::ChannelPtr channel;
    StartingGuard guard;
    SharedFlag cancel;
    CaptureDevices devices;
};

// Runs start_session on a detached "audio-device-start" thread and waits at
// most `limit` (monotonic clock) for it. On time-out, or a thread that ends
// without a result, sets `cancel` and fails with "audio_device_start_timeout";
// a session that arrives later is dropped (stopped) by that thread.
StartResult start_session_with_timeout(const SharedFlag& cancel, std::chrono::milliseconds limit, DeviceStart start);

}  // namespace cvn::capture
